#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "VeltoSpikeCore/Json.hpp"

namespace velto {

enum class ThermalStateLabel { nominal, fair, serious, critical, unknown };
constexpr std::array<std::pair<ThermalStateLabel, std::string_view>, 5> rawValueTable(ThermalStateLabel) {
    return {{{ThermalStateLabel::nominal, "nominal"},
             {ThermalStateLabel::fair, "fair"},
             {ThermalStateLabel::serious, "serious"},
             {ThermalStateLabel::critical, "critical"},
             {ThermalStateLabel::unknown, "unknown"}}};
}

// Low Power Mode, thermal state and machine facts at one moment.
struct SystemStateSnapshot {
    bool lowPowerModeEnabled = false;
    ThermalStateLabel thermalState = ThermalStateLabel::unknown;
    std::string operatingSystemVersion;
    std::int64_t processorCount = 0;
    std::int64_t activeProcessorCount = 0;
    std::uint64_t physicalMemoryBytes = 0;

    bool operator==(const SystemStateSnapshot&) const = default;
    Json toJson() const;
    static SystemStateSnapshot fromJson(const Json& json);
};

// The process-information facts of the machine, as the platform reports them. The thermal state is
// the platform's integer: 0 nominal, 1 fair, 2 serious, 3 critical, anything else not known.
struct ProcessInfo {
    std::function<bool()> isLowPowerModeEnabled;
    std::function<std::int64_t()> thermalState;
    std::function<std::string()> operatingSystemVersionString;
    std::function<std::int64_t()> processorCount;
    std::function<std::int64_t()> activeProcessorCount;
    std::function<std::uint64_t()> physicalMemory;

    // The machine's own facts (power-profiles-daemon or the ACPI platform profile, the thermal zones
    // under platform::sysfsRoot(), /etc/os-release with uname, sysconf).
    static const ProcessInfo& shared();
};

namespace SystemStateProbe {

SystemStateSnapshot snapshot(const ProcessInfo& processInfo);

// The platform's thermal integer as a label; values outside 0...3 are `unknown`.
ThermalStateLabel thermalStateLabel(std::int64_t platformState);

}  // namespace SystemStateProbe

}  // namespace velto
