#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include "VeltoSpikeCore/Date.hpp"
#include "VeltoSpikeCore/LowPowerModeStatus.hpp"
#include "VeltoSpikeCore/PrivilegedCommandExecutor.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace velto {

class PrivilegedPowerServiceClient;

// Why the helper cannot be used; `message` is what the user is shown.
struct PrivilegedHelperUnavailableReason {
    enum class Case { registrationFailed, approvalRequired, incompleteInstallation, unknownStatus };

    Case kind = Case::unknownStatus;
    std::string detail;  // registrationFailed only

    static PrivilegedHelperUnavailableReason registrationFailed(std::string detail) {
        return {Case::registrationFailed, std::move(detail)};
    }
    static PrivilegedHelperUnavailableReason approvalRequired() { return {Case::approvalRequired, {}}; }
    static PrivilegedHelperUnavailableReason incompleteInstallation() {
        return {Case::incompleteInstallation, {}};
    }
    static PrivilegedHelperUnavailableReason unknownStatus() { return {Case::unknownStatus, {}}; }

    std::string message() const;
    bool operator==(const PrivilegedHelperUnavailableReason&) const = default;
};

// Which way privileged changes take.
struct PrivilegedPowerRuntimeMode {
    // Through the helper installation named by the configuration.
    struct Helper {
        VeltoPrivilegedServiceConfiguration configuration;
        bool operator==(const Helper&) const = default;
    };
    // The helper is wanted but cannot be used: every change is refused with the reason's message.
    struct HelperUnavailable {
        PrivilegedHelperUnavailableReason reason;
        bool operator==(const HelperUnavailable&) const = default;
    };
    // Each change runs as an administrator-authorised shell command.
    struct LegacyAuthorization {
        bool operator==(const LegacyAuthorization&) const = default;
    };

    std::variant<LegacyAuthorization, Helper, HelperUnavailable> value;

    static PrivilegedPowerRuntimeMode helper(VeltoPrivilegedServiceConfiguration configuration) {
        return {Helper{std::move(configuration)}};
    }
    static PrivilegedPowerRuntimeMode helperUnavailable(PrivilegedHelperUnavailableReason reason) {
        return {HelperUnavailable{std::move(reason)}};
    }
    static PrivilegedPowerRuntimeMode legacyAuthorization() { return {LegacyAuthorization{}}; }

    bool operator==(const PrivilegedPowerRuntimeMode&) const = default;
};

// The process-wide switch between the helper and the administrator command. The application says
// which way is in force; the controllers send their privileged changes through it. A change that is
// under way keeps the mode it started with; nothing falls back from one way to the other.
class PrivilegedPowerRuntime {
  public:
    // Computed only when the administrator command is the way in force.
    using LegacyCommand = std::function<std::string()>;
    using LegacyExecutor = std::function<PrivilegedCommandResult(const std::string&)>;

    // The shared helper client and PrivilegedCommandExecutor::execute.
    PrivilegedPowerRuntime();
    PrivilegedPowerRuntime(PrivilegedPowerServiceClient& client, LegacyExecutor legacyExecutor);

    static PrivilegedPowerRuntime& shared();

    // legacyAuthorization until configure() is first called.
    PrivilegedPowerRuntimeMode mode() const;
    void configure(PrivilegedPowerRuntimeMode mode);

    PrivilegedCommandResult activateClamshellProtection(std::int32_t ownerPID, const std::string& markerPath,
                                                        Date deadline, std::int64_t batteryFloorPercent,
                                                        const LegacyCommand& legacyCommand);
    PrivilegedCommandResult restoreClamshellSleep(const LegacyCommand& legacyCommand);
    PrivilegedCommandResult setLowPowerMode(bool enabled, LowPowerModePowerSource powerSource,
                                            const LegacyCommand& legacyCommand);

  private:
    PrivilegedCommandResult route(
        const std::function<PrivilegedCommandResult(const VeltoPrivilegedServiceConfiguration&)>&
            throughHelper,
        const LegacyCommand& legacyCommand);

    PrivilegedPowerServiceClient& client_;
    const LegacyExecutor legacyExecutor_;
    mutable std::mutex lock_;  // guards storedMode_
    PrivilegedPowerRuntimeMode storedMode_ = PrivilegedPowerRuntimeMode::legacyAuthorization();
};

}  // namespace velto
