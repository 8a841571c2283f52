#pragma once

#include <functional>
#include <string>
#include <vector>

#include "VeltoSpikeCore/LowPowerModeStatus.hpp"
#include "VeltoSpikeCore/PrivilegedCommandExecutor.hpp"

namespace velto {

// Reads whether Low Power Mode is on for the power source in use, and switches it for that source.
// Reading runs the power-settings tool as the user; changing goes through the privileged runtime (or
// the injected executor), after which the controller polls until the system reports the request.
// No operation throws; the fields never change, so any thread may call it.
class LowPowerModeController {
  public:
    // The settings listing (`pmset -g`) and the battery report (`pmset -g batt`).
    struct StatusText {
        std::string settings;
        std::string battery;
        bool operator==(const StatusText&) const = default;
    };
    // Throws when the status cannot be read.
    using StatusReader = std::function<StatusText()>;
    using PrivilegedExecutor = std::function<PrivilegedCommandResult(const std::string&)>;
    using Sleeper = std::function<void(double seconds)>;

    // The tool, PrivilegedCommandExecutor::execute, the shared privileged runtime and a real sleep.
    LowPowerModeController();
    LowPowerModeController(StatusReader statusReader, PrivilegedExecutor privilegedExecutor,
                           bool usesSharedPrivilegedRuntime, Sleeper sleeper);

    LowPowerModeSnapshot snapshot() const;
    LowPowerModeTransition setEnabled(bool enabled) const;

    // Polls every 0.1 seconds until the state reads back as expected, the status is unavailable or the
    // time limit has passed; returns the last reading.
    LowPowerModeSnapshot waitForExpectedState(bool expectedEnabled, double timeoutSeconds) const;

    // The tool's standard output (untrimmed) for the arguments; LowPowerModeControllerError with its
    // error output when it exits non-zero, ProcessLaunchError when it cannot start.
    static std::string runPMSet(const std::vector<std::string>& arguments);
    static std::string runPMSet(const std::string& pmsetPath, const std::vector<std::string>& arguments);
    // `-g`, then `-g batt`; a failure of the first skips the second.
    static StatusText readSystemStatus(const std::string& pmsetPath);

    // "<pmset> -c|-b|-u lowpowermode 1|0" for an available source.
    static std::string privilegedCommand(bool enabled, LowPowerModePowerSource powerSource);

  private:
    StatusReader statusReader_;
    PrivilegedExecutor privilegedExecutor_;
    bool usesSharedPrivilegedRuntime_;
    Sleeper sleeper_;
};

}  // namespace velto
