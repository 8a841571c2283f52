/*
 * Tests SystemSafetyPolicy::evaluate, which turns a snapshot and a battery floor into a decision:
 * severity, conditions, refresh interval, three release flags and a detail string. Most cases
 * begin from calmSnapshot, which raises no condition, and change one field at a time. Then
 * combinations, the clamping of the floor, JSON round trips and SystemSafetyStateMachine are
 * tested; the machine compares each new decision with the one before.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VeltoSpikeCore/SystemSafetyMonitor.hpp"
#include "VeltoSpikeCore/SystemSafetyPolicy.hpp"

namespace velto {
namespace {

using C = SystemSafetyCondition;
using S = SystemSafetySeverity;

// Low Power Mode off, nominal, on AC power with a battery at 3 percent, a satisfied path.
SystemSafetySnapshot calmSnapshot() {
    SystemSafetySnapshot snapshot;
    snapshot.systemState = {false, ThermalStateLabel::nominal, "Test OS 1", 8, 8, 16ull << 30};
    // A level of 3 on AC power must raise nothing, which shows the battery level counts only on
    // battery power.
    snapshot.powerSource = PowerSourceSnapshotBuilder::build(std::string("AC Power"), 3, 100, false);
    snapshot.networkPath = NetworkPathSnapshot{NetworkPathStatus::satisfied, false, false, true, true, true,
                                               {"wiredEthernet:eth0"}};
    snapshot.observedAt = ReferenceClock::fromReferenceSeconds(800000000.25);
    return snapshot;
}

struct DecisionRow {
    const char* name;
    std::function<void(SystemSafetySnapshot&)> change;
    std::vector<C> conditions;
    S severity;
    double interval;
    bool display;
    bool system;
    bool clamshell;
    std::string detail;
};

TEST(SystemSafetyPolicy, EveryRowOfTheDecisionTableAlone) {
    // Each row changes one thing in calmSnapshot. Across the table severity fixes the interval:
    // critical 60, degraded 30, efficient 15, normal 5. Only critical releases the system lease,
    // and the network rows leave every protection in place.
    const std::vector<DecisionRow> rows = {
        {"critical",
         [](auto& s) { s.systemState.thermalState = ThermalStateLabel::critical; },
         {C::thermalCritical},
         S::critical,
         60,
         true,
         true,
         true,
         "温度过高，已把休眠决定交还 macOS"},
        {"serious",
         [](auto& s) { s.systemState.thermalState = ThermalStateLabel::serious; },
         {C::thermalSerious},
         S::degraded,
         30,
         true,
         false,
         true,
         "温度较高，已撤销亮屏与合盖保护"},
        {"at floor",
         [](auto& s) {
             // A level of 20 against the floor of 20 counts as at the floor.
             s.powerSource = PowerSourceSnapshotBuilder::build(std::string("Battery Power"), 20, 100, false);
         },
         {C::batteryAtOrBelowFloor},
         S::degraded,
         30,
         true,
         false,
         true,
         "电量已到安全线，已撤销亮屏与合盖保护"},
        {"level unknown",
         [](auto& s) {
             s.powerSource = PowerSourceSnapshotBuilder::build(std::string("Battery Power"), std::nullopt,
                                                               std::nullopt, true);
         },
         {C::batteryLevelUnknown},
         S::degraded,
         30,
         true,
         false,
         true,
         "电池电量不可读取，已停止合盖运行"},
        {"thermal unknown",
         [](auto& s) { s.systemState.thermalState = ThermalStateLabel::unknown; },
         {C::thermalUnknown},
         S::degraded,
         30,
         true,
         false,
         true,
         "温度状态不可读取，未启用高风险保护"},
        {"requires connection",
         [](auto& s) { s.networkPath->status = NetworkPathStatus::requiresConnection; },
         {C::networkUnavailable},
         S::degraded,
         30,
         false,
         false,
         false,
         "当前网络不可达，任务守护仍按本地状态运行"},
        {"unsatisfied",
         [](auto& s) { s.networkPath->status = NetworkPathStatus::unsatisfied; },
         {C::networkUnavailable},
         S::degraded,
         30,
         false,
         false,
         false,
         "当前网络不可达，任务守护仍按本地状态运行"},
        {"status unknown",
         [](auto& s) { s.networkPath->status = NetworkPathStatus::unknown; },
         {C::networkUnavailable},
         S::degraded,
         30,
         false,
         false,
         false,
         "当前网络不可达，任务守护仍按本地状态运行"},
        {"power source unknown",
         [](auto& s) { s.powerSource = PowerSourceSnapshot::unavailable; },
         {C::powerSourceUnknown},
         S::degraded,
         30,
         false,
         false,
         true,
         "电源状态不可读取，未推断电池安全状态"},
        {"fair",
         [](auto& s) { s.systemState.thermalState = ThermalStateLabel::fair; },
         {C::thermalFair},
         S::efficient,
         15,
         false,
         false,
         false,
         "温度略高，Velto 已降低采样频率"},
        {"low power",
         [](auto& s) { s.systemState.lowPowerModeEnabled = true; },
         {C::lowPowerMode},
         S::efficient,
         15,
         false,
         false,
         false,
         "低功耗模式开启，Velto 已降低采样频率"},
        {"constrained",
         [](auto& s) { s.networkPath->isConstrained = true; },
         {C::networkConstrained},
         S::efficient,
         15,
         false,
         false,
         false,
         "网络受限，Velto 已减少非必要活动"},
        {"expensive",
         [](auto& s) { s.networkPath->isExpensive = true; },
         {C::networkExpensive},
         S::efficient,
         15,
         false,
         false,
         false,
         "网络受限，Velto 已减少非必要活动"},
        {"no path",
         [](auto& s) { s.networkPath.reset(); },
         {C::networkUnknown},
         S::efficient,
         15,
         false,
         false,
         false,
         "正在确认网络状态"},
        {"nothing", [](auto&) {}, {}, S::normal, 5, false, false, false, "电量、温度与网络状态正常"},
    };
    // SCOPED_TRACE labels any failure with the row's name.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto snapshot = calmSnapshot();
        row.change(snapshot);
        // Brace order follows the decision's fields, which differs from the row's order: severity
        // comes first, conditions second.
        const SystemSafetyDecision expected{row.severity, row.conditions, row.interval, row.display,
                                            row.system,   row.clamshell,  row.detail};
        EXPECT_EQ(SystemSafetyPolicy::evaluate(snapshot, 20), expected);
    }
}

TEST(SystemSafetyPolicy, BatteryFloorIsClampedAndOnlyCountsOnBattery) {
    struct Case {
        std::string source;
        std::int64_t level;
        std::int64_t floor;
        bool atFloor;
    };
    // The floor is clamped: 0 and -10 behave as 1 (level 1 is at the floor, 2 is not), and 250
    // behaves as 100 (level 100 is at the floor). AC and UPS never raise the battery condition,
    // even at level 0.
    const std::vector<Case> cases = {
        {"Battery Power", 20, 20, true},   {"Battery Power", 21, 20, false},
        {"Battery Power", 1, 0, true},     {"Battery Power", 2, 0, false},
        {"Battery Power", 1, -10, true},   {"Battery Power", 2, -10, false},
        {"Battery Power", 100, 250, true}, {"Battery Power", 100, 100, true},
        {"Battery Power", 0, 1, true},     {"AC Power", 3, 20, false},
        {"UPS Power", 0, 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " level " + std::to_string(c.level) + " floor " + std::to_string(c.floor));
        auto snapshot = calmSnapshot();
        snapshot.powerSource = PowerSourceSnapshotBuilder::build(c.source, c.level, 100, false);
        const auto decision = SystemSafetyPolicy::evaluate(snapshot, c.floor);
        EXPECT_EQ(decision.conditions,
                  c.atFloor ? std::vector<C>{C::batteryAtOrBelowFloor} : std::vector<C>{});
    }
    // An unrecognised source raises no battery condition, whatever its level.
    auto snapshot = calmSnapshot();
    snapshot.powerSource = PowerSourceSnapshotBuilder::build(std::string("Solar"), 0, 100, false);
    // An unrecognised source string gives powerSourceUnknown alone.
    EXPECT_EQ(SystemSafetyPolicy::evaluate(snapshot, 50).conditions, std::vector<C>{C::powerSourceUnknown});
}

TEST(SystemSafetyPolicy, CombinationsTakeTheHighestSeverityTheMostPressingDetailAndEveryFlag) {
    // Low Power Mode on battery at the floor.
    auto snapshot = calmSnapshot();
    snapshot.systemState.lowPowerModeEnabled = true;
    snapshot.powerSource = PowerSourceSnapshotBuilder::build(std::string("Battery Power"), 10, 100, false);
    // The highest severity, degraded, sets the interval to 30; the battery detail wins over low
    // power; the flags are joined from both conditions.
    EXPECT_EQ(SystemSafetyPolicy::evaluate(snapshot, 20),
              (SystemSafetyDecision{S::degraded,
                                    {C::batteryAtOrBelowFloor, C::lowPowerMode},
                                    30,
                                    true,
                                    false,
                                    true,
                                    "电量已到安全线，已撤销亮屏与合盖保护"}));

    // Critical heat with everything else wrong too.
    snapshot.systemState.thermalState = ThermalStateLabel::critical;
    snapshot.networkPath =
        NetworkPathSnapshot{NetworkPathStatus::unsatisfied, true, true, false, false, false, {}};
    const auto critical = SystemSafetyPolicy::evaluate(snapshot, 20);
    EXPECT_EQ(critical.severity, S::critical);
    EXPECT_EQ(critical.refreshInterval, 60);
    // Critical heat turns on all three flags and its detail wins over every other condition.
    EXPECT_TRUE(critical.shouldReleaseDisplayLease && critical.shouldReleaseSystemLease &&
                critical.shouldEndClamshellProtection);
    EXPECT_EQ(critical.detail, "温度过高，已把休眠决定交还 macOS");

    // Warmth outranks Low Power Mode in the detail.
    snapshot = calmSnapshot();
    snapshot.systemState.thermalState = ThermalStateLabel::fair;
    snapshot.systemState.lowPowerModeEnabled = true;
    const auto warm = SystemSafetyPolicy::evaluate(snapshot, 20);
    EXPECT_EQ(warm.detail, "温度略高，Velto 已降低采样频率");
    // The detail follows the more pressing condition, while the conditions stay in listing order.
    EXPECT_EQ(warm.conditions, (std::vector<C>{C::lowPowerMode, C::thermalFair}));

    // Constrained and expensive at once.
    snapshot = calmSnapshot();
    snapshot.networkPath->isConstrained = true;
    snapshot.networkPath->isExpensive = true;
    const auto limited = SystemSafetyPolicy::evaluate(snapshot, 20);
    EXPECT_EQ(limited.conditions, (std::vector<C>{C::networkConstrained, C::networkExpensive}));
    EXPECT_EQ(limited.severity, S::efficient);

    // A snapshot whose fields disagree: not available, yet of kind battery with no level.
    snapshot = calmSnapshot();
    // Availability and kind are judged separately, so this snapshot raises both
    // batteryLevelUnknown and powerSourceUnknown.
    snapshot.powerSource = {false, PowerSourceKind::battery, std::nullopt, std::nullopt, "x"};
    EXPECT_EQ(SystemSafetyPolicy::evaluate(snapshot, 20).conditions,
              (std::vector<C>{C::batteryLevelUnknown, C::powerSourceUnknown}));
}

TEST(SystemSafetyPolicy, ConditionsAreListedByRawValue) {
    // Every condition the snapshot can raise at once (networkUnknown excludes the other network ones).
    auto snapshot = calmSnapshot();
    snapshot.systemState.lowPowerModeEnabled = true;
    snapshot.systemState.thermalState = ThermalStateLabel::serious;
    // A battery-kind reading with level 5, below the floor of 20, raises batteryAtOrBelowFloor
    // even though the source is marked unavailable.
    snapshot.powerSource = {false, PowerSourceKind::battery, 5, std::nullopt, ""};
    snapshot.networkPath =
        NetworkPathSnapshot{NetworkPathStatus::unknown, true, true, false, false, false, {}};
    // The expected list runs alphabetically by name, while allSystemSafetyConditions starts with
    // lowPowerMode, so conditions are not listed in that enumeration's order.
    EXPECT_EQ(
        SystemSafetyPolicy::evaluate(snapshot, 20).conditions,
        (std::vector<C>{C::batteryAtOrBelowFloor, C::lowPowerMode, C::networkConstrained, C::networkExpensive,
                        C::networkUnavailable, C::powerSourceUnknown, C::thermalSerious}));

    const auto all = allSystemSafetyConditions();
    // Twelve conditions in all, from lowPowerMode to networkExpensive.
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all.front(), C::lowPowerMode);
    EXPECT_EQ(all.back(), C::networkExpensive);
}

TEST(SystemSafetyPolicy, ObservationTimeChargingAndDetailHaveNoInfluence) {
    const auto base = calmSnapshot();
    auto other = base;
    other.observedAt = ReferenceClock::fromReferenceSeconds(1);
    other.powerSource.isCharging = true;
    other.powerSource.detail = "something else";
    other.systemState.operatingSystemVersion = "Another OS";
    // None of these fields feeds the policy, so both decisions are equal.
    EXPECT_EQ(SystemSafetyPolicy::evaluate(base, 20), SystemSafetyPolicy::evaluate(other, 20));
}

TEST(SystemSafetyPolicy, JsonRoundTrips) {
    auto snapshot = calmSnapshot();
    snapshot.systemState.lowPowerModeEnabled = true;
    snapshot.powerSource = PowerSourceSnapshotBuilder::build(std::string("Battery Power"), 10, 100, false);
    const auto decision = SystemSafetyPolicy::evaluate(snapshot, 20);
    EXPECT_EQ(json::decode<SystemSafetyDecision>(json::encode(decision)), decision);
    // Key order is fixed and refreshInterval is written as a double, 30.0.
    EXPECT_EQ(
        json::encode(decision),
        R"({"severity":"degraded","conditions":["batteryAtOrBelowFloor","lowPowerMode"],"refreshInterval":30.0,)"
        R"("shouldReleaseDisplayLease":true,"shouldReleaseSystemLease":false,)"
        R"("shouldEndClamshellProtection":true,"detail":"电量已到安全线，已撤销亮屏与合盖保护"})");

    EXPECT_EQ(json::decode<SystemSafetySnapshot>(json::encode(snapshot)), snapshot);
    const Json encoded = snapshot.toJson();
    // observedAt is encoded as reference seconds.
    EXPECT_DOUBLE_EQ(encoded["observedAt"].get<double>(), 800000000.25);

    auto withoutPath = snapshot;
    withoutPath.networkPath.reset();
    // An absent path omits the key, and an explicit null decodes the same as an absent path.
    EXPECT_FALSE(withoutPath.toJson().contains("networkPath"));
    EXPECT_EQ(json::decode<SystemSafetySnapshot>(json::encode(withoutPath)), withoutPath);
    Json nullPath = snapshot.toJson();
    nullPath["networkPath"] = nullptr;
    EXPECT_EQ(SystemSafetySnapshot::fromJson(nullPath), withoutPath);

    for (const char* key : {"systemState", "powerSource", "observedAt"}) {
        Json missing = snapshot.toJson();
        missing.erase(key);
        // Each of these keys is required; without it decoding throws JsonDecodingError.
        EXPECT_THROW(SystemSafetySnapshot::fromJson(missing), JsonDecodingError) << key;
    }
    for (const char* key : {"severity", "conditions", "refreshInterval", "shouldReleaseDisplayLease",
                            "shouldReleaseSystemLease", "shouldEndClamshellProtection", "detail"}) {
        Json missing = decision.toJson();
        missing.erase(key);
        EXPECT_THROW(SystemSafetyDecision::fromJson(missing), JsonDecodingError) << key;
    }
    Json unknownCondition = decision.toJson();
    unknownCondition["conditions"] = Json::array({"overheated"});
    // A condition name the enum does not know is rejected.
    EXPECT_THROW(SystemSafetyDecision::fromJson(unknownCondition), JsonDecodingError);
}

TEST(SystemSafetyStateMachine, ReportsChangesOfTheDecision) {
    SystemSafetyStateMachine machine;
    auto snapshot = calmSnapshot();
    snapshot.powerSource = PowerSourceSnapshotBuilder::build(std::string("Battery Power"), 30, 100, false);

    const auto first = machine.ingest(snapshot, 20);
    // With no earlier decision, the first ingest always counts as a change.
    EXPECT_FALSE(first.previous.has_value());
    EXPECT_TRUE(first.didChange());

    auto same = snapshot;
    same.observedAt = ReferenceClock::fromReferenceSeconds(5);
    same.powerSource.isCharging = true;
    const auto second = machine.ingest(same, 20);
    EXPECT_EQ(second.previous, first.current);
    // A different time and charging state give the same decision, so nothing changes.
    EXPECT_FALSE(second.didChange());

    // Raising the floor above the level moves the battery across it.
    const auto third = machine.ingest(snapshot, 30);
    EXPECT_TRUE(third.didChange());
    EXPECT_EQ(third.current.conditions, std::vector<C>{C::batteryAtOrBelowFloor});

    // reset forgets the previous decision, so the next ingest is treated as a first one.
    machine.reset();
    const auto afterReset = machine.ingest(snapshot, 30);
    EXPECT_FALSE(afterReset.previous.has_value());
    EXPECT_TRUE(afterReset.didChange());
}

}  // namespace
}  // namespace velto
