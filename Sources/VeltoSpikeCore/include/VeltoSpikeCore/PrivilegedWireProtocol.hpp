#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "VeltoSpikeCore/Json.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

// The wire between the library and the privileged helper: a Unix stream socket named after the
// service's Mach service name, carrying frames of a 4-byte big-endian length followed by one JSON
// object. Requests name one of the four operations by its selector and carry strictly typed
// arguments; every reply carries the id of its request.
namespace velto::wire {

inline constexpr std::size_t maximumFrameSize = 64 * 1024;

// <service directory>/<machServiceName>.sock
std::string socketPath(const VeltoPrivilegedServiceConfiguration& configuration);

// A frame or message that breaks the protocol. The connection that sent it is closed.
class WireProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Selector { ping, activateClamshellProtection, restoreClamshellSleep, setLowPowerMode };
constexpr std::array<std::pair<Selector, std::string_view>, 4> rawValueTable(Selector) {
    return {{{Selector::ping, "pingWithReply:"},
             {Selector::activateClamshellProtection,
              "activateClamshellProtectionWithOwnerPID:markerPath:deadline:batteryFloorPercent:reply:"},
             {Selector::restoreClamshellSleep, "restoreClamshellSleepWithReply:"},
             {Selector::setLowPowerMode, "setLowPowerModeWithEnabled:powerSource:reply:"}}};
}

struct PingArguments {
    bool operator==(const PingArguments&) const = default;
};
struct ActivateClamshellProtectionArguments {
    std::int32_t ownerPID = 0;
    std::string markerPath;
    double deadline = 0;  // seconds since 1970-01-01 UTC
    std::int64_t batteryFloorPercent = 0;
    bool operator==(const ActivateClamshellProtectionArguments&) const = default;
};
struct RestoreClamshellSleepArguments {
    bool operator==(const RestoreClamshellSleepArguments&) const = default;
};
struct SetLowPowerModeArguments {
    bool enabled = false;
    std::string powerSource;  // a LowPowerModePowerSource raw value; the helper checks it
    bool operator==(const SetLowPowerModeArguments&) const = default;
};

using Arguments = std::variant<PingArguments, ActivateClamshellProtectionArguments, RestoreClamshellSleepArguments,
                               SetLowPowerModeArguments>;

// {"id": n, "selector": "...", "arguments": {...}}
struct Request {
    std::uint64_t id = 0;
    Arguments arguments;

    Selector selector() const;
    bool operator==(const Request&) const = default;
    Json toJson() const;
    // Strict: an unknown selector, a missing, extra or mistyped key is a WireProtocolError.
    static Request fromJson(const Json& json);
};

// Ping replies {"id": n, "alive": b}; the other operations {"id": n, "status": s, "message"?: "..."}.
struct Reply {
    std::uint64_t id = 0;
    std::optional<bool> alive;
    std::optional<std::int32_t> status;
    std::optional<std::string> message;

    bool operator==(const Reply&) const = default;
    Json toJson() const;
    static Reply fromJson(const Json& json);
};

// Length prefix plus compact JSON. Throws WireProtocolError when the body exceeds the size cap.
std::string encodeFrame(const Json& message);

// Takes bytes as they arrive and yields whole frames.
class FrameDecoder {
public:
    void append(std::string_view bytes);
    // The next complete message, or nullopt when more bytes are needed. A zero or oversized length,
    // a body that is not a JSON object: WireProtocolError (the stream cannot be resynchronised).
    std::optional<Json> next();
    // Some bytes of a frame have arrived but not all of it.
    bool hasPartialFrame() const { return !buffer_.empty(); }

private:
    std::string buffer_;
};

}  // namespace velto::wire
