/*
 * Encodes, decodes and validates the JSON messages exchanged with the privileged service, and
 * splits them into length-prefixed frames. A request carries an id, a selector name and an
 * arguments object whose exact set of keys depends on the selector. A reply carries an id and
 * exactly one of "alive" or "status". Every decoder rejects unknown keys, missing keys and
 * mistyped values with WireProtocolError. On the wire each message is a 4-byte big-endian length
 * followed by its JSON body. FrameDecoder::append buffers incoming bytes, and repeated next()
 * calls return whole messages as they complete.
 */
#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"

#include "VeltoSpikeCore/Platform.hpp"

namespace velto::wire {
namespace {

// Every key of `object` must be one of `allowed`.
void requireOnlyKeys(const Json& object, std::initializer_list<std::string_view> allowed, std::string_view what) {
    // Each key is checked against the whole list. An empty list therefore rejects any key at all,
    // which is how the argument-less selectors insist on an empty object.
    for (const auto& item : object.items()) {
        bool known = false;
        for (const auto key : allowed) {
            known = known || item.key() == key;
        }
        if (!known) {
            throw WireProtocolError("unexpected key \"" + item.key() + "\" in " + std::string(what));
        }
    }
}

template <typename T>
T strictRequired(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw WireProtocolError("missing key \"" + std::string(key) + "\"");
    }
    // Integral targets other than bool must be JSON integers, so a value such as 3.5 is refused
    // before conversion. bool is excluded because it counts as integral in C++ but is a separate
    // JSON type.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (!it->is_number_integer()) {
            throw WireProtocolError("value of \"" + std::string(key) + "\" is not an integer");
        }
    }
    // Conversion errors are rethrown as WireProtocolError, so callers only need to handle one
    // exception type.
    try {
        return json::to<T>(*it, key);
    } catch (const JsonDecodingError& error) {
        throw WireProtocolError(error.what());
    }
}

// Returns the same reference, so a check and a binding can share one line, as in fromJson.
const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        throw WireProtocolError(std::string(what) + " is not an object");
    }
    return value;
}

}  // namespace

// The socket sits in the service directory and is named after the mach service name plus ".sock";
// for example, name "svc" gives "<serviceDirectory>/svc.sock".
std::string socketPath(const VeltoPrivilegedServiceConfiguration& configuration) {
    return platform::joinPath(platform::serviceDirectory(), configuration.machServiceName + ".sock");
}

// The selector comes from the variant's alternative index, so the order of Selector enumerators
// must match the order of the alternatives in `arguments`.
Selector Request::selector() const { return static_cast<Selector>(arguments.index()); }

Json Request::toJson() const {
    Json args = Json::object();
    // The ping and restore alternatives have no fields, so args stays an empty object. It is still
    // emitted because fromJson requires the "arguments" key.
    if (const auto* activate = std::get_if<ActivateClamshellProtectionArguments>(&arguments)) {
        args["ownerPID"] = activate->ownerPID;
        args["markerPath"] = activate->markerPath;
        args["deadline"] = activate->deadline;
        args["batteryFloorPercent"] = activate->batteryFloorPercent;
    } else if (const auto* lowPower = std::get_if<SetLowPowerModeArguments>(&arguments)) {
        args["enabled"] = lowPower->enabled;
        args["powerSource"] = lowPower->powerSource;
    }
    Json j = Json::object();
    j["id"] = id;
    j["selector"] = std::string(rawValue(selector()));
    j["arguments"] = std::move(args);
    return j;
}

Request Request::fromJson(const Json& j) {
    requireObject(j, "request");
    requireOnlyKeys(j, {"id", "selector", "arguments"}, "request");
    Request request;
    request.id = strictRequired<std::uint64_t>(j, "id");
    const auto selectorText = strictRequired<std::string>(j, "selector");
    // Unrecognised selector text yields an empty optional rather than an exception.
    const auto selector = fromRawValue<Selector>(selectorText);
    if (!selector) {
        throw WireProtocolError("unknown selector \"" + selectorText + "\"");
    }
    const auto it = j.find("arguments");
    if (it == j.end()) {
        throw WireProtocolError("missing key \"arguments\"");
    }
    const Json& args = requireObject(*it, "arguments");
    // Each case first checks the exact key set and then reads every field as required, so an extra
    // key or a missing key both throw.
    switch (*selector) {
        case Selector::ping:
            requireOnlyKeys(args, {}, "arguments");
            request.arguments = PingArguments{};
            break;
        case Selector::restoreClamshellSleep:
            requireOnlyKeys(args, {}, "arguments");
            request.arguments = RestoreClamshellSleepArguments{};
            break;
        case Selector::activateClamshellProtection:
            requireOnlyKeys(args, {"ownerPID", "markerPath", "deadline", "batteryFloorPercent"}, "arguments");
            // The braced initialiser fills fields in declaration order, so the reads must keep
            // this order.
            request.arguments = ActivateClamshellProtectionArguments{
                strictRequired<std::int32_t>(args, "ownerPID"), strictRequired<std::string>(args, "markerPath"),
                strictRequired<double>(args, "deadline"), strictRequired<std::int64_t>(args, "batteryFloorPercent")};
            break;
        case Selector::setLowPowerMode:
            requireOnlyKeys(args, {"enabled", "powerSource"}, "arguments");
            request.arguments = SetLowPowerModeArguments{strictRequired<bool>(args, "enabled"),
                                                         strictRequired<std::string>(args, "powerSource")};
            break;
    }
    return request;
}

Json Reply::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    json::putOptional(j, "alive", alive);
    json::putOptional(j, "status", status);
    json::putOptional(j, "message", message);
    return j;
}

Reply Reply::fromJson(const Json& j) {
    requireObject(j, "reply");
    requireOnlyKeys(j, {"id", "alive", "status", "message"}, "reply");
    Reply reply;
    reply.id = strictRequired<std::uint64_t>(j, "id");
    try {
        reply.alive = json::optional<bool>(j, "alive");
        reply.status = json::optional<std::int32_t>(j, "status");
        reply.message = json::optional<std::string>(j, "message");
    } catch (const JsonDecodingError& error) {
        throw WireProtocolError(error.what());
    }
    // Equal has_value results mean both fields are present or neither is. Only a reply with
    // exactly one of them is accepted.
    if (reply.alive.has_value() == reply.status.has_value()) {
        throw WireProtocolError("a reply carries either \"alive\" or \"status\"");
    }
    return reply;
}

std::string encodeFrame(const Json& message) {
    const std::string body = json::dump(message);
    if (body.empty() || body.size() > maximumFrameSize) {
        throw WireProtocolError("frame of " + std::to_string(body.size()) + " bytes exceeds the size cap");
    }
    // The cap check above keeps the length within 32 bits.
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    // The length is written most significant byte first; for example, a 300-byte body gets the
    // prefix 00 00 01 2C.
    frame.push_back(static_cast<char>((size >> 24) & 0xFF));
    frame.push_back(static_cast<char>((size >> 16) & 0xFF));
    frame.push_back(static_cast<char>((size >> 8) & 0xFF));
    frame.push_back(static_cast<char>(size & 0xFF));
    frame += body;
    return frame;
}

void FrameDecoder::append(std::string_view bytes) { buffer_.append(bytes); }

// Returns nullopt until the header and the whole body are buffered. Incomplete bytes stay in
// buffer_ for later calls.
std::optional<Json> FrameDecoder::next() {
    if (buffer_.size() < 4) {
        return std::nullopt;
    }
    const auto byte = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i])); };
    const std::uint32_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    // A zero or over-cap length throws as soon as the header is seen, without waiting for a body.
    if (size == 0 || size > maximumFrameSize) {
        throw WireProtocolError("frame length " + std::to_string(size) + " is outside 1 to 65536");
    }
    if (buffer_.size() < 4 + static_cast<size_t>(size)) {
        return std::nullopt;
    }
    const std::string_view body(buffer_.data() + 4, size);
    Json message;
    try {
        message = json::parse(body);
    } catch (const JsonDecodingError& error) {
        throw WireProtocolError(error.what());
    }
    // The frame is removed only after the parse succeeds, and before the object check, so a
    // non-object body is still consumed.
    buffer_.erase(0, 4 + static_cast<size_t>(size));
    if (!message.is_object()) {
        throw WireProtocolError("frame body is not a JSON object");
    }
    return message;
}

}  // namespace velto::wire
