/*
 * Holds what the probes read at one moment and the decision drawn from it.
 * SystemSafetyPolicy::evaluate turns a snapshot and a battery floor into a SystemSafetyDecision: a
 * severity, the conditions found, a refresh interval in seconds, three release flags and a detail
 * text. Each enum has a rawValueTable overload that pairs every case with its text name, in
 * declaration order. The snapshot and the decision both convert to and from Json.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoSpikeCore/Date.hpp"
#include "VeltoSpikeCore/Json.hpp"
#include "VeltoSpikeCore/NetworkProbe.hpp"
#include "VeltoSpikeCore/PowerSourceProbe.hpp"
#include "VeltoSpikeCore/SystemStateProbe.hpp"

namespace velto {

// What the probes read at one moment.
struct SystemSafetySnapshot {
    SystemStateSnapshot systemState;
    PowerSourceSnapshot powerSource;
    // Unlike the other probe results this one is optional, so a snapshot can carry no network path
    // at all.
    std::optional<NetworkPathSnapshot> networkPath;
    Date observedAt;

    // The defaulted equality also compares observedAt, so two snapshots with equal readings taken
    // at different moments are unequal.
    bool operator==(const SystemSafetySnapshot&) const = default;
    Json toJson() const;
    static SystemSafetySnapshot fromJson(const Json& json);
};

enum class SystemSafetyCondition {
    lowPowerMode,
    thermalFair,
    thermalSerious,
    thermalCritical,
    thermalUnknown,
    batteryAtOrBelowFloor,
    batteryLevelUnknown,
    powerSourceUnknown,
    networkUnknown,
    networkUnavailable,
    networkConstrained,
    networkExpensive,
};
// The parameter is unnamed and only picks this overload by type; the function returns all 12
// conditions, each paired with its text name.
constexpr std::array<std::pair<SystemSafetyCondition, std::string_view>, 12> rawValueTable(
    SystemSafetyCondition) {
    return {{{SystemSafetyCondition::lowPowerMode, "lowPowerMode"},
             {SystemSafetyCondition::thermalFair, "thermalFair"},
             {SystemSafetyCondition::thermalSerious, "thermalSerious"},
             {SystemSafetyCondition::thermalCritical, "thermalCritical"},
             {SystemSafetyCondition::thermalUnknown, "thermalUnknown"},
             {SystemSafetyCondition::batteryAtOrBelowFloor, "batteryAtOrBelowFloor"},
             {SystemSafetyCondition::batteryLevelUnknown, "batteryLevelUnknown"},
             {SystemSafetyCondition::powerSourceUnknown, "powerSourceUnknown"},
             {SystemSafetyCondition::networkUnknown, "networkUnknown"},
             {SystemSafetyCondition::networkUnavailable, "networkUnavailable"},
             {SystemSafetyCondition::networkConstrained, "networkConstrained"},
             {SystemSafetyCondition::networkExpensive, "networkExpensive"}}};
}
// Every condition in declaration order.
std::vector<SystemSafetyCondition> allSystemSafetyConditions();

// Lowest to highest; the policy uses this order, the type has no ordering of its own.
enum class SystemSafetySeverity { normal, efficient, degraded, critical };
// Lists the four severities from lowest to highest, the same order the policy ranks them in.
constexpr std::array<std::pair<SystemSafetySeverity, std::string_view>, 4> rawValueTable(
    SystemSafetySeverity) {
    return {{{SystemSafetySeverity::normal, "normal"},
             {SystemSafetySeverity::efficient, "efficient"},
             {SystemSafetySeverity::degraded, "degraded"},
             {SystemSafetySeverity::critical, "critical"}}};
}

// SystemSafetyTransition::didChange compares decisions with the defaulted equality below. A
// decision that differs only in its detail text, or only in its refresh interval, therefore counts
// as a change.
struct SystemSafetyDecision {
    SystemSafetySeverity severity = SystemSafetySeverity::normal;
    std::vector<SystemSafetyCondition> conditions;  // ascending by raw value
    double refreshInterval = 0;                     // seconds
    bool shouldReleaseDisplayLease = false;
    bool shouldReleaseSystemLease = false;
    bool shouldEndClamshellProtection = false;
    std::string detail;

    // Compares every field, including the order of conditions, so two decisions with equal sets
    // listed in a different order are unequal.
    bool operator==(const SystemSafetyDecision&) const = default;
    Json toJson() const;
    static SystemSafetyDecision fromJson(const Json& json);
};

namespace SystemSafetyPolicy {

// The decision for one snapshot and the user's battery floor (clamped to 1...100); never fails.
SystemSafetyDecision evaluate(const SystemSafetySnapshot& snapshot, std::int64_t batteryFloorPercent);

}  // namespace SystemSafetyPolicy

}  // namespace velto
