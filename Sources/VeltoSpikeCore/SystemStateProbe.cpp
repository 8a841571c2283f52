/*
 * Gathers a point-in-time picture of the machine's power and hardware state and converts it to and
 * from JSON. ProcessInfo::shared builds one ProcessInfo per process from lambdas that query the
 * platform layer and sysconf. SystemStateProbe::snapshot reads each value through a given
 * ProcessInfo and turns the raw thermal number into a ThermalStateLabel. The snapshot's toJson and
 * fromJson use the same six keys, so a written snapshot can be read back.
 */
#include "VeltoSpikeCore/SystemStateProbe.hpp"

#include <unistd.h>

#include "VeltoSpikeCore/Linux/SystemFacts.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace velto {

Json SystemStateSnapshot::toJson() const {
    Json j = Json::object();
    j["lowPowerModeEnabled"] = lowPowerModeEnabled;
    j["thermalState"] = json::from(thermalState);
    j["operatingSystemVersion"] = operatingSystemVersion;
    j["processorCount"] = processorCount;
    j["activeProcessorCount"] = activeProcessorCount;
    j["physicalMemoryBytes"] = physicalMemoryBytes;
    return j;
}

SystemStateSnapshot SystemStateSnapshot::fromJson(const Json& j) {
    json::object(j, "SystemStateSnapshot");
    return {json::required<bool>(j, "lowPowerModeEnabled"),
            json::required<ThermalStateLabel>(j, "thermalState"),
            json::required<std::string>(j, "operatingSystemVersion"),
            json::required<std::int64_t>(j, "processorCount"),
            json::required<std::int64_t>(j, "activeProcessorCount"),
            json::required<std::uint64_t>(j, "physicalMemoryBytes")};
}

const ProcessInfo& ProcessInfo::shared() {
    // A function-local static is built once, on the first call, even when several threads call at
    // the same moment; every later call returns that same object.
    static const ProcessInfo instance{
        [] { return platform::lowPowerModeEnabled(platform::sysfsRoot()); },
        [] { return platform::thermalState(platform::sysfsRoot()); },
        [] { return platform::operatingSystemVersionString(); },
        [] { return static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_CONF)); },
        [] { return static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN)); },
        [] {
            // Either call can fail with -1, and a non-positive count yields 0 rather than a
            // wrapped product; for example, 4,000,000 pages of 4096 bytes give 16,384,000,000.
            const long pages = ::sysconf(_SC_PHYS_PAGES);
            const long pageSize = ::sysconf(_SC_PAGE_SIZE);
            return pages > 0 && pageSize > 0
                       ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                       : std::uint64_t{0};
        },
    };
    return instance;
}

ThermalStateLabel SystemStateProbe::thermalStateLabel(std::int64_t platformState) {
    // Only 0 through 3 have labels; any other value, such as -1 or 4, reads as unknown instead of
    // failing.
    switch (platformState) {
        case 0:
            return ThermalStateLabel::nominal;
        case 1:
            return ThermalStateLabel::fair;
        case 2:
            return ThermalStateLabel::serious;
        case 3:
            return ThermalStateLabel::critical;
        default:
            return ThermalStateLabel::unknown;
    }
}

SystemStateSnapshot SystemStateProbe::snapshot(const ProcessInfo& processInfo) {
    return {processInfo.isLowPowerModeEnabled(),        thermalStateLabel(processInfo.thermalState()),
            processInfo.operatingSystemVersionString(), processInfo.processorCount(),
            processInfo.activeProcessorCount(),         processInfo.physicalMemory()};
}

}  // namespace velto
