#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The two processes the helper starts: the power-settings tool, run to completion, and the
// clamshell watchdog, a detached shell loop that turns sleep back on when the session ends.
namespace velto {

// The outcome of one pmset run, as the reply passes it on.
struct PMSetResult {
    std::int32_t status = 0;             // pmset's exit status, or 5 when it cannot be started
    std::optional<std::string> message;  // its trimmed error output; absent when empty

    bool operator==(const PMSetResult&) const = default;
};

// Status of a reply when a process cannot be started.
inline constexpr std::int32_t launchFailureStatus = 5;

// Runs `<pmset> arguments...` with standard output on the null device and standard error read,
// and waits for it.
PMSetResult runPMSet(const std::vector<std::string>& arguments);
PMSetResult runPMSet(const std::string& pmsetPath, const std::vector<std::string>& arguments);

// The watchdog's one-line shell script. The marker path is single-quoted for the shell.
std::string clamshellWatchdogScript(std::int32_t ownerPID, const std::string& markerPath,
                                    std::int64_t deadline, std::int64_t batteryFloorPercent,
                                    const std::string& pmsetPath);

// Launches `/bin/sh -c <script>` in a session of its own with every standard stream on the null
// device, and returns without waiting. Throws ProcessLaunchError.
void startClamshellWatchdog(std::int32_t ownerPID, const std::string& markerPath, std::int64_t deadline,
                            std::int64_t batteryFloorPercent);

}  // namespace velto
