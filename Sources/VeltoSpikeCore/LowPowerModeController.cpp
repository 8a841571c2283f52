/*
 * Reads and changes low-power mode through the tool at build::pmsetPath. snapshot runs the status
 * reader, parses the settings and battery texts with LowPowerModeOutputParser, and builds the
 * user-facing detail from the texts namespace; reader exceptions become an unavailable snapshot
 * instead of propagating. setEnabled reads the current state and returns early when the state
 * already matches. Otherwise it runs the privileged command through the shared
 * PrivilegedPowerRuntime or the injected executor, then polls through readback::pollUntilSettled
 * for up to confirmationWait seconds. The default constructor wires the real tool, executor and
 * thread sleep, while the other constructor takes each as a parameter.
 */
#include "VeltoSpikeCore/LowPowerModeController.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "PowerSettingsReadBack.hpp"
#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/PrivilegedPowerRuntime.hpp"

namespace velto {
namespace {

// What the user is shown, word for word.
namespace texts {
// Followed by the exception's what() text.
constexpr const char* readFailedPrefix = "读取低功耗模式失败：";
constexpr const char* notReported = "macOS 没有返回当前电源来源的低功耗状态。";
constexpr const char* stateIs = "低功耗已";
constexpr const char* on = "开启";
constexpr const char* off = "关闭";
constexpr const char* notConfirmed = "管理员命令已返回，但系统低功耗状态没有按预期改变。";
constexpr const char* cancelled = "已取消管理员授权，低功耗模式没有改变。";

// unknown maps to an empty phrase; snapshot returns an unavailable result before it would need
// one.
const char* sourcePhrase(LowPowerModePowerSource source) {
    switch (source) {
        case LowPowerModePowerSource::acPower:
            return "接通电源时";
        case LowPowerModePowerSource::battery:
            return "使用电池时";
        case LowPowerModePowerSource::ups:
            return "使用 UPS 时";
        case LowPowerModePowerSource::unknown:
            break;
    }
    return "";
}
}  // namespace texts

// Seconds that setEnabled waits for the new state to show up in readings.
constexpr double confirmationWait = 2.0;

// Not available, not enabled and of unknown source, with `detail` explaining why.
LowPowerModeSnapshot unavailable(std::string detail) {
    return {false, false, LowPowerModePowerSource::unknown, std::move(detail)};
}

}  // namespace

LowPowerModeController::LowPowerModeController()
    : LowPowerModeController(
          [] { return readSystemStatus(build::pmsetPath); },
          [](const std::string& command) { return PrivilegedCommandExecutor::execute(command); }, true,
          [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }) {}

LowPowerModeController::LowPowerModeController(StatusReader statusReader,
                                               PrivilegedExecutor privilegedExecutor,
                                               bool usesSharedPrivilegedRuntime, Sleeper sleeper)
    : statusReader_(std::move(statusReader)),
      privilegedExecutor_(std::move(privilegedExecutor)),
      usesSharedPrivilegedRuntime_(usesSharedPrivilegedRuntime),
      sleeper_(std::move(sleeper)) {}

std::string LowPowerModeController::runPMSet(const std::vector<std::string>& arguments) {
    return runPMSet(build::pmsetPath, arguments);
}

std::string LowPowerModeController::runPMSet(const std::string& pmsetPath,
                                             const std::vector<std::string>& arguments) {
    return readback::runTool<LowPowerModeControllerError>(pmsetPath, arguments);
}

// Two runs: "-g" supplies the settings text and "-g batt" the power-source text. Anything thrown
// here reaches snapshot's catch when used through the default reader.
LowPowerModeController::StatusText LowPowerModeController::readSystemStatus(const std::string& pmsetPath) {
    StatusText status;
    status.settings = runPMSet(pmsetPath, {"-g"});
    status.battery = runPMSet(pmsetPath, {"-g", "batt"});
    return status;
}

// AC power uses -c and battery uses -b; UPS and unknown sources fall back to -u. Example: enabling
// on battery gives the shell-word path followed by "-b lowpowermode 1".
std::string LowPowerModeController::privilegedCommand(bool enabled, LowPowerModePowerSource powerSource) {
    const char* flag = "-u";
    if (powerSource == LowPowerModePowerSource::acPower) {
        flag = "-c";
    } else if (powerSource == LowPowerModePowerSource::battery) {
        flag = "-b";
    }
    return PrivilegedCommandExecutor::shellWord(build::pmsetPath) + " " + flag + " lowpowermode " +
           (enabled ? "1" : "0");
}

LowPowerModeSnapshot LowPowerModeController::snapshot() const {
    StatusText status;
    try {
        status = statusReader_();
    } catch (const std::exception& error) {
        return unavailable(texts::readFailedPrefix + std::string(error.what()));
    } catch (...) {
        return unavailable(texts::readFailedPrefix + std::string("unknown error"));
    }
    const LowPowerModePowerSource source = LowPowerModeOutputParser::powerSource(status.battery);
    const std::optional<bool> enabled = LowPowerModeOutputParser::isEnabled(status.settings);
    // Both the state and a known power source are needed, because the detail text and the command
    // flag depend on the source.
    if (!enabled || source == LowPowerModePowerSource::unknown) {
        return unavailable(texts::notReported);
    }
    return {true, *enabled, source,
            std::string(texts::sourcePhrase(source)) + texts::stateIs + (*enabled ? texts::on : texts::off)};
}

LowPowerModeSnapshot LowPowerModeController::waitForExpectedState(bool expectedEnabled,
                                                                  double timeoutSeconds) const {
    // A reading also counts as settled when it is unavailable, so a read failure ends the wait
    // early and is returned as is.
    return readback::pollUntilSettled([this] { return snapshot(); },
                                      [&](const LowPowerModeSnapshot& reading) {
                                          return !reading.isAvailable || reading.isEnabled == expectedEnabled;
                                      },
                                      sleeper_, timeoutSeconds);
}

LowPowerModeTransition LowPowerModeController::setEnabled(bool enabled) const {
    using State = LowPowerModeTransitionState;
    const LowPowerModeSnapshot current = snapshot();
    if (!current.isAvailable) {
        return {State::failed, current, current.detail};
    }
    // Already in the requested state, so no privileged command is run.
    if (current.isEnabled == enabled) {
        return {State::unchanged, current, std::nullopt};
    }
    // The command is built only on demand; the shared runtime receives it together with the
    // requested state and source.
    const auto command = [&] { return privilegedCommand(enabled, current.powerSource); };
    const PrivilegedCommandResult result =
        usesSharedPrivilegedRuntime_
            ? PrivilegedPowerRuntime::shared().setLowPowerMode(enabled, current.powerSource, command)
            : privilegedExecutor_(command());
    switch (result.kind) {
        case PrivilegedCommandResult::Kind::succeeded: {
            LowPowerModeSnapshot after = waitForExpectedState(enabled, confirmationWait);
            // `after` is the reading the poll ended on, so the state is compared once more here
            // before reporting success.
            if (after.isEnabled == enabled) {
                return {State::updated, std::move(after), std::nullopt};
            }
            return {State::failed, std::move(after), texts::notConfirmed};
        }
        case PrivilegedCommandResult::Kind::cancelled:
            // The state is read again so the caller gets a current snapshot alongside the
            // cancellation text.
            return {State::cancelled, snapshot(), texts::cancelled};
        case PrivilegedCommandResult::Kind::failed:
            break;
    }
    // A failed command reports the executor's own message together with a fresh reading.
    return {State::failed, snapshot(), result.message};
}

}  // namespace velto
