/*
 * Checks how power-settings output is parsed for the SleepDisabled flag, and how the clamshell
 * sleep value types behave in JSON, equality and error messages. A line qualifies when its first
 * field is SleepDisabled in any letter case and a second field follows. Only 1 or yes, in any
 * case, as that second field means disabled, and the first qualifying line decides. Snapshots must
 * round-trip through JSON with every key present and an ownership taken from the enum's raw-value
 * table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoSpikeCore/ClamshellSleepStatus.hpp"

namespace velto {
namespace {

// A lone name or a name joined to its value by = has no second field, so the line is skipped.
// MySleepDisabled and SleepDisabledX fail the whole-field match. Values such as true, 01 and -1
// count as not disabled, and text after the value is ignored.
TEST(ClamshellSleepOutputParser, ReadsTheFirstSleepDisabledLine) {
    // Lines split on \n, \r\n, a lone \r and the U+2028 break, and fields split on spaces, tabs
    // and the no-break space, so all these outputs parse alike.
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false},
        {"System-wide power settings:\nCurrently in use:\n standby 1\n", false},
        {" SleepDisabled\t\t1\n", true},
        {"sleepdisabled 1", true},
        {"SLEEPDISABLED YES", true},
        {"SleepDisabled yes", true},
        {"SleepDisabled 0", false},
        {"SleepDisabled true", false},
        {"SleepDisabled 01", false},
        {"SleepDisabled -1", false},
        {"SleepDisabled\nSleepDisabled 1", true},     // a lone name is skipped
        {"SleepDisabled 0\nSleepDisabled 1", false},  // the first qualifying line decides
        {"SleepDisabled=1", false},                   // one field only
        {"SleepDisabled 1 (sleep prevented by velto)", true},
        {"x 1\r\nSleepDisabled 1\r\n", true},
        {"x 1\rSleepDisabled 1\r", true},
        {"standby 1\xE2\x80\xA8SleepDisabled\xC2\xA0"
         "1",
         true},  // U+2028 break, no-break space
        {"MySleepDisabled 1\nSleepDisabledX 1", false},
        {"System-wide power settings:\n SleepDisabled\t\t1\nCurrently in use:\n lowpowermode 0\n", true},
        {"SleepDisabled \xFF\n", false},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(ClamshellSleepOutputParser::isSleepDisabled(output), expected) << output;
    }
}

TEST(ClamshellSleepSnapshot, JsonFormAndItsErrors) {
    const ClamshellSleepSnapshot snapshot{true, true, ClamshellSleepOwnership::external, "外部已禁用睡眠。"};
    const std::string text = json::encode(snapshot);
    EXPECT_EQ(
        text,
        R"({"isAvailable":true,"isSleepDisabled":true,"ownership":"external","detail":"外部已禁用睡眠。"})");
    EXPECT_EQ(json::decode<ClamshellSleepSnapshot>(text), snapshot);

    // Looping over rawValueTable covers every ownership case, and each raw string must decode back
    // to its own case.
    for (const auto& [ownership, raw] : rawValueTable(ClamshellSleepOwnership{})) {
        const auto decoded = json::decode<ClamshellSleepSnapshot>(
            R"({"isAvailable":true,"isSleepDisabled":false,"ownership":")" + std::string(raw) +
            R"(","detail":""})");
        EXPECT_EQ(decoded.ownership, ownership);
    }
    // Decoding throws for an ownership string outside the raw-value table, a missing ownership or
    // detail key, and a number where a boolean is required.
    for (const char* bad : {
             R"({"isAvailable":true,"isSleepDisabled":true,"ownership":"Velto","detail":""})",
             R"({"isAvailable":true,"isSleepDisabled":true,"ownership":"someone","detail":""})",
             R"({"isAvailable":true,"isSleepDisabled":true,"detail":""})",
             R"({"isAvailable":true,"isSleepDisabled":true,"ownership":"none"})",
             R"({"isAvailable":1,"isSleepDisabled":true,"ownership":"none","detail":""})",
         }) {
        EXPECT_THROW(json::decode<ClamshellSleepSnapshot>(bad), JsonDecodingError) << bad;
    }
}

// The placeholder reports nothing disabled and no owner. Transition equality treats an absent
// optional third member (nullopt) as different from an empty string.
TEST(ClamshellSleepSnapshot, UnavailablePlaceholderAndTransitionEquality) {
    const auto& unavailable = ClamshellSleepSnapshot::unavailable();
    EXPECT_FALSE(unavailable.isAvailable);
    EXPECT_FALSE(unavailable.isSleepDisabled);
    EXPECT_EQ(unavailable.ownership, ClamshellSleepOwnership::none);
    EXPECT_EQ(unavailable.detail, "无法读取 macOS 的 SleepDisabled 状态。");

    const ClamshellSleepTransition absent{ClamshellSleepTransitionState::failed, unavailable, std::nullopt};
    const ClamshellSleepTransition empty{ClamshellSleepTransitionState::failed, unavailable, std::string()};
    EXPECT_NE(absent, empty);
    EXPECT_EQ(absent,
              (ClamshellSleepTransition{ClamshellSleepTransitionState::failed, unavailable, std::nullopt}));
    EXPECT_EQ(rawValue(ClamshellSleepTransitionState::externallyManaged), "externallyManaged");
}

// An empty text makes commandFailed fall back to a fixed message; any other text is returned
// unchanged by what(). Two errors built from the same text compare equal.
TEST(ClamshellSleepControllerError, DescribesItselfByItsTextOrTheFallback) {
    EXPECT_STREQ(ClamshellSleepControllerError::commandFailed("").what(), "pmset 状态读取失败。");
    EXPECT_STREQ(ClamshellSleepControllerError::commandFailed("pmset: no such setting").what(),
                 "pmset: no such setting");
    EXPECT_EQ(ClamshellSleepControllerError::commandFailed("a"),
              ClamshellSleepControllerError::commandFailed("a"));
}

}  // namespace
}  // namespace velto
