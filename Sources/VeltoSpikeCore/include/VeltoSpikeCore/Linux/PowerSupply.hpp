#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VeltoSpikeCore/ChangeSubscription.hpp"
#include "VeltoSpikeCore/PowerSourceProbe.hpp"

// Power sources from the kernel's power_supply class.
namespace velto::platform {

// Reads <sysfsRoot>/class/power_supply. Supplies are visited in name order.
// - Providing source: "AC Power" when a Mains, USB or Wireless supply is online; else "UPS Power"
//   when a UPS supply (not of Device scope) is present; else "Battery Power" when the machine has a
//   battery of its own; else "AC Power" (a machine without any battery runs on its mains).
// - The list: one "InternalBattery" description per Battery supply whose scope is not Device
//   (energy_now/energy_full, else charge_now/charge_full, else capacity/100; charging from status),
//   one "UPS" description per UPS supply. Peripheral batteries (scope Device) are left out.
// Absent when the power_supply directory exists but cannot be read. A missing directory (a kernel
// without power-supply support) reads as a machine on mains without any supply.
std::optional<PowerSourcesInfo> readPowerSources(const std::string& sysfsRoot);

// Calls `changed` on a thread of its own whenever the kernel or udev announces an event of the
// power_supply subsystem (udev's processed events when udevd runs, the kernel's own otherwise).
// Null when no udev monitor can be created.
std::unique_ptr<ChangeSubscription> startPowerSupplyMonitor(std::function<void()> changed);

}  // namespace velto::platform
