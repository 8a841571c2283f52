/*
 * Tests the JSON decoding, encoding and normalising of VeltoPreferences, with each case run
 * through json::decode or json::encode. The cases cover the defaults and how missing or null keys
 * fall back to them. They check byte-exact output that always carries version 5, and the clamping
 * of clamshell limits on decode, construction and normalize. They also cover documents rejected as
 * a whole with JsonDecodingError, the dropping of empty and repeated application ids, and legacy
 * profile selection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoSpikeCore/VeltoPreferences.hpp"

namespace velto {
namespace {

// Keeps the stored order, so comparisons check both which applications survive normalising and the
// order they are in.
std::vector<std::string> ids(const VeltoPreferences& preferences) {
    std::vector<std::string> result;
    for (const auto& application : preferences.watchedApplications) {
        result.push_back(application.id);
    }
    return result;
}

VeltoPreferences decode(const std::string& text) {
    return json::decode<VeltoPreferences>(text);
}

// Written in exactly the key order and form that encode emits, so the encoded text can be compared
// byte for byte; 240 and 30 lie inside the clamp ranges (15–480 and 10–50), so decoding leaves
// them unchanged.
const std::string controls =
    R"({"preventDisplayIdleSleep":true,"preventSystemIdleSleep":false,"requestClamshellProtection":true,)"
    R"("clamshellMaximumDurationMinutes":240,"clamshellBatteryFloorPercent":30,"preferLowPowerMode":false})";
// Only beta carries executablePath; alpha and gamma omit it, which checks that an absent path is
// still absent when the record is written back.
const std::string threeApplications =
    R"([{"id":"alpha","displayName":"Alpha"},{"id":"beta","displayName":"Beta","executablePath":"/usr/bin/beta"},)"
    R"({"id":"gamma","displayName":"Gamma"}])";
// Uppercase on purpose: the legacy test matches it against a lowercase copy.
const std::string selected = "0F6B2F4E-9E55-4C1B-8E0A-3A3C5B6D7E8F";

TEST(VeltoPreferences, DefaultsAndEmptyDocument) {
    const auto& defaults = VeltoPreferences::defaults();
    EXPECT_EQ(defaults.version, 5);
    // The fourth and fifth arguments are the clamshell minutes and battery floor, as the clamp
    // test's direct construction shows; the defaults are 120 and 20.
    EXPECT_EQ(defaults.activeControls, (AtomicControlPreferences(false, true, false, 120, 20, true)));
    EXPECT_EQ(VeltoPreferences::defaultControls(), defaults.activeControls);
    EXPECT_TRUE(defaults.watchedApplications.empty());
    EXPECT_EQ(decode("{}"), defaults);
    // A null object or list is treated the same as a missing key.
    EXPECT_EQ(decode(R"({"activeControls":null,"watchedApplications":null})"), defaults);
}

TEST(VeltoPreferences, EncodingIsByteStableAndCurrentForm) {
    VeltoPreferences preferences =
        decode(R"({"activeControls":)" + controls + R"(,"watchedApplications":)" + threeApplications + "}");
    // Set to 7 only to show that the encoded text still says 5.
    preferences.version = 7;
    const std::string text = json::encode(preferences);
    EXPECT_EQ(text, R"({"version":5,"activeControls":)" + controls + R"(,"watchedApplications":)" +
                        threeApplications + "}");
    // Round trip: decoding the output and encoding it again gives the same bytes.
    EXPECT_EQ(json::encode(decode(text)), text);
    // The legacy keys are read but never written.
    EXPECT_EQ(text.find("selectedProfileID"), std::string::npos);
    EXPECT_EQ(text.find("profiles"), std::string::npos);

    // Writing does not clamp: the record's current values go out as they are.
    preferences.activeControls.clamshellMaximumDurationMinutes = 1000;
    // Decoding would clamp 1000 to 480, but encode writes the stored value.
    EXPECT_NE(json::encode(preferences).find(R"("clamshellMaximumDurationMinutes":1000)"), std::string::npos);
}

TEST(VeltoPreferences, ControlLimitsDefaultAndClamp) {
    // Builds activeControls from the four required booleans plus an optional limits fragment; the
    // fragment must end with a comma because it is spliced in before preferLowPowerMode.
    const auto withLimits = [](const std::string& limits) {
        return decode(R"({"activeControls":{"preventDisplayIdleSleep":false,"preventSystemIdleSleep":true,)"
                      R"("requestClamshellProtection":false,)" +
                      limits + R"("preferLowPowerMode":true}})")
            .activeControls;
    };
    const auto absent = withLimits("");
    EXPECT_EQ(absent.clamshellMaximumDurationMinutes, 120);
    EXPECT_EQ(absent.clamshellBatteryFloorPercent, 20);
    const auto null =
        withLimits(R"("clamshellMaximumDurationMinutes":null,"clamshellBatteryFloorPercent":null,)");
    EXPECT_EQ(null, absent);

    // Input and expected minutes, clamped to 15–480: 5 becomes 15, 1000 becomes 480, and the int64
    // extremes land on the bounds without overflowing.
    const std::vector<std::pair<std::int64_t, std::int64_t>> minutes{
        {5, 15}, {1000, 480}, {15, 15}, {480, 480}, {-60, 15}, {INT64_MIN, 15}, {INT64_MAX, 480}};
    for (const auto& [in, out] : minutes) {
        EXPECT_EQ(withLimits(R"("clamshellMaximumDurationMinutes":)" + std::to_string(in) + ",")
                      .clamshellMaximumDurationMinutes,
                  out)
            << in;
        // The constructor applies the same clamp as decoding.
        EXPECT_EQ(
            AtomicControlPreferences(false, false, false, in, 20, false).clamshellMaximumDurationMinutes,
            out);
    }
    // The battery floor is clamped to 10–50: 0 and -3 become 10, and 90 becomes 50.
    const std::vector<std::pair<std::int64_t, std::int64_t>> floors{
        {0, 10}, {-3, 10}, {90, 50}, {10, 10}, {50, 50}};
    for (const auto& [in, out] : floors) {
        EXPECT_EQ(withLimits(R"("clamshellBatteryFloorPercent":)" + std::to_string(in) + ",")
                      .clamshellBatteryFloorPercent,
                  out)
            << in;
    }

    AtomicControlPreferences direct;
    direct.clamshellMaximumDurationMinutes = 2;  // setting a field does not normalise
    EXPECT_EQ(direct.clamshellMaximumDurationMinutes, 2);
    // normalize raises 2 to the 15-minute minimum.
    direct.normalize();
    EXPECT_EQ(direct.clamshellMaximumDurationMinutes, 15);
}

TEST(VeltoPreferences, RequiredKeysAndWrongTypesFailTheDocument) {
    // Each document must fail as a whole. The cases are: a missing preferLowPowerMode, 0 in a
    // boolean, a string in an integer, 1e30 in an integer, wrong container types, an application
    // missing displayName or id, a non-string path or id, a bad selectedProfileID, and a top level
    // that is an array, null or empty text.
    const std::vector<std::string> bad{
        R"({"activeControls":{"preventDisplayIdleSleep":false,"preventSystemIdleSleep":true,"requestClamshellProtection":false}})",
        R"({"activeControls":{"preventDisplayIdleSleep":0,"preventSystemIdleSleep":true,"requestClamshellProtection":false,"preferLowPowerMode":true}})",
        R"({"activeControls":{"preventDisplayIdleSleep":false,"preventSystemIdleSleep":true,"requestClamshellProtection":false,"preferLowPowerMode":true,"clamshellBatteryFloorPercent":"20"}})",
        R"({"activeControls":{"preventDisplayIdleSleep":false,"preventSystemIdleSleep":true,"requestClamshellProtection":false,"preferLowPowerMode":true,"clamshellMaximumDurationMinutes":1e30}})",
        R"({"activeControls":[]})",
        R"({"watchedApplications":{}})",
        R"({"watchedApplications":[{"id":"a"}]})",
        R"({"watchedApplications":[{"displayName":"A"}]})",
        R"({"watchedApplications":[{"id":"a","displayName":"A","executablePath":5}]})",
        R"({"watchedApplications":[{"id":1,"displayName":"A"}]})",
        R"({"selectedProfileID":"not-a-uuid"})",
        R"({"selectedProfileID":5})",
        "[]",
        "null",
        "",
    };
    for (const auto& text : bad) {
        EXPECT_THROW(decode(text), JsonDecodingError) << text;
    }
}

TEST(VeltoPreferences, VersionIsNeverReadAndAlwaysWrittenAsFive) {
    // Every version value, even one of the wrong type, is ignored, so each document decodes to the
    // defaults.
    for (const char* version : {"3", "9", R"("five")", "null", "[1]"}) {
        const auto decoded = decode(std::string(R"({"version":)") + version + "}");
        EXPECT_EQ(decoded, VeltoPreferences::defaults()) << version;
    }
    // The constructor discards the 7 it is given.
    const VeltoPreferences constructed(7, AtomicControlPreferences(), {});
    EXPECT_EQ(constructed.version, 5);
}

TEST(VeltoPreferences, NormalisationDropsEmptyAndRepeatedIdentifiers) {
    VeltoPreferences preferences;
    // Holds repeats, an empty id, a space-only id and a capitalised id.
    preferences.watchedApplications = {
        {"alpha", "First Alpha", "/a"},          {"beta", "Beta", std::nullopt},
        {"alpha", "Second Alpha", std::nullopt}, {"", "Nameless", std::nullopt},
        {"gamma", "Gamma", std::nullopt},        {" ", "Blank", std::nullopt},
        {"Alpha", "Capital", std::nullopt}};
    preferences.version = 2;
    preferences.normalize();
    // The first occurrence of each id is kept and only the empty id is dropped; " " and "Alpha"
    // survive because ids are compared exactly, neither trimmed nor case-folded.
    EXPECT_EQ(ids(preferences), (std::vector<std::string>{"alpha", "beta", "gamma", " ", "Alpha"}));
    // The kept alpha is the first one, whole, with its own name and path; nothing is merged from
    // the later duplicate.
    EXPECT_EQ(preferences.watchedApplications[0].displayName, "First Alpha");
    EXPECT_EQ(preferences.watchedApplications[0].executablePath, "/a");
    // normalize also resets the version to 5.
    EXPECT_EQ(preferences.version, 5);

    // A second normalize changes nothing.
    const VeltoPreferences once = preferences;
    preferences.normalize();
    EXPECT_EQ(preferences, once);

    // Decoding normalises too, and keeps the path absent when it is missing or null.
    const auto decoded = decode(
        R"({"watchedApplications":[{"id":"a","displayName":"A","executablePath":null},{"id":"a","displayName":"B"},)"
        R"({"id":"","displayName":"E"}]})");
    // Of the three entries, the second repeats "a" and the third has an empty id, which leaves
    // one.
    ASSERT_EQ(decoded.watchedApplications.size(), 1U);
    EXPECT_EQ(decoded.watchedApplications[0], (WatchedApplication{"a", "A", std::nullopt}));
}

TEST(VeltoPreferences, LegacyProfilesPickTheWatchedApplications) {
    // Builds a version 3 document with the three applications, the selected UUID and the given
    // profiles, and returns the ids that survive decoding.
    const auto legacy = [&](const std::string& profiles) {
        return ids(decode(R"({"version":3,"watchedApplications":)" + threeApplications +
                          R"(,"selectedProfileID":")" + selected + R"(","profiles":)" + profiles + "}"));
    };
    using Ids = std::vector<std::string>;
    const std::string lower = "0f6b2f4e-9e55-4c1b-8e0a-3a3c5b6d7e8f";
    // The lowercase profile id still matches the uppercase selection.
    EXPECT_EQ(legacy(R"([{"id":")" + lower + R"(","watchedApplicationIDs":["gamma","alpha"]}])"),
              (Ids{"alpha", "gamma"}));  // the order of watchedApplications, not of the profile
    // A selected profile whose ids match no application leaves none watched.
    EXPECT_EQ(legacy(R"([{"id":")" + selected + R"(","watchedApplicationIDs":["nobody","else"]}])"), Ids{});
    EXPECT_EQ(legacy(R"([{"id":")" + selected + R"("}])"), Ids{});  // no identifiers: nothing picked
    EXPECT_EQ(legacy(R"([{"id":")" + selected + R"(","watchedApplicationIDs":null}])"), Ids{});
    EXPECT_EQ(legacy(R"([{"id":")" + selected +
                     R"(","watchedApplicationIDs":["beta"]},)"
                     R"({"id":")" +
                     selected + R"(","watchedApplicationIDs":["gamma"]}])"),
              Ids{"beta"});  // the first profile with the UUID is the selected one
    const Ids all{"alpha", "beta", "gamma"};
    // When no profile carries the selected UUID, all applications stay; the same holds for an
    // empty or null profiles list.
    EXPECT_EQ(legacy(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","watchedApplicationIDs":["beta"]}])"),
              all);
    EXPECT_EQ(legacy("[]"), all);
    EXPECT_EQ(legacy("null"), all);

    // The legacy keys are only read when a profile is selected.
    EXPECT_EQ(ids(decode(R"({"watchedApplications":)" + threeApplications + R"(,"profiles":"garbage"})")),
              all);
    EXPECT_EQ(ids(decode(R"({"watchedApplications":)" + threeApplications +
                         R"(,"selectedProfileID":null,"profiles":[{"id":5}]})")),
              all);
    // Once a profile is selected, profiles must be well formed: a string list, a non-UUID id, a
    // missing id or non-string application ids each fail the whole decode, even in a profile that
    // does not match.
    for (const char* profiles :
         {R"("garbage")", R"([{"id":"nope"}])", R"([{"watchedApplicationIDs":[]}])",
          R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","watchedApplicationIDs":[1]}])"}) {
        EXPECT_THROW(legacy(profiles), JsonDecodingError) << profiles;
    }
}

}  // namespace
}  // namespace velto
