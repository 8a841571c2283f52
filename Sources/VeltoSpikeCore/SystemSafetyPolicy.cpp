/*
 * Turns a snapshot of system conditions into a decision, and converts both to and from JSON.
 * evaluate first collects the conditions present in the snapshot into a set. It then walks a fixed
 * decision table in row order: the highest matching severity wins, the release and end flags are
 * or-ed across matching rows, and the first matching row supplies the detail text. The severity
 * then sets the refresh interval, and the conditions are listed by raw value.
 */
#include "VeltoSpikeCore/SystemSafetyPolicy.hpp"

#include <algorithm>
#include <set>

namespace velto {

Json SystemSafetySnapshot::toJson() const {
    Json j = Json::object();
    j["systemState"] = systemState.toJson();
    j["powerSource"] = powerSource.toJson();
    json::putOptional(j, "networkPath", networkPath);
    j["observedAt"] = json::from(observedAt);
    return j;
}

SystemSafetySnapshot SystemSafetySnapshot::fromJson(const Json& j) {
    json::object(j, "SystemSafetySnapshot");
    return {json::required<SystemStateSnapshot>(j, "systemState"),
            json::required<PowerSourceSnapshot>(j, "powerSource"),
            json::optional<NetworkPathSnapshot>(j, "networkPath"), json::required<Date>(j, "observedAt")};
}

Json SystemSafetyDecision::toJson() const {
    Json j = Json::object();
    j["severity"] = json::from(severity);
    j["conditions"] = json::from(conditions);
    j["refreshInterval"] = refreshInterval;
    j["shouldReleaseDisplayLease"] = shouldReleaseDisplayLease;
    j["shouldReleaseSystemLease"] = shouldReleaseSystemLease;
    j["shouldEndClamshellProtection"] = shouldEndClamshellProtection;
    j["detail"] = detail;
    return j;
}

SystemSafetyDecision SystemSafetyDecision::fromJson(const Json& j) {
    json::object(j, "SystemSafetyDecision");
    return {json::required<SystemSafetySeverity>(j, "severity"),
            json::required<std::vector<SystemSafetyCondition>>(j, "conditions"),
            json::required<double>(j, "refreshInterval"),
            json::required<bool>(j, "shouldReleaseDisplayLease"),
            json::required<bool>(j, "shouldReleaseSystemLease"),
            json::required<bool>(j, "shouldEndClamshellProtection"),
            json::required<std::string>(j, "detail")};
}

// Lists conditions in the order the raw value table yields them.
std::vector<SystemSafetyCondition> allSystemSafetyConditions() {
    std::vector<SystemSafetyCondition> all;
    for (const auto& [condition, raw] : rawValueTable(SystemSafetyCondition{})) {
        all.push_back(condition);
    }
    return all;
}

namespace {

using C = SystemSafetyCondition;
using S = SystemSafetySeverity;

// The decision table, one row per condition in the order in which the detail is chosen.
struct Row {
    SystemSafetyCondition condition;
    SystemSafetySeverity severity;
    // Each flag is or-ed into the decision, so a single matching row is enough to set it.
    bool releaseDisplayLease;
    bool releaseSystemLease;
    bool endClamshellProtection;
    std::string_view detail;
};
// Rows run from critical through degraded to efficient, so the first match, which sets the detail,
// carries the highest severity found.
constexpr Row decisionTable[] = {
    {C::thermalCritical, S::critical, true, true, true, "温度过高，已把休眠决定交还 macOS"},
    {C::thermalSerious, S::degraded, true, false, true, "温度较高，已撤销亮屏与合盖保护"},
    {C::batteryAtOrBelowFloor, S::degraded, true, false, true, "电量已到安全线，已撤销亮屏与合盖保护"},
    {C::batteryLevelUnknown, S::degraded, true, false, true, "电池电量不可读取，已停止合盖运行"},
    {C::thermalUnknown, S::degraded, true, false, true, "温度状态不可读取，未启用高风险保护"},
    {C::networkUnavailable, S::degraded, false, false, false, "当前网络不可达，任务守护仍按本地状态运行"},
    {C::powerSourceUnknown, S::degraded, false, false, true, "电源状态不可读取，未推断电池安全状态"},
    {C::thermalFair, S::efficient, false, false, false, "温度略高，Velto 已降低采样频率"},
    {C::lowPowerMode, S::efficient, false, false, false, "低功耗模式开启，Velto 已降低采样频率"},
    {C::networkConstrained, S::efficient, false, false, false, "网络受限，Velto 已减少非必要活动"},
    {C::networkExpensive, S::efficient, false, false, false, "网络受限，Velto 已减少非必要活动"},
    {C::networkUnknown, S::efficient, false, false, false, "正在确认网络状态"},
};
// Used only when no condition is found.
constexpr std::string_view normalDetail = "电量、温度与网络状态正常";

// Higher severity gives a longer interval: 5, 15, 30 and 60. The final return is reached only for
// a value outside the four named ones.
double refreshInterval(SystemSafetySeverity severity) {
    switch (severity) {
        case S::normal:
            return 5;
        case S::efficient:
            return 15;
        case S::degraded:
            return 30;
        case S::critical:
            return 60;
    }
    return 5;
}

}  // namespace

SystemSafetyDecision SystemSafetyPolicy::evaluate(const SystemSafetySnapshot& snapshot,
                                                  std::int64_t batteryFloorPercent) {
    // A set, so each condition is recorded once and later looked up by count.
    std::set<SystemSafetyCondition> found;
    if (snapshot.systemState.lowPowerModeEnabled) {
        found.insert(C::lowPowerMode);
    }
    switch (snapshot.systemState.thermalState) {
        case ThermalStateLabel::nominal:
            break;
        case ThermalStateLabel::fair:
            found.insert(C::thermalFair);
            break;
        case ThermalStateLabel::serious:
            found.insert(C::thermalSerious);
            break;
        case ThermalStateLabel::critical:
            found.insert(C::thermalCritical);
            break;
        case ThermalStateLabel::unknown:
            found.insert(C::thermalUnknown);
            break;
    }
    if (!snapshot.powerSource.isAvailable) {
        found.insert(C::powerSourceUnknown);
    }
    // Battery level matters only when the power source is a battery. The floor is clamped to 1
    // through 100: a floor of 0 still flags level 1, a floor of 150 flags every known level, and
    // with floor 20 a level of exactly 20 counts as at or below.
    if (snapshot.powerSource.kind == PowerSourceKind::battery) {
        const std::int64_t floor = std::clamp<std::int64_t>(batteryFloorPercent, 1, 100);
        if (!snapshot.powerSource.batteryLevelPercent) {
            found.insert(C::batteryLevelUnknown);
        } else if (*snapshot.powerSource.batteryLevelPercent <= floor) {
            found.insert(C::batteryAtOrBelowFloor);
        }
    }
    // No network path yet counts as unknown rather than unavailable.
    if (!snapshot.networkPath) {
        found.insert(C::networkUnknown);
    } else {
        if (snapshot.networkPath->status != NetworkPathStatus::satisfied) {
            found.insert(C::networkUnavailable);
        }
        if (snapshot.networkPath->isConstrained) {
            found.insert(C::networkConstrained);
        }
        if (snapshot.networkPath->isExpensive) {
            found.insert(C::networkExpensive);
        }
    }

    SystemSafetyDecision decision;
    decision.severity = S::normal;
    decision.detail = std::string(normalDetail);
    bool detailChosen = false;
    for (const auto& row : decisionTable) {
        if (found.count(row.condition) == 0) {
            continue;
        }
        // Severity is compared by integer value and only ever raised, never lowered by a later
        // row.
        if (static_cast<int>(row.severity) > static_cast<int>(decision.severity)) {
            decision.severity = row.severity;
        }
        decision.shouldReleaseDisplayLease = decision.shouldReleaseDisplayLease || row.releaseDisplayLease;
        decision.shouldReleaseSystemLease = decision.shouldReleaseSystemLease || row.releaseSystemLease;
        decision.shouldEndClamshellProtection =
            decision.shouldEndClamshellProtection || row.endClamshellProtection;
        // Example: low power mode plus serious thermal state gives severity degraded, display
        // lease released, clamshell protection ended, interval 30, and the thermal serious row's
        // detail because that row comes first.
        if (!detailChosen) {
            decision.detail = std::string(row.detail);
            detailChosen = true;
        }
    }
    decision.refreshInterval = refreshInterval(decision.severity);
    // Conditions are reordered by raw value so the output does not depend on how the set orders
    // them.
    decision.conditions.assign(found.begin(), found.end());
    std::sort(decision.conditions.begin(), decision.conditions.end(),
              [](C a, C b) { return rawValue(a) < rawValue(b); });
    return decision;
}

}  // namespace velto
