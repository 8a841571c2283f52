/*
 * Tests the command-line front end. It covers the duration, clock-time and boolean parsers, and
 * the prefs command run against a preferences store redirected into a temporary directory. It
 * checks exit codes, the stored document, and that usage errors leave nothing written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "CommandLine.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/Json.hpp"

namespace velto::cli {
namespace {

using std::chrono::seconds;

TEST(CommandLineDurations, ParsesUnitsAndRefusesMalformedText) {
    // A bare number is minutes, so "15" is 900 s, and units add up, so "1h30m" is 3600 + 1800 =
    // 5400 s. Zero, a trailing number without a unit, signs, fractions, unknown units and an
    // overflowing count all give nullopt.
    const std::vector<std::pair<std::string, std::optional<seconds>>> cases{
        {"90m", seconds(5400)}, {"1h30m", seconds(5400)},      {"45s", seconds(45)}, {"2h", seconds(7200)},
        {"1d", seconds(86400)}, {"15", seconds(900)},          {"", std::nullopt},   {"0m", std::nullopt},
        {"m", std::nullopt},    {"1h30", std::nullopt},        {"5x", std::nullopt}, {"-5m", std::nullopt},
        {"1.5h", std::nullopt}, {"99999999999h", std::nullopt}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseDuration(text), expected) << text;
    }
}

TEST(CommandLineClockTimes, PicksTheNextOccurrenceInLocalTime) {
    const auto now = std::chrono::system_clock::now();
    for (const char* text : {"00:00", "23:59", "7:05", "12:30"}) {
        // Each accepted time must fall strictly after now and at most 25 hours ahead, whatever the
        // local time is when the test runs.
        const auto at = parseClockTime(text, now);
        ASSERT_TRUE(at) << text;
        EXPECT_GT(*at, now) << text;
        EXPECT_LE(*at, now + std::chrono::hours(25)) << text;
    }
    // Refused forms include hours from 24 up, minutes from 60 up, a missing colon, a one-digit
    // minute, an empty or three-digit hour, and letters.
    for (const char* text : {"24:00", "12:60", "1230", "12:3", ":30", "ab:cd", "123:00"}) {
        EXPECT_FALSE(parseClockTime(text, now)) << text;
    }
}

TEST(CommandLineBooleans, AcceptsTheUsualWords) {
    EXPECT_EQ(parseBool("YES"), true);
    EXPECT_EQ(parseBool("on"), true);
    EXPECT_EQ(parseBool("0"), false);
    EXPECT_EQ(parseBool("Off"), false);
    EXPECT_EQ(parseBool("maybe"), std::nullopt);
}

class PrefsCommandTest : public ::testing::Test {
  protected:
    // Pointing XDG_CONFIG_HOME at the temporary directory keeps each test's preferences out of the
    // user's configuration and apart from the other tests.
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    int run(std::vector<const char*> args) {
        // runCommandLine takes argv-style arguments, so the program name goes first. Both streams
        // are cleared so each call's output stands alone.
        args.insert(args.begin(), "velto");
        out.str("");
        err.str("");
        return runCommandLine(static_cast<int>(args.size()), args.data(), out, err, false);
    }

    testing::TemporaryDirectory home;
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(PrefsCommandTest, SetAndWatchChangeTheStoredDocument) {
    EXPECT_EQ(run({"prefs", "set", "clamshellBatteryFloorPercent", "35"}), exitDone);
    EXPECT_EQ(run({"prefs", "watch", "add", "/usr/bin/make", "--name", "Make"}), exitDone);
    // Adding the same path again replaces the entry rather than duplicating it, so one entry with
    // the later name remains.
    EXPECT_EQ(
        run({"prefs", "watch", "add", "/usr/bin/make", "--name", "GNU Make", "--path", "/usr/bin/make"}),
        exitDone);
    ASSERT_EQ(run({"--json", "prefs", "show"}), exitDone);
    const auto document = json::parse(out.str());
    EXPECT_EQ(document["activeControls"]["clamshellBatteryFloorPercent"], 35);
    ASSERT_EQ(document["watchedApplications"].size(), 1U);
    EXPECT_EQ(document["watchedApplications"][0]["displayName"], "GNU Make");
    EXPECT_EQ(run({"prefs", "watch", "remove", "/usr/bin/make"}), exitDone);
    // Removing an entry that is already gone fails with exitFailed, not with a usage error.
    EXPECT_EQ(run({"prefs", "watch", "remove", "/usr/bin/make"}), exitFailed);
}

TEST_F(PrefsCommandTest, UsageErrorsExitTwoWithOneLineAndChangeNothing) {
    const std::vector<std::vector<const char*>> cases{
        {"prefs", "set", "clamshellBatteryFloorPercent", "70"},
        {"prefs", "set", "preferLowPowerMode", "maybe"},
        {"prefs", "set", "noSuchKey", "1"},
        {"prefs", "set", "clamshellMaximumDurationMinutes", "20x"},
        {"prefs"},
        {"bogus"},
        {}};
    for (const auto& args : cases) {
        EXPECT_EQ(run(args), exitUsage) << (args.empty() ? "(none)" : args[0]);
        const auto text = err.str();
        // Each usage error writes exactly one line to the error stream.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    // None of the cases, including the ones naming a valid key, may create the preferences file.
    EXPECT_FALSE(std::filesystem::exists(home / "io.velto.Velto.dev/preferences.v1"));
}

}  // namespace
}  // namespace velto::cli
