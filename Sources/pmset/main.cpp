// pmset: the power-settings tool. Reads the settings and the battery report for anyone; changes the
// sleep-disabled setting and Low Power Mode per power source as root only.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "PowerSettingsState.hpp"
#include "PowerSupplyReport.hpp"
#include "SystemPowerControls.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace {

using namespace velto;
using namespace velto::pmset;

// 64 is the EX_USAGE value of sysexits.h.
enum ExitStatus : int { success = 0, failure = 1, usageError = 64 };

constexpr const char* usage =
    "usage: pmset -g                          show the settings\n"
    "       pmset -g batt                     show the power source and the battery\n"
    "       pmset -a disablesleep 0|1         allow or prevent system sleep (root)\n"
    "       pmset -a|-c|-b|-u lowpowermode 0|1  Low Power Mode for all, AC, battery or UPS power (root)\n"
    "       pmset displaysleepnow             turn the displays off now\n";

// Any argument list that matches no form ends here, with the whole usage text on standard error.
int usageFailure() {
    std::cerr << usage;
    return usageError;
}

const char* settingValue(bool value) {
    return value ? "1" : "0";
}

// Unlike change, a read failure here is reported and not replaced by defaults. The lowpowermode
// line shows only the setting for the source in use now: on battery, for example, it prints
// lowPowerModeOnBattery.
int showSettings() {
    PowerSettings settings;
    try {
        settings = readSettings(statePath());
    } catch (const std::exception& error) {
        std::cerr << "pmset: cannot read the settings: " << error.what() << "\n";
        return failure;
    }
    const auto source = readPowerSupplies(platform::sysfsRoot()).source;
    std::cout << "System-wide power settings:\n"
              << " SleepDisabled\t\t" << settingValue(settings.sleepDisabled) << "\n"
              << "Currently in use:\n"
              << " lowpowermode         " << settingValue(settings.lowPowerMode(source)) << "\n";
    return success;
}

// Always succeeds: an unreadable sysfs gives an AC reading with no battery line.
int showBattery() {
    std::cout << batteryReport(readPowerSupplies(platform::sysfsRoot()));
    return success;
}

// Runs one locked read-modify-write of the settings. `apply` changes the settings and makes the
// matching system changes; it returns a failure text to refuse the change.
template <typename Apply>
int change(Apply apply) {
    // The root check comes before statePath and the lock, so a non-root caller never creates the
    // lock file.
    if (::geteuid() != 0) {
        std::cerr << "pmset: changing power settings requires root privileges.\n";
        return failure;
    }
    try {
        const std::string path = statePath();
        // The lock spans the read, the change and the write, and its destructor releases it when
        // the try block ends, including when an exception is thrown.
        const SettingsLock lock(path);
        PowerSettings settings;
        try {
            settings = readSettings(path);
        } catch (const std::exception&) {
            // Every field falls back to its default, so a sleepDisabled of 1 in a damaged file is
            // written back as 0 by a lowpowermode change.
            settings = {};  // a damaged file is replaced by a whole new one
        }
        // A refusal returns before writeSettings, so the file keeps its previous content.
        if (const auto refusal = apply(settings)) {
            std::cerr << "pmset: " << *refusal << "\n";
            return failure;
        }
        writeSettings(path, settings);
        return success;
    } catch (const std::exception& error) {
        std::cerr << "pmset: cannot change the settings: " << error.what() << "\n";
        return failure;
    }
}

// On a non-systemd host only the setting changes; no system change is made.
int setSleepDisabled(bool disabled) {
    return change([disabled](PowerSettings& settings) -> std::optional<std::string> {
        // The sleep targets are masked before the setting reads back as disabled, and unmasked
        // before it reads back as enabled, so that the setting never claims more than is true.
        if (isSystemdHost()) {
            // When systemctl fails, the setting keeps its old value and the command fails.
            if (auto problem = maskSleepTargets(disabled)) {
                return "cannot " + std::string(disabled ? "mask" : "unmask") +
                       " the sleep targets: " + *problem;
            }
        }
        settings.sleepDisabled = disabled;
        return std::nullopt;
    });
}

// main passes only -a, -c, -b or -u, so every flag that is not -a, -c or -b means UPS here.
int setLowPowerMode(const std::string& flag, bool enabled) {
    std::vector<LowPowerModePowerSource> sources;
    if (flag == "-a") {
        sources = {LowPowerModePowerSource::acPower, LowPowerModePowerSource::battery,
                   LowPowerModePowerSource::ups};
    } else if (flag == "-c") {
        sources = {LowPowerModePowerSource::acPower};
    } else if (flag == "-b") {
        sources = {LowPowerModePowerSource::battery};
    } else {
        sources = {LowPowerModePowerSource::ups};
    }
    const int status = change([&](PowerSettings& settings) -> std::optional<std::string> {
        for (const auto source : sources) {
            settings.setLowPowerMode(source, enabled);
        }
        return std::nullopt;
    });
    // The profile is applied after the lock is released, and only when a changed source is the one
    // in use now: "-b lowpowermode 1" while on AC changes just the file. The sources are distinct,
    // so the profile is applied at most once.
    if (status == success) {
        const auto inUse = readPowerSupplies(platform::sysfsRoot()).source;
        for (const auto source : sources) {
            if (source == inUse) {
                applyPowerProfile(enabled);
            }
        }
    }
    return status;
}

int sleepDisplays() {
    if (const auto problem = putDisplaysToSleep()) {
        std::cerr << "pmset: " << *problem << "\n";
        return failure;
    }
    return success;
}

// Only the exact text "1" or "0" counts; "true" or "01" becomes a usage error.
std::optional<bool> switchValue(const std::string& text) {
    if (text == "1") {
        return true;
    }
    if (text == "0") {
        return false;
    }
    return std::nullopt;
}

}  // namespace

// Each form must match the whole argument list exactly, so an extra or reordered word falls
// through to the usage text. "-g ps" is another spelling of "-g batt".
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments == std::vector<std::string>{"-g"}) {
        return showSettings();
    }
    if (arguments == std::vector<std::string>{"-g", "batt"} ||
        arguments == std::vector<std::string>{"-g", "ps"}) {
        return showBattery();
    }
    if (arguments == std::vector<std::string>{"displaysleepnow"}) {
        return sleepDisplays();
    }
    // disablesleep is accepted only with -a; "-c disablesleep 1" is a usage error.
    if (arguments.size() == 3) {
        const auto& flag = arguments[0];
        const auto value = switchValue(arguments[2]);
        if (value && flag == "-a" && arguments[1] == "disablesleep") {
            return setSleepDisabled(*value);
        }
        if (value && (flag == "-a" || flag == "-c" || flag == "-b" || flag == "-u") &&
            arguments[1] == "lowpowermode") {
            return setLowPowerMode(flag, *value);
        }
    }
    return usageFailure();
}
