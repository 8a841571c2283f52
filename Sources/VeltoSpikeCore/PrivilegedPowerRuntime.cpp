/*
 * Chooses how privileged power changes run. The mode, set by configure and read under a lock, is
 * either helper, helper unavailable, or anything else, which runs the legacy command. route reads
 * the mode once and then either sends the change to the helper client, fails it with the
 * unavailability reason, or builds the legacy shell command and runs it. Each public change wraps
 * its helper call in a lambda and passes the legacy command builder along with it.
 */
#include "VeltoSpikeCore/PrivilegedPowerRuntime.hpp"

#include "VeltoSpikeCore/PrivilegedPowerServiceClient.hpp"

namespace velto {

std::string PrivilegedHelperUnavailableReason::message() const {
    // Each reason gives its own user text, and registrationFailed appends the detail.
    // unknownStatus, and any value outside the enum, fall through to the generic text.
    switch (kind) {
        case Case::registrationFailed:
            return "系统控制初始化失败：" + detail;
        case Case::approvalRequired:
            return "请先在“系统设置 > 通用 > 登录项与扩展”中允许 Velto。";
        case Case::incompleteInstallation:
            return "Velto 系统辅助程序不完整，请重新安装。";
        case Case::unknownStatus:
            break;
    }
    return "无法确认 Velto 系统辅助程序状态。";
}

PrivilegedPowerRuntime::PrivilegedPowerRuntime()
    : PrivilegedPowerRuntime(PrivilegedPowerServiceClient::shared(), [](const std::string& command) {
          return PrivilegedCommandExecutor::execute(command);
      }) {}

PrivilegedPowerRuntime::PrivilegedPowerRuntime(PrivilegedPowerServiceClient& client,
                                               LegacyExecutor legacyExecutor)
    : client_(client), legacyExecutor_(std::move(legacyExecutor)) {}

PrivilegedPowerRuntime& PrivilegedPowerRuntime::shared() {
    // One instance per process, built on first use.
    static PrivilegedPowerRuntime instance;
    return instance;
}

PrivilegedPowerRuntimeMode PrivilegedPowerRuntime::mode() const {
    const std::lock_guard guard(lock_);
    return storedMode_;
}

void PrivilegedPowerRuntime::configure(PrivilegedPowerRuntimeMode mode) {
    const std::lock_guard guard(lock_);
    storedMode_ = std::move(mode);
}

PrivilegedCommandResult PrivilegedPowerRuntime::route(
    const std::function<PrivilegedCommandResult(const VeltoPrivilegedServiceConfiguration&)>& throughHelper,
    const LegacyCommand& legacyCommand) {
    const PrivilegedPowerRuntimeMode current = mode();  // the lock is not held while the change runs
    // Dispatch works on the copy, so a configure call made while a change runs affects only later
    // calls.
    if (const auto* helper = std::get_if<PrivilegedPowerRuntimeMode::Helper>(&current.value)) {
        return throughHelper(helper->configuration);
    }
    if (const auto* unavailable =
            std::get_if<PrivilegedPowerRuntimeMode::HelperUnavailable>(&current.value)) {
        return PrivilegedCommandResult::failed(unavailable->reason.message());
    }
    // legacyCommand is called only on this path, so the shell text is never built when the helper
    // handles the change.
    return legacyExecutor_(legacyCommand());
}

PrivilegedCommandResult PrivilegedPowerRuntime::activateClamshellProtection(
    std::int32_t ownerPID, const std::string& markerPath, Date deadline, std::int64_t batteryFloorPercent,
    const LegacyCommand& legacyCommand) {
    return route(
        [&](const VeltoPrivilegedServiceConfiguration& configuration) {
            return client_.activateClamshellProtection(configuration, ownerPID, markerPath, deadline,
                                                       batteryFloorPercent);
        },
        legacyCommand);
}

PrivilegedCommandResult PrivilegedPowerRuntime::restoreClamshellSleep(const LegacyCommand& legacyCommand) {
    return route(
        [&](const VeltoPrivilegedServiceConfiguration& configuration) {
            return client_.restoreClamshellSleep(configuration);
        },
        legacyCommand);
}

PrivilegedCommandResult PrivilegedPowerRuntime::setLowPowerMode(bool enabled,
                                                                LowPowerModePowerSource powerSource,
                                                                const LegacyCommand& legacyCommand) {
    return route(
        [&](const VeltoPrivilegedServiceConfiguration& configuration) {
            return client_.setLowPowerMode(enabled, configuration, powerSource);
        },
        legacyCommand);
}

}  // namespace velto
