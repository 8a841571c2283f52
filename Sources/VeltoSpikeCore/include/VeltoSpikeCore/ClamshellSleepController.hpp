#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "VeltoSpikeCore/ClamshellSessionMarker.hpp"
#include "VeltoSpikeCore/ClamshellSleepStatus.hpp"
#include "VeltoSpikeCore/Date.hpp"
#include "VeltoSpikeCore/PrivilegedCommandExecutor.hpp"

namespace velto {

// Turns system sleep off for a bounded clamshell session and back on. The state lives in the system
// setting and the session marker file only; the controller's fields are fixed at construction, and
// every operation blocks its thread and reports its outcome as a value, never as an error.
//
// A session is guarded by a detached root watchdog loop that turns sleep back on when the owner
// process ends, the marker disappears, the deadline passes or the battery reaches the floor; ending
// one's own session is therefore just removing the marker and waiting for the watchdog.
class ClamshellSleepController {
  public:
    using SessionMarker = ClamshellSessionMarker;
    // The complete output of `pmset -g`; throws when it cannot be had.
    using StatusReader = std::function<std::string()>;
    using PrivilegedExecutor = std::function<PrivilegedCommandResult(const std::string&)>;
    using Clock = std::function<Date()>;
    using Sleeper = std::function<void(double seconds)>;

    // The file operations on the marker.
    struct FileManager {
        // Creates the missing directories, then writes the bytes atomically; throws on failure.
        std::function<void(const std::string& path, std::string_view bytes)> writeAtomically;
        // Deletes the file; 0, or the errno of the failure.
        std::function<int(const std::string& path)> removeFile;

        static FileManager standard();
    };

    // The default marker location, this process, `pmset -g`, PrivilegedCommandExecutor::execute, the
    // shared privileged runtime, the wall clock, a real sleep and the real file system.
    ClamshellSleepController();
    ClamshellSleepController(std::string markerURL, std::int32_t processIdentifier, StatusReader statusReader,
                             PrivilegedExecutor privilegedExecutor, bool usesSharedPrivilegedRuntime,
                             Clock clock, Sleeper sleeper, FileManager fileManager);

    ClamshellSleepSnapshot snapshot() const;
    ClamshellSleepTransition activate(std::int64_t maximumDurationMinutes, std::int64_t batteryFloorPercent,
                                      bool takeOverExisting) const;
    ClamshellSleepTransition deactivate() const;
    ClamshellSleepTransition restoreSystemDefault() const;
    ClamshellSleepSnapshot reconcileStaleSession() const;

    // Polls every 0.1 seconds until sleep reads back as expected, the status cannot be read or the
    // time limit has passed; returns the last reading.
    ClamshellSleepSnapshot waitForExpectedState(bool expectedSleepDisabled, double timeoutSeconds) const;

    // The command that the administrator fallback runs as root: disable sleep and, only if that
    // worked, start the watchdog loop detached from everything.
    std::string privilegedActivationCommand(const SessionMarker& marker) const;
    static std::string privilegedActivationCommand(const SessionMarker& marker, const std::string& markerPath,
                                                   const std::string& pmsetPath);

    // The watchdog loop, one line of the POSIX shell, as the helper also runs it: while the owner
    // lives and the marker exists, poll every 2 seconds; leave at the deadline (whole seconds since
    // 1970) or on battery power at or below the floor; then turn sleep back on and remove the marker.
    static std::string watchdogScript(std::int32_t ownerPID, const std::string& markerPath,
                                      std::int64_t deadline, std::int64_t batteryFloorPercent,
                                      const std::string& pmsetPath);

    // The default status reader: `<pmset> -g` as the user, its output untrimmed.
    static std::string readSystemStatus();
    static std::string readSystemStatus(const std::string& pmsetPath);

    static std::string defaultMarkerURL() { return ClamshellSessionMarker::defaultLocation(); }

    // The bounds of an activation: 15 minutes to 8 hours, and a floor of 10 to 50 percent.
    static std::int64_t boundedSessionSeconds(std::int64_t maximumDurationMinutes);
    static std::int64_t boundedBatteryFloorPercent(std::int64_t batteryFloorPercent);

    const std::string& markerURL() const { return markerURL_; }
    std::int32_t processIdentifier() const { return processIdentifier_; }

  private:
    PrivilegedCommandResult runPrivileged(const std::function<PrivilegedCommandResult()>& throughRuntime,
                                          const std::function<std::string()>& command) const;
    void removeMarkerIgnoringFailure() const;

    std::string markerURL_;
    std::int32_t processIdentifier_;
    StatusReader statusReader_;
    PrivilegedExecutor privilegedExecutor_;
    bool usesSharedPrivilegedRuntime_;
    Clock clock_;
    Sleeper sleeper_;
    FileManager fileManager_;
};

}  // namespace velto
