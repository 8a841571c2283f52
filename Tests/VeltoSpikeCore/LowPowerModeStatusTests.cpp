/*
 * Tests the pure parsing side of Low Power Mode status. isEnabled reads the setting from a pmset
 * settings listing, and powerSource picks the source from a battery report. fromRawValue maps
 * exact names onto LowPowerModePowerSource. The snapshot, transition and error types are checked
 * for JSON form, equality and message text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VeltoSpikeCore/LowPowerModeStatus.hpp"

namespace velto {
namespace {

TEST(LowPowerModeOutputParser, ReadsTheFirstLowPowerModeLine) {
    // The key matches without regard to case, and a value must follow after whitespace. A bare key
    // line is skipped, the first line with a value wins, CRLF endings and trailing text are
    // tolerated, and "=" is not a separator.
    const std::vector<std::pair<std::string, std::optional<bool>>> cases{
        {"", std::nullopt},
        {"System-wide power settings:\n SleepDisabled 0\n", std::nullopt},
        {"  lowpowermode     1\n", true},
        {"LowPowerMode 1", true},
        {"lowpowermode 0", false},
        {"lowpowermode yes", false},  // only "1" means on
        {"lowpowermode\nlowpowermode 1", true},
        {"lowpowermode 0\nlowpowermode 1", false},
        {"lowpowermode 1\r\nlowpowermode 0\r\n", true},
        {"lowpowermode=1", std::nullopt},
        {"Currently in use:\n standby 1\n lowpowermode 1 (on battery)\n", true},
    };
    for (const auto& [listing, expected] : cases) {
        EXPECT_EQ(LowPowerModeOutputParser::isEnabled(listing), expected) << listing;
    }
}

TEST(LowPowerModeOutputParser, PowerSourceByPhraseInFixedOrder) {
    using Source = LowPowerModePowerSource;
    // "Battery Power" is checked before "AC Power", which is checked before "UPS Power". Matching
    // ignores case and position, so "UPS POWER and ac power" gives AC power. "ACPower", without
    // the space, matches nothing.
    const std::vector<std::pair<std::string, Source>> cases{
        {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; charged;", Source::acPower},
        {"Now drawing from 'Battery Power'\n -InternalBattery-0\t41%; discharging;", Source::battery},
        {"Now drawing from 'UPS Power'", Source::ups},
        {"was on AC Power, now on Battery Power", Source::battery},  // Battery Power wins wherever it stands
        {"ac power", Source::acPower},
        {"UPS POWER and ac power", Source::acPower},
        {"ACPower", Source::unknown},
        {"", Source::unknown},
    };
    for (const auto& [report, expected] : cases) {
        EXPECT_EQ(LowPowerModeOutputParser::powerSource(report), expected) << report;
    }
}

TEST(LowPowerModePowerSource, RawValuesAreExact) {
    // Raw values must match exactly, with no case folding.
    EXPECT_EQ(fromRawValue<LowPowerModePowerSource>("acPower"), LowPowerModePowerSource::acPower);
    EXPECT_EQ(fromRawValue<LowPowerModePowerSource>("ups"), LowPowerModePowerSource::ups);
    EXPECT_EQ(fromRawValue<LowPowerModePowerSource>("ACPower"), std::nullopt);
    EXPECT_EQ(fromRawValue<LowPowerModePowerSource>("acpower"), std::nullopt);
    EXPECT_EQ(fromRawValue<LowPowerModePowerSource>(""), std::nullopt);
}

TEST(LowPowerModeSnapshot, JsonFormAndItsErrors) {
    const LowPowerModeSnapshot snapshot{true, true, LowPowerModePowerSource::battery, "低电量模式已开启。"};
    const std::string text = json::encode(snapshot);
    EXPECT_EQ(
        text,
        R"({"isAvailable":true,"isEnabled":true,"powerSource":"battery","detail":"低电量模式已开启。"})");
    EXPECT_EQ(json::decode<LowPowerModeSnapshot>(text), snapshot);
    // These three documents lack detail, capitalize the power source, and give a string for a
    // Boolean.
    for (const char* bad : {
             R"({"isAvailable":true,"isEnabled":true,"powerSource":"battery"})",
             R"({"isAvailable":true,"isEnabled":true,"powerSource":"Battery","detail":""})",
             R"({"isAvailable":true,"isEnabled":"yes","powerSource":"battery","detail":""})",
         }) {
        EXPECT_THROW(json::decode<LowPowerModeSnapshot>(bad), JsonDecodingError) << bad;
    }

    const LowPowerModeTransition updated{LowPowerModeTransitionState::updated, snapshot, std::nullopt};
    // A nullopt message and an empty message compare unequal.
    EXPECT_NE(updated,
              (LowPowerModeTransition{LowPowerModeTransitionState::updated, snapshot, std::string()}));
    // An empty message is replaced by a default text, while a non-empty one is kept as given.
    EXPECT_STREQ(LowPowerModeControllerError::commandFailed("").what(), "pmset 状态读取失败。");
    EXPECT_STREQ(LowPowerModeControllerError::commandFailed("denied").what(), "denied");
}

}  // namespace
}  // namespace velto
