/*
 * Implements the object served on one admitted connection. Each operation checks its arguments
 * against the peer identity fixed at construction and acts only through the injected pmset runner,
 * watchdog launcher, clock and home-directory lookup. handle() takes a decoded request, picks the
 * operation by the alternative held in its argument variant, and copies the result's status and
 * message into a reply that carries the request's id. The two-argument constructor wires in the
 * real dependencies, and the longer one lets every side effect be replaced.
 */
#include "VeltoPrivilegedPowerService.hpp"

#include <chrono>
#include <cmath>

#include "VeltoSpikeCore/Platform.hpp"

namespace velto {

// Delegates to the injecting constructor. The clock lambda gives wall-clock seconds since the Unix
// epoch as a double, with the fractional part kept, for the deadline window check.
VeltoPrivilegedPowerService::VeltoPrivilegedPowerService(std::int32_t clientPID, std::uint32_t clientUID)
    : VeltoPrivilegedPowerService(
          clientPID, clientUID, [](const std::vector<std::string>& arguments) { return runPMSet(arguments); },
          startClamshellWatchdog,
          [] {
              return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
          },
          platform::homeDirectoryForUser) {}

VeltoPrivilegedPowerService::VeltoPrivilegedPowerService(std::int32_t clientPID, std::uint32_t clientUID,
                                                         PMSetRunner pmsetRunner,
                                                         WatchdogLauncher watchdogLauncher, Clock clock,
                                                         UserDatabase userDatabase)
    : clientPID(clientPID),
      clientUID(clientUID),
      pmsetRunner_(std::move(pmsetRunner)),
      watchdogLauncher_(std::move(watchdogLauncher)),
      clock_(std::move(clock)),
      userDatabase_(std::move(userDatabase)) {}

// Always true. handle() puts it in the reply's alive field rather than a status, so a client can
// see that the helper answers without changing anything.
bool VeltoPrivilegedPowerService::ping() const {
    return true;
}

// Nothing with a side effect runs until four checks pass, in order: owner, battery floor, deadline
// window and marker path. After that, sleep is disabled first and the watchdog is launched second.
PowerServiceReply VeltoPrivilegedPowerService::activateClamshellProtection(
    std::int32_t ownerPID, const std::string& markerPath, double deadline,
    std::int64_t batteryFloorPercent) const {
    // The owner of a session is always the connected process itself; this test comes first.
    if (ownerPID != clientPID) {
        return {notOwnedByClient, Messages::ownerMismatch};
    }
    // Both bounds are inclusive: 10 and 50 pass, while 9 and 51 get outOfRange.
    if (batteryFloorPercent < 10 || batteryFloorPercent > 50) {
        return {outOfRange, Messages::batteryFloorOutOfRange};
    }
    const double now = clock_();
    // Written so that a NaN deadline fails too.
    if (!(now < deadline && deadline <= now + maximumDeadlineSeconds)) {
        return {outOfRange, Messages::durationOutOfRange};
    }
    // The client's marker path is only compared, never trusted. It must equal the path derived
    // from the home directory of the UID captured at admission, and a missing or empty home also
    // refuses.
    const auto expected = expectedMarkerPath(clientUID);
    if (!expected || markerPath != *expected) {
        return {notOwnedByClient, Messages::invalidMarkerPath};
    }
    // A failed pmset result goes back unchanged, with its own status and message. Nothing has
    // changed on the system at this point.
    const auto disabled = pmsetRunner_({"-a", "disablesleep", "1"});
    if (disabled.status != succeeded) {
        return disabled;
    }
    try {
        // The deadline is truncated to whole seconds for the watchdog, so 29859.9 becomes 29859.
        // Since the deadline is later than now, it is positive and truncation only moves it
        // earlier.
        watchdogLauncher_(ownerPID, markerPath, static_cast<std::int64_t>(std::trunc(deadline)),
                          batteryFloorPercent);
    } catch (const std::exception& error) {
        // Never leave sleep disabled without a watchdog.
        pmsetRunner_({"-a", "disablesleep", "0"});
        // The result of the restoring pmset call above is not examined. The reply gives the launch
        // error text appended to the fixed message.
        return {cannotLaunch, std::string(Messages::watchdogLaunchFailed) + error.what()};
    }
    return {succeeded, std::nullopt};
}

// No ownership or argument check: any admitted peer may turn sleep back on, and the pmset result
// is returned directly.
PowerServiceReply VeltoPrivilegedPowerService::restoreClamshellSleep() const {
    return pmsetRunner_({"-a", "disablesleep", "0"});
}

// Only these three exact, case-sensitive names map to pmset's -c, -b and -u flags. Example:
// ("battery", true) runs pmset -b lowpowermode 1.
PowerServiceReply VeltoPrivilegedPowerService::setLowPowerMode(bool enabled,
                                                               const std::string& powerSource) const {
    std::string flag;
    if (powerSource == "acPower") {
        flag = "-c";
    } else if (powerSource == "battery") {
        flag = "-b";
    } else if (powerSource == "ups") {
        flag = "-u";
    } else {
        return {outOfRange, Messages::unknownPowerSource};
    }
    return pmsetRunner_({flag, "lowpowermode", enabled ? "1" : "0"});
}

std::optional<std::string> VeltoPrivilegedPowerService::expectedMarkerPath(uid_t uid) const {
    const auto home = userDatabase_(uid);
    if (!home || home->empty()) {
        return std::nullopt;
    }
    return platform::joinPath(*home, ".local/share/Velto/clamshell-session.json");
}

// The reply starts with the request id and default fields. A ping sets only alive and leaves
// status and message at their defaults.
wire::Reply VeltoPrivilegedPowerService::handle(const wire::Request& request) const {
    wire::Reply reply;
    reply.id = request.id;
    const auto answer = [&](const PowerServiceReply& result) {
        reply.status = result.status;
        reply.message = result.message;
    };
    std::visit(
        [&](const auto& arguments) {
            using T = std::decay_t<decltype(arguments)>;
            if constexpr (std::is_same_v<T, wire::PingArguments>) {
                reply.alive = ping();
            } else if constexpr (std::is_same_v<T, wire::ActivateClamshellProtectionArguments>) {
                answer(activateClamshellProtection(arguments.ownerPID, arguments.markerPath,
                                                   arguments.deadline, arguments.batteryFloorPercent));
            } else if constexpr (std::is_same_v<T, wire::RestoreClamshellSleepArguments>) {
                answer(restoreClamshellSleep());
            } else {
                // This branch takes every alternative not named above, so any such alternative
                // must have enabled and powerSource fields or this will not compile.
                answer(setLowPowerMode(arguments.enabled, arguments.powerSource));
            }
        },
        request.arguments);
    return reply;
}

}  // namespace velto
