/*
 * Tests VeltoPreferencesStore's load and save over a UserDefaults suite in a temporary directory.
 * Missing or undecodable documents load as defaults and stay untouched, and documents already in
 * the current form are not rewritten. Legacy, out-of-range and differently formatted documents are
 * written back once in the canonical encoding, and a second load changes nothing. save stores the
 * record as given, and only load clamps it. The fixture's inode() shows whether load replaced the
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/VeltoPreferencesStore.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace velto {
namespace {

// A store over a fresh suite directory. A write always replaces the key's file (atomic rename), so
// the file's inode tells whether load wrote anything.
class PreferencesStoreTest : public ::testing::Test {
  protected:
    testing::TemporaryDirectory directory;
    // Members start in declaration order, so directory must come before defaults, and defaults
    // before store.
    UserDefaults defaults = UserDefaults::atDirectory(directory / "io.velto.Velto.dev");
    VeltoPreferencesStore store{defaults, "preferences.v1"};

    std::string path() const { return defaults.directory() + "/preferences.v1"; }
    // Gives 0 when the key's file doesn't exist.
    ino_t inode() const {
        struct stat info {};
        return ::stat(path().c_str(), &info) == 0 ? info.st_ino : 0;
    }
    std::string stored() const { return defaults.dataForKey("preferences.v1").value_or("<none>"); }
};

TEST_F(PreferencesStoreTest, MissingValueGivesDefaultsAndWritesNothing) {
    EXPECT_EQ(store.load(), VeltoPreferences::defaults());
    EXPECT_EQ(defaults.dataForKey("preferences.v1"), std::nullopt);
}

// The cases are truncated JSON, invalid bytes, activeControls missing fields, an array, and
// profiles that is not an array. Each gives defaults without touching the stored bytes.
TEST_F(PreferencesStoreTest, UnreadableDocumentGivesDefaultsAndStaysByteForByte) {
    for (const std::string& bytes :
         {std::string("{\"activeControls\":"), std::string("\xff\xfe garbage\0", 12),
          std::string(R"({"activeControls":{"preventDisplayIdleSleep":true}})"), std::string("[]"),
          std::string(R"({"selectedProfileID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","profiles":7})")}) {
        defaults.setData("preferences.v1", bytes);
        const ino_t before = inode();
        EXPECT_EQ(store.load(), VeltoPreferences::defaults());
        EXPECT_EQ(stored(), bytes);
        EXPECT_EQ(inode(), before);
    }
}

// The non-ASCII display name must also survive save and load unchanged.
TEST_F(PreferencesStoreTest, CurrentDocumentIsReturnedWithoutWriting) {
    VeltoPreferences preferences;
    preferences.activeControls.preferLowPowerMode = false;
    preferences.watchedApplications = {{"org.example.build", "构建", "/usr/bin/make"}};
    store.save(preferences);
    const ino_t before = inode();
    EXPECT_EQ(store.load(), preferences);
    EXPECT_EQ(inode(), before);
}

// The legacy document keeps only the watched applications listed by its selected profile and drops
// profiles. outOfRange holds 5 minutes and 90 percent. spaced holds in-range values in other
// bytes, so only its formatting is rewritten.
TEST_F(PreferencesStoreTest, IrregularDocumentsAreWrittenBackInTheCurrentFormOnce) {
    const std::string legacy =
        R"({"version":3,"selectedProfileID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
        R"("profiles":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","watchedApplicationIDs":["b"]}],)"
        R"("watchedApplications":[{"id":"a","displayName":"A"},{"id":"b","displayName":"B"}]})";
    const std::string outOfRange =
        R"({"activeControls":{"preventDisplayIdleSleep":false,"preventSystemIdleSleep":true,)"
        R"("requestClamshellProtection":false,"clamshellMaximumDurationMinutes":5,)"
        R"("clamshellBatteryFloorPercent":90,"preferLowPowerMode":true}})";
    // The same record in other bytes: white space, another key order, a missing version.
    const std::string spaced =
        R"({ "watchedApplications" : [], "activeControls" : {"preventDisplayIdleSleep":false,"preventSystemIdleSleep":true,)"
        R"("requestClamshellProtection":false,"clamshellMaximumDurationMinutes":120,)"
        R"("clamshellBatteryFloorPercent":20,"preferLowPowerMode":true} })";

    for (const auto& document : {legacy, outOfRange, spaced}) {
        defaults.setData("preferences.v1", document);
        const auto loaded = store.load();
        EXPECT_EQ(stored(), json::encode(loaded)) << document;
        EXPECT_EQ(stored().find("profiles"), std::string::npos);

        const ino_t afterFirst = inode();
        EXPECT_EQ(store.load(), loaded);
        EXPECT_EQ(inode(), afterFirst) << "the second load found something to change";
    }

    defaults.setData("preferences.v1", legacy);
    const auto migrated = store.load();
    ASSERT_EQ(migrated.watchedApplications.size(), 1U);
    EXPECT_EQ(migrated.watchedApplications[0].id, "b");

    defaults.setData("preferences.v1", outOfRange);
    const auto clamped = store.load().activeControls;
    // 5 minutes is raised to 15, and a 90 percent floor is lowered to 50.
    EXPECT_EQ(clamped.clamshellMaximumDurationMinutes, 15);
    EXPECT_EQ(clamped.clamshellBatteryFloorPercent, 50);
}

// save stores 1000 unchanged. The next load clamps it to 480 and writes that back.
TEST_F(PreferencesStoreTest, SaveWritesTheRecordUnchangedAndLoadRepairsIt) {
    VeltoPreferences preferences;
    preferences.activeControls.clamshellMaximumDurationMinutes = 1000;
    store.save(preferences);
    EXPECT_NE(stored().find(R"("clamshellMaximumDurationMinutes":1000)"), std::string::npos);

    EXPECT_EQ(store.load().activeControls.clamshellMaximumDurationMinutes, 480);
    EXPECT_NE(stored().find(R"("clamshellMaximumDurationMinutes":480)"), std::string::npos);

    // Saving over an unreadable document replaces it.
    defaults.setData("preferences.v1", "garbage");
    store.save(VeltoPreferences::defaults());
    EXPECT_EQ(stored(), json::encode(VeltoPreferences::defaults()));
}

// The default suite is the development service's host bundle identifier. A suite equal to the main
// bundle identifier maps to standard(), another valid suite to its own suite, and an invalid suite
// name falls back to standard().
TEST(VeltoPreferencesStore, ChoosesTheDatabaseBySuiteName) {
    EXPECT_EQ(VeltoPreferencesStore::defaultSuiteName(),
              VeltoPrivilegedService::development().hostBundleIdentifier);
    EXPECT_STREQ(VeltoPreferencesStore::defaultKey, "preferences.v1");

    platform::setMainBundleIdentifier(std::string("io.velto.StoreTest"));
    EXPECT_EQ(VeltoPreferencesStore("io.velto.StoreTest", "k").defaults(), UserDefaults::standard());
    EXPECT_EQ(VeltoPreferencesStore("io.velto.Other", "k").defaults(),
              *UserDefaults::suite("io.velto.Other"));
    EXPECT_EQ(VeltoPreferencesStore("not/a/suite", "k").defaults(), UserDefaults::standard());
    // With no main bundle identifier, the default store uses the suite of the default name.
    platform::setMainBundleIdentifier(std::nullopt);
    EXPECT_EQ(VeltoPreferencesStore().defaults(),
              *UserDefaults::suite(VeltoPreferencesStore::defaultSuiteName()));
    EXPECT_EQ(VeltoPreferencesStore().key(), "preferences.v1");
}

// With a refused key, load still returns defaults while save throws, and no file appears outside
// the suite.
TEST(VeltoPreferencesStore, RefusedKeyLoadsDefaultsAndSavesNothing) {
    const testing::TemporaryDirectory directory;
    const VeltoPreferencesStore store(UserDefaults::atDirectory(directory / "suite"), "../outside");
    EXPECT_EQ(store.load(), VeltoPreferences::defaults());
    EXPECT_THROW(store.save(VeltoPreferences::defaults()), UserDefaultsKeyError);
    EXPECT_FALSE(fs::readFile(directory / "outside"));
}

}  // namespace
}  // namespace velto
