/*
 * Checks how raw power readings become a PowerSourceSnapshot. platform::readPowerSources reads
 * power-supply attribute files under a given root into PowerSourcesInfo.
 * PowerSourceProbe::snapshot takes the first entry typed exactly "InternalBattery" and passes its
 * values to PowerSourceSnapshotBuilder::build. build classifies the source text, works out the
 * battery percentage and writes the detail line. The snapshot also round-trips through JSON, and a
 * supply monitor can be started and cancelled.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Linux/PowerSupply.hpp"
#include "VeltoSpikeCore/PowerSourceProbe.hpp"

namespace velto {
namespace {

using Level = std::optional<std::int64_t>;

// Matching ignores case, and the battery needle is tried before the AC needle, so "AC Power and
// Battery" counts as battery. Text that matches neither needle, empty text and absent text all
// give unknown.
TEST(PowerSourceSnapshotBuilder, SourceKindTestsTheNeedlesInOrderIgnoringCase) {
    const std::vector<std::pair<std::optional<std::string>, PowerSourceKind>> cases = {
        {"Battery Power", PowerSourceKind::battery}, {"battery power", PowerSourceKind::battery},
        {"AC Power", PowerSourceKind::acPower},      {"ac power", PowerSourceKind::acPower},
        {"UPS Power", PowerSourceKind::ups},         {"AC Power and Battery", PowerSourceKind::battery},
        {"Solar", PowerSourceKind::unknown},         {"", PowerSourceKind::unknown},
        {std::nullopt, PowerSourceKind::unknown},
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(PowerSourceSnapshotBuilder::sourceKind(text), kind) << text.value_or("(absent)");
    }
}

// The percentage is current/maximum×100, rounded half away from zero and clamped to 0…100. For
// example 1/8 is 12.5, which becomes 13; 1/40 is 2.5, which becomes 3; 1/200 is 0.5, which becomes
// 1. The value -1/200 rounds to -1 and is then clamped to 0. A zero or negative maximum, or either
// input missing, gives no percentage. The int64 extremes must still come out as 100 and 0.
TEST(PowerSourceSnapshotBuilder, PercentageRoundsHalfAwayFromZeroAndClamps) {
    struct Case {
        Level current;
        Level maximum;
        Level percent;
    };
    const std::vector<Case> cases = {
        {50, 200, 25},
        {1, 3, 33},
        {2, 3, 67},
        {1, 8, 13},
        {1, 40, 3},
        {1, 200, 1},
        {150, 100, 100},
        {-5, 100, 0},
        {0, 100, 0},
        {100, 100, 100},
        {5, 0, std::nullopt},
        {5, -3, std::nullopt},
        {std::nullopt, 100, std::nullopt},
        {50, std::nullopt, std::nullopt},
        {INT64_MAX, 1, 100},
        {INT64_MIN, 1, 0},
        {-1, 200, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PowerSourceSnapshotBuilder::batteryPercentage(c.current, c.maximum), c.percent)
            << (c.current ? std::to_string(*c.current) : "-") << " of "
            << (c.maximum ? std::to_string(*c.maximum) : "-");
    }
}

// The detail line is the label for the source kind, plus the " · battery N%" suffix only when a
// level is known. The charging flag is passed through unchanged. isAvailable is false only when
// the source text is absent.
TEST(PowerSourceSnapshotBuilder, BuildsTheDetailLine) {
    struct Case {
        std::optional<std::string> source;
        Level current;
        std::optional<bool> charging;
        PowerSourceSnapshot expected;
    };
    const std::vector<Case> cases = {
        {"AC Power", 85, true, {true, PowerSourceKind::acPower, 85, true, "接通电源 · 电池 85%"}},
        {"AC Power",
         std::nullopt,
         std::nullopt,
         {true, PowerSourceKind::acPower, std::nullopt, std::nullopt, "接通电源"}},
        {"Battery Power", 7, false, {true, PowerSourceKind::battery, 7, false, "电池供电 · 电池 7%"}},
        {"Battery Power",
         std::nullopt,
         true,
         {true, PowerSourceKind::battery, std::nullopt, true, "电池供电"}},
        {"UPS Power",
         100,
         std::nullopt,
         {true, PowerSourceKind::ups, 100, std::nullopt, "UPS 供电 · 电池 100%"}},
        {std::nullopt, 40, false, {false, PowerSourceKind::unknown, 40, false, "电源来源未知 · 电池 40%"}},
    };
    for (const auto& c : cases) {
        // A maximum of 100 makes the expected percentage equal to current. An absent current goes
        // with an absent maximum.
        const Level maximum = c.current ? Level(100) : std::nullopt;
        EXPECT_EQ(PowerSourceSnapshotBuilder::build(c.source, c.current, maximum, c.charging), c.expected)
            << c.expected.detail;
    }
}

// The entry type is compared exactly and the list is searched in order. The untyped entry and the
// UPS entry are skipped, and the second battery is never reached. The first battery gives 40/80 =
// 50% and charging true. The kind still comes from the overall source text, not from the chosen
// entry.
TEST(PowerSourceProbe, ReadsTheFirstInternalBatteryOfTheList) {
    const PowerSourceDescription ups{"UPS", 10, 100, false};
    const PowerSourceDescription first{"InternalBattery", 40, 80, true};
    const PowerSourceDescription second{"InternalBattery", 1, 100, false};
    const PowerSourceDescription untyped{std::nullopt, 5, 100, false};

    // Having no info at all is the only case here that yields the shared unavailable snapshot.
    EXPECT_EQ(PowerSourceProbe::snapshot(std::nullopt), PowerSourceSnapshot::unavailable);
    EXPECT_EQ(
        PowerSourceProbe::snapshot(PowerSourcesInfo{"AC Power", std::vector{untyped, ups, first, second}}),
        (PowerSourceSnapshot{true, PowerSourceKind::acPower, 50, true, "接通电源 · 电池 50%"}));
    // No list, and a list without an internal battery: no battery entries.
    const PowerSourceSnapshot batteryWithoutLevel{true, PowerSourceKind::battery, std::nullopt, std::nullopt,
                                                  "电池供电"};
    EXPECT_EQ(PowerSourceProbe::snapshot(PowerSourcesInfo{"Battery Power", std::nullopt}),
              batteryWithoutLevel);
    EXPECT_EQ(PowerSourceProbe::snapshot(PowerSourcesInfo{"Battery Power", std::vector{ups}}),
              batteryWithoutLevel);
    // The type is compared exactly.
    const PowerSourceDescription lowerCase{"internalbattery", 40, 80, true};
    // The type comparison is case-sensitive, unlike sourceKind's needle matching.
    EXPECT_EQ(PowerSourceProbe::snapshot(PowerSourcesInfo{"Battery Power", std::vector{lowerCase}}),
              batteryWithoutLevel);
}

// Absent optionals are left out of the encoding, and an explicit null decodes back to absent.
// isAvailable, kind and detail are required. An unknown kind string such as "solar" fails to
// decode.
TEST(PowerSourceSnapshot, JsonRoundTrips) {
    const Json unavailable = PowerSourceSnapshot::unavailable.toJson();
    EXPECT_FALSE(unavailable.contains("batteryLevelPercent"));
    EXPECT_FALSE(unavailable.contains("isCharging"));
    EXPECT_EQ(json::decode<PowerSourceSnapshot>(json::encode(PowerSourceSnapshot::unavailable)),
              PowerSourceSnapshot::unavailable);
    EXPECT_EQ(PowerSourceSnapshot::unavailable.detail, "无法读取电源与电池状态");

    const auto full = PowerSourceSnapshotBuilder::build(std::string("AC Power"), 85, 100, true);
    EXPECT_EQ(
        json::encode(full),
        R"({"isAvailable":true,"kind":"acPower","batteryLevelPercent":85,"isCharging":true,"detail":"接通电源 · 电池 85%"})");
    EXPECT_EQ(json::decode<PowerSourceSnapshot>(json::encode(full)), full);
    EXPECT_EQ(
        json::decode<PowerSourceSnapshot>(
            R"({"isAvailable":true,"kind":"battery","batteryLevelPercent":null,"isCharging":null,"detail":"电池供电"})"),
        (PowerSourceSnapshot{true, PowerSourceKind::battery, std::nullopt, std::nullopt, "电池供电"}));
    // Each required key is removed in turn from an otherwise valid object, and each removal must
    // throw.
    for (const char* key : {"isAvailable", "kind", "detail"}) {
        Json missing = full.toJson();
        missing.erase(key);
        EXPECT_THROW(PowerSourceSnapshot::fromJson(missing), JsonDecodingError) << key;
    }
    EXPECT_THROW(json::decode<PowerSourceSnapshot>(R"({"isAvailable":true,"kind":"solar","detail":""})"),
                 JsonDecodingError);
}

// A fake sysfs tree with power supplies.
class PowerSupplyTree : public ::testing::Test {
  protected:
    // Each value gets a trailing newline, as sysfs attributes do, so the reader has to strip it
    // before parsing.
    void supply(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes) {
        for (const auto& [attribute, value] : attributes) {
            root.write("class/power_supply/" + name + "/" + attribute, value + "\n");
        }
    }
    // The reader looks under class/power_supply below the temporary root instead of the live
    // system tree.
    std::optional<PowerSourcesInfo> read() const { return platform::readPowerSources(root.path()); }
    PowerSourceSnapshot snapshot() const { return PowerSourceProbe::snapshot(read()); }

    testing::TemporaryDirectory root;
};

// energy_now/energy_full is preferred over capacity: 42000000/50000000 gives 84%, and the capacity
// of 12 is ignored. A Mains supply with online 1 makes the kind acPower, and "Charging" maps to
// true.
TEST_F(PowerSupplyTree, AcAdapterWithBattery) {
    supply("AC", {{"type", "Mains"}, {"online", "1"}});
    supply("BAT0", {{"type", "Battery"},
                    {"scope", "System"},
                    {"status", "Charging"},
                    {"energy_now", "42000000"},
                    {"energy_full", "50000000"},
                    {"capacity", "12"}});
    EXPECT_EQ(snapshot(),
              (PowerSourceSnapshot{true, PowerSourceKind::acPower, 84, true, "接通电源 · 电池 84%"}));
}

// With the mains offline the kind becomes battery. charge_now/charge_full is used when there is no
// energy pair: 1000/8000 = 12.5, which rounds to 13. "Discharging" maps to false.
TEST_F(PowerSupplyTree, BatteryOnlyFallsBackToChargeThenCapacity) {
    supply("AC", {{"type", "Mains"}, {"online", "0"}});
    supply("BAT0",
           {{"type", "Battery"}, {"status", "Discharging"}, {"charge_now", "1000"}, {"charge_full", "8000"}});
    EXPECT_EQ(snapshot(),
              (PowerSourceSnapshot{true, PowerSourceKind::battery, 13, false, "电池供电 · 电池 13%"}));

    // This tree has no energy or charge files, so capacity is the last fallback. A status of
    // "Unknown" leaves charging absent.
    testing::TemporaryDirectory other;
    other.write("class/power_supply/BAT1/type", "Battery\n");
    other.write("class/power_supply/BAT1/capacity", "7\n");
    other.write("class/power_supply/BAT1/status", "Unknown\n");
    EXPECT_EQ(PowerSourceProbe::snapshot(platform::readPowerSources(other.path())),
              (PowerSourceSnapshot{true, PowerSourceKind::battery, 7, std::nullopt, "电池供电 · 电池 7%"}));
}

// An online USB supply counts as mains even without a Mains supply.
TEST_F(PowerSupplyTree, UsbChargerCountsAsAc) {
    supply("BAT0", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Charging"}});
    supply("ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}});
    EXPECT_EQ(snapshot().kind, PowerSourceKind::acPower);
}

// The UPS entry is listed with type "UPS", so the probe finds no InternalBattery entry and reports
// no level despite the capacity of 90.
TEST_F(PowerSupplyTree, Ups) {
    supply("ups0", {{"type", "UPS"}, {"capacity", "90"}, {"status", "Discharging"}});
    EXPECT_EQ(snapshot(),
              (PowerSourceSnapshot{true, PowerSourceKind::ups, std::nullopt, std::nullopt, "UPS 供电"}));
    ASSERT_TRUE(read() && read()->sources);
    EXPECT_EQ(read()->sources->size(), 1u);
    EXPECT_EQ(read()->sources->front().type, std::optional<std::string>("UPS"));
}

// An empty power_supply directory and a missing class directory both give an available acPower
// snapshot with no level, not the unavailable one.
TEST_F(PowerSupplyTree, NoSupplyIsAMachineOnMains) {
    ::mkdir((root / "class").c_str(), 0755);
    ::mkdir((root / "class/power_supply").c_str(), 0755);
    EXPECT_EQ(snapshot(),
              (PowerSourceSnapshot{true, PowerSourceKind::acPower, std::nullopt, std::nullopt, "接通电源"}));
    // A kernel without the power_supply class at all reads the same.
    testing::TemporaryDirectory empty;
    EXPECT_EQ(PowerSourceProbe::snapshot(platform::readPowerSources(empty.path())), snapshot());
}

// An entry with scope Device is skipped even though it sorts first. The system battery's "Full"
// status maps to charging false. With no mains supply and a battery present, the kind is battery.
TEST_F(PowerSupplyTree, PeripheralBatteryIsIgnored) {
    // A mouse's battery comes first by name and is nearly empty; the machine's own battery is not.
    supply("hidpp_battery_0",
           {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "3"}, {"status", "Discharging"}});
    supply("zz_BAT0", {{"type", "Battery"}, {"scope", "System"}, {"capacity", "64"}, {"status", "Full"}});
    EXPECT_EQ(snapshot(),
              (PowerSourceSnapshot{true, PowerSourceKind::battery, 64, false, "电池供电 · 电池 64%"}));

    // With only the peripheral battery the machine is a desktop on its mains.
    testing::TemporaryDirectory desktop;
    // With only a Device battery there is no machine battery, so the machine reads as being on
    // mains.
    desktop.write("class/power_supply/hidpp_battery_0/type", "Battery\n");
    desktop.write("class/power_supply/hidpp_battery_0/scope", "Device\n");
    desktop.write("class/power_supply/hidpp_battery_0/capacity", "3\n");
    EXPECT_EQ(PowerSourceProbe::snapshot(platform::readPowerSources(desktop.path())),
              (PowerSourceSnapshot{true, PowerSourceKind::acPower, std::nullopt, std::nullopt, "接通电源"}));
}

// A directory where an attribute file should be makes every read of it fail, whatever the
// privileges. An unreadable online file keeps AC from counting, so the kind is battery.
// energy_now, capacity and status all fail, so neither a level nor a charging flag is reported,
// even though energy_full alone is readable.
TEST_F(PowerSupplyTree, UnreadableFiles) {
    // Directories where attributes should be: every read fails (also for root, unlike permissions).
    supply("AC", {{"type", "Mains"}});
    ::mkdir((root / "class/power_supply/AC/online").c_str(), 0755);
    supply("BAT0", {{"type", "Battery"}});
    for (const char* attribute : {"energy_now", "capacity", "status"}) {
        ::mkdir((root / (std::string("class/power_supply/BAT0/") + attribute)).c_str(), 0755);
    }
    supply("BAT0", {{"energy_full", "50000000"}});
    EXPECT_EQ(snapshot(),
              (PowerSourceSnapshot{true, PowerSourceKind::battery, std::nullopt, std::nullopt, "电池供电"}));

    // A supply whose type cannot be read is skipped.
    testing::TemporaryDirectory other;
    ::mkdir((other / "class").c_str(), 0755);
    ::mkdir((other / "class/power_supply").c_str(), 0755);
    ::mkdir((other / "class/power_supply/BAT0").c_str(), 0755);
    ::mkdir((other / "class/power_supply/BAT0/type").c_str(), 0755);
    // BAT0 is dropped because its type is unreadable, so its readable capacity never counts.
    other.write("class/power_supply/BAT0/capacity", "5\n");
    EXPECT_EQ(PowerSourceProbe::snapshot(platform::readPowerSources(other.path())).batteryLevelPercent,
              std::nullopt);

    // A power_supply that is a file, not a directory: nothing can be read.
    testing::TemporaryDirectory broken;
    // Only a power_supply path that exists but is not a directory makes the whole read fail and
    // yields the unavailable snapshot.
    broken.write("class/power_supply", "not a directory");
    EXPECT_EQ(PowerSourceProbe::snapshot(platform::readPowerSources(broken.path())),
              PowerSourceSnapshot::unavailable);
}

// The monitor must return a subscription, allow cancel to be called twice, and invoke the callback
// zero times in this environment.
TEST(PowerSupplyMonitor, StartsAndCancelsWithoutEvents) {
    std::atomic<int> calls{0};
    auto subscription = platform::startPowerSupplyMonitor([&] { ++calls; });
    ASSERT_NE(subscription, nullptr);
    subscription->cancel();
    subscription->cancel();
    EXPECT_EQ(calls.load(), 0);  // this machine has no power supplies that could announce anything
}

}  // namespace
}  // namespace velto
