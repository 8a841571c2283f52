#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VeltoSpikeCore/ChangeSubscription.hpp"

// Low Power Mode, thermal state and machine facts of a Linux system.
namespace velto::platform {

// The thermal state as the platform integer (0 nominal, 1 fair, 2 serious, 3 critical, -1 unknown)
// from the zones under <sysfsRoot>/class/thermal: a zone at or above a passive trip point is fair,
// a hot one serious, a critical one critical; the hottest zone counts. Trip points at or below 0 are
// placeholders and ignored. No zone at all: nominal. Zones present but none readable: unknown.
std::int64_t thermalState(const std::string& sysfsRoot);

// The ACPI platform profile (firmware/acpi/platform_profile, or any class/platform-profile/*/profile)
// reads "low-power".
bool platformProfileIsLowPower(const std::string& sysfsRoot);

// power-profiles-daemon's ActiveProfile over the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured);
// absent when the bus or the daemon cannot be reached within a second. The daemon is never started
// for this.
std::optional<std::string> powerProfilesActiveProfile();

// Low Power Mode is on: the platform profile is low-power, or the daemon's profile is power-saver.
bool lowPowerModeEnabled(const std::string& sysfsRoot);

// The distribution's PRETTY_NAME from os-release (or NAME and VERSION) and the kernel from uname,
// as one human-readable line.
std::string operatingSystemVersionString(const std::string& osReleasePath = "/etc/os-release");

struct ProcessInfoMonitorOptions {
    std::string sysfsRoot;
    // How often the thermal zones are read again when nothing else announces a change.
    std::chrono::milliseconds thermalInterval = std::chrono::seconds(30);
    std::function<bool()> lowPowerModeReader;     // default: lowPowerModeEnabled(sysfsRoot)
    std::function<std::int64_t()> thermalReader;  // default: thermalState(sysfsRoot)
};

// Announces Low Power Mode and thermal state changes on a thread of its own. Low Power Mode is read
// again when power-profiles-daemon signals PropertiesChanged or its bus name changes owner, and when
// the kernel notifies a change of the platform profile attribute; `lowPowerModeChanged` runs when
// the reading differs from the last. The thermal zones are read again at the slow interval, and
// `thermalStateChanged` runs when the state differs from the last. A system bus that is missing at
// the start is looked for again at each interval. Null when the thread cannot be started.
std::unique_ptr<ChangeSubscription> startProcessInfoMonitor(std::function<void()> lowPowerModeChanged,
                                                            std::function<void()> thermalStateChanged,
                                                            ProcessInfoMonitorOptions options);

}  // namespace velto::platform
