/*
 * Builds the power source status line from power-supply data read under the sysfs root. snapshot()
 * reads the info, takes the first source whose type is the internal battery, and hands that
 * battery's capacities and charging flag to the builder. The builder derives the kind from the
 * providing source's name, a percentage from the capacities, and a detail text that joins the two.
 * When nothing could be read at all, the fixed unavailable snapshot is returned instead.
 */
#include "VeltoSpikeCore/PowerSourceProbe.hpp"

#include <cmath>

#include "VeltoSpikeCore/Linux/PowerSupply.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto {

namespace {

// User-facing texts of the power source line.
constexpr std::string_view unavailableDetail = "无法读取电源与电池状态";
// Joins the source label and the battery level, giving text such as "电池供电 · 电池 86%".
constexpr std::string_view batterySeparator = " · 电池 ";

// Maps each kind to its label. unknown, and any value outside the enum, fall through to the
// unknown text.
std::string_view label(PowerSourceKind kind) {
    switch (kind) {
        case PowerSourceKind::acPower:
            return "接通电源";
        case PowerSourceKind::battery:
            return "电池供电";
        case PowerSourceKind::ups:
            return "UPS 供电";
        case PowerSourceKind::unknown:
            break;
    }
    return "电源来源未知";
}

}  // namespace

// A shared constant with isAvailable false, kind unknown, no battery level and no charging flag.
const PowerSourceSnapshot PowerSourceSnapshot::unavailable{false, PowerSourceKind::unknown, std::nullopt,
                                                           std::nullopt, std::string(unavailableDetail)};

Json PowerSourceSnapshot::toJson() const {
    Json j = Json::object();
    j["isAvailable"] = isAvailable;
    j["kind"] = json::from(kind);
    json::putOptional(j, "batteryLevelPercent", batteryLevelPercent);
    json::putOptional(j, "isCharging", isCharging);
    j["detail"] = detail;
    return j;
}

PowerSourceSnapshot PowerSourceSnapshot::fromJson(const Json& j) {
    json::object(j, "PowerSourceSnapshot");
    return {json::required<bool>(j, "isAvailable"), json::required<PowerSourceKind>(j, "kind"),
            json::optional<std::int64_t>(j, "batteryLevelPercent"), json::optional<bool>(j, "isCharging"),
            json::required<std::string>(j, "detail")};
}

// Matching ignores case and the order decides ties: a name containing both "Battery" and "UPS"
// counts as battery. "AC Power" must appear whole. A missing name is unknown.
PowerSourceKind PowerSourceSnapshotBuilder::sourceKind(const std::optional<std::string>& providingSource) {
    if (!providingSource) {
        return PowerSourceKind::unknown;
    }
    if (text::containsIgnoringCase(*providingSource, "Battery")) {
        return PowerSourceKind::battery;
    }
    if (text::containsIgnoringCase(*providingSource, "AC Power")) {
        return PowerSourceKind::acPower;
    }
    if (text::containsIgnoringCase(*providingSource, "UPS")) {
        return PowerSourceKind::ups;
    }
    return PowerSourceKind::unknown;
}

std::optional<std::int64_t> PowerSourceSnapshotBuilder::batteryPercentage(
    std::optional<std::int64_t> currentCapacity, std::optional<std::int64_t> maximumCapacity) {
    // A maximum below 1 would divide by zero or give a meaningless ratio, so no level is reported.
    if (!currentCapacity || !maximumCapacity || *maximumCapacity < 1) {
        return std::nullopt;
    }
    // For example, 4321 of 5000 gives 86.42, which rounds to 86. 4975 of 5000 gives 99.5, which
    // rounds to 100.
    const double ratio =
        static_cast<double>(*currentCapacity) / static_cast<double>(*maximumCapacity) * 100.0;
    // Clamp before converting, so that a ratio far beyond 100 never overflows the integer.
    const double rounded = std::round(ratio);  // halves away from zero
    // Zero and negative results, for example from a negative current capacity, both become 0.
    if (!(rounded > 0.0)) {
        return 0;
    }
    if (rounded >= 100.0) {
        return 100;
    }
    return static_cast<std::int64_t>(rounded);
}

PowerSourceSnapshot PowerSourceSnapshotBuilder::build(const std::optional<std::string>& providingSource,
                                                      std::optional<std::int64_t> currentCapacity,
                                                      std::optional<std::int64_t> maximumCapacity,
                                                      std::optional<bool> isCharging) {
    PowerSourceSnapshot snapshot;
    snapshot.kind = sourceKind(providingSource);
    snapshot.batteryLevelPercent = batteryPercentage(currentCapacity, maximumCapacity);
    // Availability depends on the kind alone: a readable battery level with an unknown source
    // still counts as unavailable.
    snapshot.isAvailable = snapshot.kind != PowerSourceKind::unknown;
    snapshot.isCharging = isCharging;
    snapshot.detail = std::string(label(snapshot.kind));
    // For example, a battery source at 86 gives "电池供电 · 电池 86%". With no level, the label stands
    // alone.
    if (snapshot.batteryLevelPercent) {
        snapshot.detail += batterySeparator;
        snapshot.detail += std::to_string(*snapshot.batteryLevelPercent);
        snapshot.detail += "%";
    }
    return snapshot;
}

PowerSourceSnapshot PowerSourceProbe::snapshot(const std::optional<PowerSourcesInfo>& info) {
    if (!info) {
        return PowerSourceSnapshot::unavailable;
    }
    // Without a source list, only the kind is known: there is no level and no charging state.
    if (!info->sources) {
        return PowerSourceSnapshotBuilder::build(info->providingSourceType, std::nullopt, std::nullopt,
                                                 std::nullopt);
    }
    for (const auto& description : *info->sources) {
        // Only the first internal battery counts; sources of any other type are skipped.
        if (description.type && *description.type == internalBatteryType) {
            return PowerSourceSnapshotBuilder::build(info->providingSourceType, description.currentCapacity,
                                                     description.maxCapacity, description.isCharging);
        }
    }
    // No internal battery among the sources is treated the same as having no list.
    return PowerSourceSnapshotBuilder::build(info->providingSourceType, std::nullopt, std::nullopt,
                                             std::nullopt);
}

PowerSourceSnapshot PowerSourceProbe::snapshot() {
    return snapshot(platform::readPowerSources(platform::sysfsRoot()));
}

}  // namespace velto
