#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VeltoSpikeCore/Date.hpp"
#include "VeltoSpikeCore/Json.hpp"

namespace velto {

// The clamshell session marker: proof that this process owns the disabled sleep setting, the
// watchdog's leash (the watchdog restores sleep once the file is gone), and a trace that survives a
// crash. Times are seconds since 2001 in the file; the watchdog and the helper use Unix time.
struct ClamshellSessionMarker {
    std::int32_t ownerPID = 0;
    Date startedAt;
    Date deadline;
    std::int64_t batteryFloorPercent = 0;

    bool operator==(const ClamshellSessionMarker&) const = default;
    Json toJson() const;
    static ClamshellSessionMarker fromJson(const Json& json);

    // <application support>/Velto/clamshell-session.json, where application support is
    // <home>/.local/share (home from the user database); the temporary directory when there is none.
    static std::string defaultLocation();
    // The same rule over given directories: <applicationSupport or temporary>/Velto/clamshell-session.json.
    static std::string defaultLocation(const std::optional<std::string>& applicationSupport,
                                       const std::string& temporary);

    // Creates the directory with its parents and writes the file atomically; throws fs::FileError.
    void write(const std::string& path) const;
    // A missing, unreadable or undecodable file all read as no marker.
    static std::optional<ClamshellSessionMarker> read(const std::string& path);
    // Deletes the file; returns 0 or the errno of the failure.
    static int remove(const std::string& path);
};

}  // namespace velto
