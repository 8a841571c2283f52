/*
 * Drives clamshell mode from the user's side. It reads SleepDisabled from pmset, then decides who
 * holds that state by comparing the marker file's owner pid with this process's pid. Activation
 * writes the marker first, then disables sleep and starts a watchdog loop, either through the
 * shared privileged runtime or through one root shell command. The watchdog keeps sleep off only
 * while the owner lives and the marker exists. Deactivation needs no privilege: deleting the
 * marker makes the watchdog restore sleep, and the controller then polls pmset until the expected
 * state appears or a timeout passes. Every operation returns a transition carrying a fresh
 * snapshot and an optional user-facing message.
 */
#include "VeltoSpikeCore/ClamshellSleepController.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "PowerSettingsReadBack.hpp"
#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/PrivilegedPowerRuntime.hpp"

namespace velto {
namespace {

// What the user is shown, word for word.
namespace texts {
constexpr const char* readFailedPrefix = "读取 SleepDisabled 失败：";
constexpr const char* sleepEnabled = "合盖时仍会按 macOS 默认策略休眠。";
constexpr const char* heldByVelto = "合盖休眠已由 Velto 暂时关闭。";
constexpr const char* heldByOthers = "当前系统级合盖休眠状态不由 Velto 管理。";
constexpr const char* activationRefused =
    "当前合盖休眠状态不由 Velto 管理。请先选择由 Velto 接管，或恢复系统默认。";
constexpr const char* markerNotWrittenPrefix = "无法创建合盖守护标记：";
constexpr const char* activationNotConfirmed = "管理员命令已返回，但系统没有回读到 SleepDisabled=1。";
constexpr const char* activationCancelled = "已取消管理员授权，合盖模式没有启用。";
constexpr const char* deactivationRefused = "系统睡眠不是由本次 Velto 会话关闭，Velto 未修改该系统设置。";
constexpr const char* markerNotRemovedPrefix = "无法通知安全保护进程恢复系统休眠：";
constexpr const char* watchdogNotDone =
    "安全保护进程尚未恢复系统休眠。可运行 sudo pmset -a disablesleep 0 手动恢复。";
constexpr const char* restoreNotConfirmed =
    "系统状态仍为开启，可能有相关软件持续控制。请先关闭其他防休眠、合盖控制或电源管理软件，然后重新检查。";
constexpr const char* restoreCancelled = "已取消管理员授权，系统合盖休眠状态没有改变。";
}  // namespace texts

// Polling timeouts in seconds. The deactivation and reconciliation waits are longer than the
// watchdog's two-second sleep between passes, so at least one full pass fits within them.
constexpr double activationWait = 2.0;
constexpr double deactivationWait = 4.0;
constexpr double reconciliationWait = 3.0;

// These are 900 and 28800 seconds. The helper accepts deadlines up to 28860 seconds ahead, which
// leaves a minute of slack for a session at the upper bound.
constexpr std::int64_t shortestSessionSeconds = 15 * 60;
constexpr std::int64_t longestSessionSeconds = 8 * 60 * 60;

ClamshellSleepTransition transition(ClamshellSleepTransitionState state, ClamshellSleepSnapshot snapshot,
                                    std::optional<std::string> message = std::nullopt) {
    return {state, std::move(snapshot), std::move(message)};
}

// Makes the pmset path a single shell word so it can be spliced into both the activation command
// and the watchdog script.
std::string pmsetWord(const std::string& pmsetPath) {
    return PrivilegedCommandExecutor::shellWord(pmsetPath);
}

// Whole seconds since 1970, truncated toward zero; kept inside the 64-bit range.
std::int64_t unixWholeSeconds(Date date) {
    // Example: 1000.9 becomes 1000 and -5.7 becomes -5. NaN fails the first test and maps to the
    // minimum, and 1e19 maps to the maximum, so the cast only ever sees values that fit.
    const double seconds = std::trunc(ReferenceClock::unixSeconds(date));
    if (!(seconds > -9.2e18)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    if (seconds >= 9.2e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(seconds);
}

}  // namespace

// Atomic whole-file writes, and removals that return an error code instead of throwing.
ClamshellSleepController::FileManager ClamshellSleepController::FileManager::standard() {
    return {[](const std::string& path, std::string_view bytes) { fs::writeAtomically(path, bytes); },
            [](const std::string& path) { return fs::removeFile(path); }};
}

// Production wiring: this process's pid as the marker owner, pmset -g as the status reader, the
// real clock and sleep, and the shared privileged runtime enabled.
ClamshellSleepController::ClamshellSleepController()
    : ClamshellSleepController(
          defaultMarkerURL(), static_cast<std::int32_t>(::getpid()), [] { return readSystemStatus(); },
          [](const std::string& command) { return PrivilegedCommandExecutor::execute(command); }, true,
          [] { return ReferenceClock::now(); },
          [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
          FileManager::standard()) {}

ClamshellSleepController::ClamshellSleepController(std::string markerURL, std::int32_t processIdentifier,
                                                   StatusReader statusReader,
                                                   PrivilegedExecutor privilegedExecutor,
                                                   bool usesSharedPrivilegedRuntime, Clock clock,
                                                   Sleeper sleeper, FileManager fileManager)
    : markerURL_(std::move(markerURL)),
      processIdentifier_(processIdentifier),
      statusReader_(std::move(statusReader)),
      privilegedExecutor_(std::move(privilegedExecutor)),
      usesSharedPrivilegedRuntime_(usesSharedPrivilegedRuntime),
      clock_(std::move(clock)),
      sleeper_(std::move(sleeper)),
      fileManager_(std::move(fileManager)) {}

std::string ClamshellSleepController::readSystemStatus() {
    return readSystemStatus(build::pmsetPath);
}

std::string ClamshellSleepController::readSystemStatus(const std::string& pmsetPath) {
    return readback::runTool<ClamshellSleepControllerError>(pmsetPath, {"-g"});
}

// A read failure of any kind gives an unavailable snapshot with the error text. Sleep enabled
// gives ownership none. When sleep is disabled, a readable marker owned by this pid gives velto,
// and anything else gives external: no marker, an unreadable marker or another pid.
ClamshellSleepSnapshot ClamshellSleepController::snapshot() const {
    std::string output;
    try {
        output = statusReader_();
    } catch (const std::exception& error) {
        return {false, false, ClamshellSleepOwnership::none,
                texts::readFailedPrefix + std::string(error.what())};
    } catch (...) {
        return {false, false, ClamshellSleepOwnership::none,
                texts::readFailedPrefix + std::string("unknown error")};
    }
    if (!ClamshellSleepOutputParser::isSleepDisabled(output)) {
        return {true, false, ClamshellSleepOwnership::none, texts::sleepEnabled};
    }
    const auto marker = SessionMarker::read(markerURL_);
    if (marker && marker->ownerPID == processIdentifier_) {
        return {true, true, ClamshellSleepOwnership::velto, texts::heldByVelto};
    }
    return {true, true, ClamshellSleepOwnership::external, texts::heldByOthers};
}

// Stops as soon as the state matches or the status cannot be read, and otherwise after the
// timeout. Callers look only at the last reading.
ClamshellSleepSnapshot ClamshellSleepController::waitForExpectedState(bool expectedSleepDisabled,
                                                                      double timeoutSeconds) const {
    return readback::pollUntilSettled([this] { return snapshot(); },
                                      [&](const ClamshellSleepSnapshot& reading) {
                                          return !reading.isAvailable ||
                                                 reading.isSleepDisabled == expectedSleepDisabled;
                                      },
                                      sleeper_, timeoutSeconds);
}

// Example: 15 minutes or fewer (negatives too) give 900 s, 16 gives 960, 480 gives 28800, and 481
// is capped at 28800.
std::int64_t ClamshellSleepController::boundedSessionSeconds(std::int64_t maximumDurationMinutes) {
    if (maximumDurationMinutes <= 15) {
        return shortestSessionSeconds;
    }
    if (maximumDurationMinutes > 480) {
        return longestSessionSeconds;
    }
    return maximumDurationMinutes * 60;
}

// Clamps to the same inclusive 10–50 range the helper enforces, so 5 becomes 10 and 70 becomes 50.
std::int64_t ClamshellSleepController::boundedBatteryFloorPercent(std::int64_t batteryFloorPercent) {
    return std::clamp<std::int64_t>(batteryFloorPercent, 10, 50);
}

std::string ClamshellSleepController::privilegedActivationCommand(const SessionMarker& marker) const {
    return privilegedActivationCommand(marker, markerURL_, build::pmsetPath);
}

// Only numbers and shell-quoted strings are spliced into the script. A pass runs every two
// seconds. The loop ends when kill -0 finds the owner gone, the marker is missing, now reaches the
// deadline, or on battery power the first percentage in pmset -g batt is at or below the floor
// (floor 20 and 18% ends it). After the loop it always runs disablesleep 0 and removes the marker.
std::string ClamshellSleepController::watchdogScript(std::int32_t ownerPID, const std::string& markerPath,
                                                     std::int64_t deadline, std::int64_t batteryFloorPercent,
                                                     const std::string& pmsetPath) {
    const std::string pmset = pmsetWord(pmsetPath);
    const std::string quotedMarker = PrivilegedCommandExecutor::shellQuoted(markerPath);
    // Runs while the owner lives and the marker exists, leaves at the deadline or at the battery floor
    // on battery power, then turns sleep back on and removes the marker.
    std::string script;
    script +=
        "while /bin/kill -0 " + std::to_string(ownerPID) + " 2>/dev/null && /bin/test -f " + quotedMarker;
    script += "; do";
    script += " now=$(/bin/date +%s)";
    script += "; [ \"$now\" -ge " + std::to_string(deadline) + " ] && break";
    script += "; power=$(" + pmset + " -g batt 2>/dev/null)";
    script +=
        "; case \"$power\" in *\"Battery Power\"*) percent=$(printf '%s\\n' \"$power\" | /usr/bin/sed -n "
        "'s/.*[[:space:]]\\([0-9][0-9]*\\)%.*/\\1/p' | /usr/bin/head -n 1); [ -n \"$percent\" ] && "
        "[ \"$percent\" -le " +
        std::to_string(batteryFloorPercent) + " ] && break ;; esac";
    script += "; /bin/sleep 2";
    script += "; done";
    script += "; " + pmset + " -a disablesleep 0";
    script += "; /bin/rm -f " + quotedMarker;
    return script;
}

std::string ClamshellSleepController::privilegedActivationCommand(const SessionMarker& marker,
                                                                  const std::string& markerPath,
                                                                  const std::string& pmsetPath) {
    const std::string script = watchdogScript(marker.ownerPID, markerPath, unixWholeSeconds(marker.deadline),
                                              marker.batteryFloorPercent, pmsetPath);
    // "|| exit $?" keeps the watchdog from starting when disabling sleep fails. nohup, closed
    // streams and the trailing & let the command return at once while the loop runs on.
    return pmsetWord(pmsetPath) + " -a disablesleep 1 || exit $?; /usr/bin/nohup /bin/sh -c " +
           PrivilegedCommandExecutor::shellQuoted(script) + " </dev/null >/dev/null 2>&1 &";
}

// On the direct path the command closure is built and executed. On the shared-runtime path the
// runtime call itself captures its own command builder.
PrivilegedCommandResult ClamshellSleepController::runPrivileged(
    const std::function<PrivilegedCommandResult()>& throughRuntime,
    const std::function<std::string()>& command) const {
    if (usesSharedPrivilegedRuntime_) {
        return throughRuntime();
    }
    return privilegedExecutor_(command());
}

void ClamshellSleepController::removeMarkerIgnoringFailure() const {
    fileManager_.removeFile(markerURL_);
}

// The marker must exist before the privileged step, because the watchdog loop runs only while the
// marker exists. A watchdog started without it would turn sleep back on at its first pass.
ClamshellSleepTransition ClamshellSleepController::activate(std::int64_t maximumDurationMinutes,
                                                            std::int64_t batteryFloorPercent,
                                                            bool takeOverExisting) const {
    using State = ClamshellSleepTransitionState;
    const ClamshellSleepSnapshot current = snapshot();
    if (!current.isAvailable) {
        return transition(State::failed, current, current.detail);
    }
    if (current.isSleepDisabled && current.ownership == ClamshellSleepOwnership::velto) {
        return transition(State::activated, current);  // the running session keeps its own bounds
    }
    // A sleep state disabled by others is taken over only on request. The new marker carries this
    // pid, so later snapshots report velto.
    if (current.isSleepDisabled && !takeOverExisting) {
        return transition(State::externallyManaged, current, texts::activationRefused);
    }

    const std::int64_t floor = boundedBatteryFloorPercent(batteryFloorPercent);
    const Date now = clock_();
    // Example: 60 minutes requested gives deadline = now + 3600 s, and 0 requested gives now + 900
    // s.
    const SessionMarker marker{
        processIdentifier_, now,
        now + ReferenceClock::duration(static_cast<double>(boundedSessionSeconds(maximumDurationMinutes))),
        floor};
    try {
        // A failed write returns before any privileged step, so the system setting stays as it
        // was.
        fileManager_.writeAtomically(markerURL_, json::encode(marker));
    } catch (const std::exception& error) {
        return transition(State::failed, snapshot(),
                          texts::markerNotWrittenPrefix + std::string(error.what()));
    }

    const PrivilegedCommandResult result = runPrivileged(
        [&] {
            return PrivilegedPowerRuntime::shared().activateClamshellProtection(
                marker.ownerPID, markerURL_, marker.deadline, floor,
                [&] { return privilegedActivationCommand(marker); });
        },
        [&] { return privilegedActivationCommand(marker); });

    // Removing the marker after a failure also stops a watchdog that the privileged step may have
    // started: it finds the marker gone on its next pass and turns sleep back on.
    switch (result.kind) {
        case PrivilegedCommandResult::Kind::succeeded: {
            // Success is accepted only after SleepDisabled reads back as 1 within two seconds.
            ClamshellSleepSnapshot confirmed = waitForExpectedState(true, activationWait);
            if (confirmed.isSleepDisabled) {
                return transition(State::activated, std::move(confirmed));
            }
            removeMarkerIgnoringFailure();
            return transition(State::failed, std::move(confirmed), texts::activationNotConfirmed);
        }
        case PrivilegedCommandResult::Kind::cancelled:
            removeMarkerIgnoringFailure();
            return transition(State::cancelled, snapshot(), texts::activationCancelled);
        case PrivilegedCommandResult::Kind::failed:
            break;
    }
    removeMarkerIgnoringFailure();
    return transition(State::failed, snapshot(), result.message);
}

// Refuses when another party holds the state and does nothing when no one does. Only a Velto-owned
// session reaches the marker removal.
ClamshellSleepTransition ClamshellSleepController::deactivate() const {
    using State = ClamshellSleepTransitionState;
    const ClamshellSleepSnapshot current = snapshot();
    if (current.ownership == ClamshellSleepOwnership::external) {
        return transition(State::externallyManaged, current, texts::deactivationRefused);
    }
    if (current.ownership == ClamshellSleepOwnership::none) {
        return transition(State::deactivated, current);
    }
    // A marker that is already gone (the watchdog ended the session meanwhile) has served its purpose.
    const int removal = fileManager_.removeFile(markerURL_);
    if (removal != 0 && removal != ENOENT) {
        return transition(
            State::failed, current,
            texts::markerNotRemovedPrefix + std::string(fs::FileError(markerURL_, removal, "remove").what()));
    }
    // Waits up to four seconds for the watchdog to turn sleep back on. If sleep is still disabled
    // afterwards, the message gives the manual pmset command.
    ClamshellSleepSnapshot after = waitForExpectedState(false, deactivationWait);
    if (!after.isSleepDisabled) {
        return transition(State::deactivated, std::move(after));
    }
    return transition(State::failed, std::move(after), texts::watchdogNotDone);
}

// A Velto-owned session goes through deactivate(), which removes the marker and needs no
// privilege. A state held by others is reset with a privileged disablesleep 0 and the marker is
// not touched.
ClamshellSleepTransition ClamshellSleepController::restoreSystemDefault() const {
    using State = ClamshellSleepTransitionState;
    const ClamshellSleepSnapshot current = snapshot();
    if (!current.isAvailable) {
        return transition(State::failed, current, current.detail);
    }
    if (current.ownership == ClamshellSleepOwnership::velto) {
        return deactivate();
    }
    if (!current.isSleepDisabled) {
        return transition(State::deactivated, current);
    }
    const auto command = [] { return pmsetWord(build::pmsetPath) + " -a disablesleep 0"; };
    const PrivilegedCommandResult result = runPrivileged(
        [&] { return PrivilegedPowerRuntime::shared().restoreClamshellSleep(command); }, command);
    switch (result.kind) {
        case PrivilegedCommandResult::Kind::succeeded: {
            ClamshellSleepSnapshot after = waitForExpectedState(false, deactivationWait);
            if (!after.isSleepDisabled) {
                return transition(State::deactivated, std::move(after));
            }
            // The privileged command reported success, but SleepDisabled still reads as 1 after
            // four seconds.
            return transition(State::failed, std::move(after), texts::restoreNotConfirmed);
        }
        case PrivilegedCommandResult::Kind::cancelled:
            return transition(State::cancelled, snapshot(), texts::restoreCancelled);
        case PrivilegedCommandResult::Kind::failed:
            break;
    }
    return transition(State::failed, snapshot(), result.message);
}

// A missing or unreadable marker, or one owned by this pid, only gives a fresh snapshot. Any other
// marker is removed, followed by a wait of up to three seconds for sleep to come back on.
ClamshellSleepSnapshot ClamshellSleepController::reconcileStaleSession() const {
    const auto marker = SessionMarker::read(markerURL_);
    if (!marker || marker->ownerPID == processIdentifier_) {
        return snapshot();
    }
    // Another process's marker, whether that process still runs or not. Its watchdog, if one still
    // runs, sees the marker gone and turns sleep back on.
    removeMarkerIgnoringFailure();
    return waitForExpectedState(false, reconciliationWait);
}

}  // namespace velto
