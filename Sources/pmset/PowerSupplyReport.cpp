/*
 * Reads the kernel's power-supply directory under a given sysfs root to decide which source the
 * machine draws from and to describe the first usable system battery, then renders that as a short
 * text report. readPowerSupplies lists the supply directories in sorted order, reads each one's
 * attribute files through the helpers below, and folds them into one PowerSupplyReading.
 * batteryReport only formats that reading. A missing or unparsable attribute counts as absent
 * rather than as an error, so a sparse or empty directory still yields a reading, which then
 * defaults to AC power.
 */
#include "PowerSupplyReport.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::pmset {
namespace {

// Yields nullopt when the attribute file cannot be read, otherwise its text trimmed, so the
// trailing newline of a sysfs value does not spoil the comparisons that follow.
std::optional<std::string> attribute(const std::string& supply, const char* name) {
    auto value = fs::readSmallFile(platform::joinPath(supply, name));
    if (!value) {
        return std::nullopt;
    }
    return text::trimmed(*value);
}

// Accepts only text that stod consumes completely and that is finite: "85" gives 85.0, while "85%"
// stops after two of three characters and "inf" is not finite, so both give nullopt. Non-numeric
// or out-of-range text makes stod throw, which also ends in nullopt.
std::optional<double> number(const std::string& supply, const char* name) {
    const auto value = attribute(supply, name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    try {
        size_t used = 0;
        const double result = std::stod(*value, &used);
        return used == value->size() && std::isfinite(result) ? std::optional<double>(result) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Charge fraction: energy, else charge, else the capacity percentage.
std::optional<double> chargeFraction(const std::string& supply) {
    // The energy pair is tried before the charge pair. A pair is used only when both values parse
    // and the full value is positive, so a zero full value falls through to the next source
    // instead of dividing by zero. Example: energy_now 42000000 and energy_full 50000000 give
    // 0.84.
    for (const auto& [now, full] :
         {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
        const auto n = number(supply, now);
        const auto f = number(supply, full);
        if (n && f && *f > 0) {
            return *n / *f;
        }
    }
    // capacity is a percentage, so 85 becomes 0.85. Nothing is clamped here; the caller clamps.
    if (const auto capacity = number(supply, "capacity")) {
        return *capacity / 100.0;
    }
    return std::nullopt;
}

// An unreadable status arrives as an empty string, so it is reported as discharging, like any
// other unknown value.
std::string chargingState(const std::string& status) {
    if (status == "Charging") {
        return "charging";
    }
    if (status == "Full") {
        return "charged";
    }
    if (status == "Not charging") {
        return "AC attached; not charging";
    }
    return "discharging";
}

}  // namespace

// The error_code form of directory_iterator does not throw when the directory is missing; the loop
// then sees no entries and the reading falls back to AC with no battery.
PowerSupplyReading readPowerSupplies(const std::string& sysfsRoot) {
    const std::string directory = platform::joinPath(sysfsRoot, "class/power_supply");
    std::vector<std::string> supplies;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        supplies.push_back(entry.path().string());
    }
    // Directory order is unspecified, so sorting is what makes the chosen battery stable across
    // runs, e.g. BAT0 before BAT1.
    std::sort(supplies.begin(), supplies.end());

    bool acOnline = false;
    bool upsOnline = false;
    PowerSupplyReading reading;
    for (const auto& supply : supplies) {
        // A missing type matches no branch, and a missing online attribute counts as offline.
        const auto type = attribute(supply, "type").value_or("");
        const bool online = attribute(supply, "online").value_or("0") == "1";
        if (type == "Mains" || type == "USB" || type == "Wireless") {
            acOnline = acOnline || online;
        } else if (type == "UPS") {
            upsOnline = upsOnline || online;
        } else if (type == "Battery" && !reading.battery &&
                   attribute(supply, "scope").value_or("") != "Device") {
            // Batteries whose scope reads Device are skipped, and so is one with no usable charge
            // data, so a later battery in sorted order can still be chosen.
            const auto fraction = chargeFraction(supply);
            if (!fraction) {
                continue;
            }
            // Clamping first keeps the percentage within 0 to 100: a fraction of 1.03 reports 100,
            // and 0.846 rounds to 85.
            const auto percent = static_cast<int>(std::lround(std::clamp(*fraction, 0.0, 1.0) * 100.0));
            reading.battery = BatteryReading{std::filesystem::path(supply).filename().string(), percent,
                                             chargingState(attribute(supply, "status").value_or(""))};
        }
    }
    // A battery found while a mains or UPS supply is online still gets its line in the report;
    // only the source differs.
    if (acOnline) {
        reading.source = LowPowerModePowerSource::acPower;
    } else if (upsOnline) {
        reading.source = LowPowerModePowerSource::ups;
    } else if (reading.battery) {
        reading.source = LowPowerModePowerSource::battery;
    } else {
        reading.source = LowPowerModePowerSource::acPower;
    }
    return reading;
}

// Any source other than battery or UPS prints as AC Power. The "-InternalBattery-0" label is fixed
// text; the battery's directory name appears only in the id field.
std::string batteryReport(const PowerSupplyReading& reading) {
    std::string report = "Now drawing from '";
    switch (reading.source) {
        case LowPowerModePowerSource::battery:
            report += "Battery Power";
            break;
        case LowPowerModePowerSource::ups:
            report += "UPS Power";
            break;
        default:
            report += "AC Power";
            break;
    }
    report += "'\n";
    if (reading.battery) {
        report += " -InternalBattery-0 (id=" + reading.battery->name + ")\t" +
                  std::to_string(reading.battery->percent) + "%; " + reading.battery->state +
                  "; present: true\n";
    }
    return report;
}

}  // namespace velto::pmset
