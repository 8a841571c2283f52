#pragma once

#include <optional>
#include <string>

#include "VeltoSpikeCore/LowPowerModeStatus.hpp"

namespace velto::pmset {

// The internal battery as sysfs reports it.
struct BatteryReading {
    std::string name;   // the supply's directory name, e.g. BAT0
    int percent = 0;    // 0 to 100
    std::string state;  // "charging", "discharging", "charged", "AC attached; not charging"
};

struct PowerSupplyReading {
    LowPowerModePowerSource source = LowPowerModePowerSource::acPower;
    std::optional<BatteryReading> battery;
};

// Reads <sysfs root>/class/power_supply. The providing source is AC when a mains, USB or wireless
// supply is online, else UPS when a UPS supply is online, else Battery when there is an internal
// battery; a machine without any of them draws from AC.
PowerSupplyReading readPowerSupplies(const std::string& sysfsRoot);

// "Now drawing from 'Battery Power'" and, with a battery, its line with the charge:
// " -InternalBattery-0 (id=BAT0)\t85%; discharging; present: true"
std::string batteryReport(const PowerSupplyReading& reading);

}  // namespace velto::pmset
