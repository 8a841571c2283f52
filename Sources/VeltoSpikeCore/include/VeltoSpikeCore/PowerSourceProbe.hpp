#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoSpikeCore/Json.hpp"

namespace velto {

// The kind of source that powers the machine.
enum class PowerSourceKind { acPower, battery, ups, unknown };
constexpr std::array<std::pair<PowerSourceKind, std::string_view>, 4> rawValueTable(PowerSourceKind) {
    return {{{PowerSourceKind::acPower, "acPower"},
             {PowerSourceKind::battery, "battery"},
             {PowerSourceKind::ups, "ups"},
             {PowerSourceKind::unknown, "unknown"}}};
}

// What powers the machine right now and how full its internal battery is.
struct PowerSourceSnapshot {
    bool isAvailable = false;
    PowerSourceKind kind = PowerSourceKind::unknown;
    std::optional<std::int64_t> batteryLevelPercent;
    std::optional<bool> isCharging;
    std::string detail;

    // Nothing could be read.
    static const PowerSourceSnapshot unavailable;

    bool operator==(const PowerSourceSnapshot&) const = default;
    Json toJson() const;
    static PowerSourceSnapshot fromJson(const Json& json);
};

// Pure rules that turn the platform's four readings into a snapshot.
namespace PowerSourceSnapshotBuilder {

PowerSourceSnapshot build(const std::optional<std::string>& providingSource,
                          std::optional<std::int64_t> currentCapacity,
                          std::optional<std::int64_t> maximumCapacity, std::optional<bool> isCharging);

// Case-insensitive needles tested in order: "Battery", "AC Power", "UPS".
PowerSourceKind sourceKind(const std::optional<std::string>& providingSource);

// current / maximum x 100, rounded half away from zero, clamped to 0...100; absent when either is
// absent or the maximum is below 1.
std::optional<std::int64_t> batteryPercentage(std::optional<std::int64_t> currentCapacity,
                                              std::optional<std::int64_t> maximumCapacity);

}  // namespace PowerSourceSnapshotBuilder

// One power source as the platform describes it. Each entry is absent when it is missing or of
// another type.
struct PowerSourceDescription {
    std::optional<std::string> type;  // "InternalBattery" for the machine's own battery
    std::optional<std::int64_t> currentCapacity;
    std::optional<std::int64_t> maxCapacity;
    std::optional<bool> isCharging;

    bool operator==(const PowerSourceDescription&) const = default;
};

// The platform's power-source information: the providing source type ("AC Power", "Battery Power",
// "UPS Power") and the list of sources, absent when the platform gives no list.
struct PowerSourcesInfo {
    std::optional<std::string> providingSourceType;
    std::optional<std::vector<PowerSourceDescription>> sources;

    bool operator==(const PowerSourcesInfo&) const = default;
};

namespace PowerSourceProbe {

inline constexpr std::string_view internalBatteryType = "InternalBattery";

// The machine's power source now (sysfs under platform::sysfsRoot()); never fails.
PowerSourceSnapshot snapshot();

// The probe's rules over one reading of the platform's information; absent information gives
// `unavailable`, and the first "InternalBattery" description of the list supplies the battery.
PowerSourceSnapshot snapshot(const std::optional<PowerSourcesInfo>& info);

}  // namespace PowerSourceProbe

}  // namespace velto
