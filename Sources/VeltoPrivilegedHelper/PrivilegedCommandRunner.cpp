/*
 * Starts the two processes the helper needs through ProcessLauncher. runPMSet runs the
 * power-settings tool to completion and turns its exit status and error output into a PMSetResult.
 * startClamshellWatchdog launches the watchdog shell script detached, in a session of its own.
 */
#include "PrivilegedCommandRunner.hpp"

#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/ClamshellSleepController.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto {

PMSetResult runPMSet(const std::vector<std::string>& arguments) {
    return runPMSet(build::pmsetPath, arguments);
}

// Only standard error is read. After lossy UTF-8 decoding and trimming it becomes the message, and
// error output that is blank gives no message at all.
PMSetResult runPMSet(const std::string& pmsetPath, const std::vector<std::string>& arguments) {
    ProcessLaunchRequest request;
    request.executable = pmsetPath;
    request.arguments = arguments;
    request.standardInput = StreamDisposition::inherit;
    request.standardOutput = StreamDisposition::null;
    request.standardError = StreamDisposition::pipe;
    try {
        const auto outcome = ProcessLauncher::run(request);
        std::string message = text::trimmed(text::decodeUtf8Lossy(outcome.standardError));
        return {outcome.exitStatus,
                message.empty() ? std::nullopt : std::optional<std::string>(std::move(message))};
    } catch (const std::exception& error) {
        // A launch that throws still yields a result: status 5 with the exception's text as the
        // message.
        return {launchFailureStatus, std::string(error.what())};
    }
}

std::string clamshellWatchdogScript(std::int32_t ownerPID, const std::string& markerPath,
                                    std::int64_t deadline, std::int64_t batteryFloorPercent,
                                    const std::string& pmsetPath) {
    // One script for both ways a session starts: the helper's and the administrator command's.
    return ClamshellSleepController::watchdogScript(ownerPID, markerPath, deadline, batteryFloorPercent,
                                                    pmsetPath);
}

void startClamshellWatchdog(std::int32_t ownerPID, const std::string& markerPath, std::int64_t deadline,
                            std::int64_t batteryFloorPercent) {
    ProcessLaunchRequest request;
    request.executable = "/bin/sh";
    request.arguments = {
        "-c", clamshellWatchdogScript(ownerPID, markerPath, deadline, batteryFloorPercent, build::pmsetPath)};
    // Every standard stream is the null device, so the script relies only on what its own command
    // line carries.
    request.standardInput = StreamDisposition::null;
    request.standardOutput = StreamDisposition::null;
    request.standardError = StreamDisposition::null;
    // Its own session: the watchdog outlives the helper and is no part of the helper's process group.
    request.newSession = true;
    ProcessLauncher::spawnDetached(std::move(request));
}

}  // namespace velto
