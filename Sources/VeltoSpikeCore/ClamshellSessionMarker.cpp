/*
 * Converts a clamshell session marker (owner process id, start time, deadline and battery floor)
 * to and from a JSON object, and stores it in the file whose existence the watchdog loop polls.
 * read() treats a missing file and undecodable content the same way, as an absent marker. write()
 * goes through an atomic replace.
 */
#include "VeltoSpikeCore/ClamshellSessionMarker.hpp"

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace velto {

Json ClamshellSessionMarker::toJson() const {
    Json j = Json::object();
    j["ownerPID"] = ownerPID;
    j["startedAt"] = json::from(startedAt);
    j["deadline"] = json::from(deadline);
    j["batteryFloorPercent"] = batteryFloorPercent;
    return j;
}

// All four keys are required. read() turns a JsonDecodingError from decoding into an absent
// marker.
ClamshellSessionMarker ClamshellSessionMarker::fromJson(const Json& j) {
    json::object(j, "marker");
    return {json::required<std::int32_t>(j, "ownerPID"), json::required<Date>(j, "startedAt"),
            json::required<Date>(j, "deadline"), json::required<std::int64_t>(j, "batteryFloorPercent")};
}

std::string ClamshellSessionMarker::defaultLocation() {
    return defaultLocation(platform::applicationSupportDirectory(), platform::temporaryDirectory());
}

// Uses the temporary directory when there is no application-support directory, giving
// <temporary>/Velto/clamshell-session.json.
std::string ClamshellSessionMarker::defaultLocation(const std::optional<std::string>& applicationSupport,
                                                    const std::string& temporary) {
    return platform::joinPath(platform::joinPath(applicationSupport.value_or(temporary), "Velto"),
                              "clamshell-session.json");
}

void ClamshellSessionMarker::write(const std::string& path) const {
    fs::writeAtomically(path, json::encode(*this));
}

std::optional<ClamshellSessionMarker> ClamshellSessionMarker::read(const std::string& path) {
    const auto bytes = fs::readFile(path);
    if (!bytes) {
        return std::nullopt;
    }
    try {
        return json::decode<ClamshellSessionMarker>(*bytes);
    } catch (const JsonDecodingError&) {
        return std::nullopt;
    }
}

// Passes on fs::removeFile's result code. ClamshellSleepController::deactivate treats 0 and ENOENT
// as success.
int ClamshellSessionMarker::remove(const std::string& path) {
    return fs::removeFile(path);
}

}  // namespace velto
