/*
 * Tests UserDefaults, which keeps one file per key under a suite directory. It checks that values
 * of any bytes survive, that keys which are not plain file names are refused with nothing written,
 * and where suite directories are placed under XDG_CONFIG_HOME or HOME/.config. ScopedEnvironment
 * sets one environment variable for a block and puts back the old value, or unsets it, when the
 * block ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/UserDefaults.hpp"

namespace velto {
namespace {

// Returns paths relative to directory for every entry at any depth. The directory must exist, or
// the iterator throws.
std::vector<std::string> entriesBelow(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        names.push_back(entry.path().lexically_relative(directory).string());
    }
    return names;
}

// Points the per-user configuration directory somewhere disposable for one test.
class ScopedEnvironment {
  public:
    // The previous value is saved so the destructor can restore it. A null value unsets the
    // variable.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    // Only the pointer is kept, so the name must outlive the object. String literals do.
    const char* name_;
    std::optional<std::string> old_;
};

// Values are raw bytes: embedded NUL and 0xff survive, and an empty value is a present value,
// unlike nullopt. Key files are mode 0600, and removing a missing key doesn't throw.
TEST(UserDefaults, StoresReplacesAndRemovesBytesPerKey) {
    const testing::TemporaryDirectory directory;
    const auto defaults = UserDefaults::atDirectory(directory / "suite");
    EXPECT_EQ(defaults.dataForKey("preferences.v1"), std::nullopt);

    // The explicit length of 12 is needed because the text starts with a NUL.
    const std::string binary("\0\xff{not json\n", 12);
    defaults.setData("preferences.v1", binary);  // the suite directory is created on the way
    EXPECT_EQ(defaults.dataForKey("preferences.v1"), binary);
    defaults.setData("preferences.v1", "second");
    EXPECT_EQ(defaults.dataForKey("preferences.v1"), "second");
    defaults.setData("other key", "");
    EXPECT_EQ(defaults.dataForKey("other key"), "");

    struct stat info {};
    ASSERT_EQ(::stat((directory / "suite/preferences.v1").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // Only the two key files: no temporary file is left behind.
    EXPECT_EQ(entriesBelow(directory / "suite").size(), 2U);

    defaults.removeObject("preferences.v1");
    EXPECT_EQ(defaults.dataForKey("preferences.v1"), std::nullopt);
    EXPECT_NO_THROW(defaults.removeObject("preferences.v1"));
}

TEST(UserDefaults, RefusedKeysWriteNothing) {
    const testing::TemporaryDirectory directory;
    const auto defaults = UserDefaults::atDirectory(directory / "suite");
    const std::vector<std::string> refused{
        "", ".", "..", "a/b", "../escape", "/absolute", "trailing/", std::string("nul\0inside", 10)};
    for (const auto& key : refused) {
        EXPECT_FALSE(UserDefaults::isPlainName(key)) << key;
        EXPECT_THROW(defaults.setData(key, "bytes"), UserDefaultsKeyError) << key;
        EXPECT_THROW(defaults.removeObject(key), UserDefaultsKeyError) << key;
        EXPECT_EQ(defaults.dataForKey(key), std::nullopt) << key;
    }
    // A refused key must not even create the suite directory.
    EXPECT_TRUE(entriesBelow(directory.path()).empty());  // not even the suite directory

    try {
        defaults.setData("../escape", "x");
    } catch (const UserDefaultsKeyError& error) {
        // The message quotes the key as given.
        EXPECT_STREQ(error.what(), "user-defaults key \"../escape\" is not a plain file name");
    }
}

// An absolute XDG_CONFIG_HOME holds suites directly, and suite names that aren't plain names give
// nullopt.
TEST(UserDefaults, SuitesLiveUnderTheConfigurationDirectory) {
    const testing::TemporaryDirectory directory;
    {
        const ScopedEnvironment xdg("XDG_CONFIG_HOME", (directory / "xdg").c_str());
        EXPECT_EQ(UserDefaults::suite("io.velto.Velto.dev")->directory(),
                  directory / "xdg/io.velto.Velto.dev");
        EXPECT_EQ(UserDefaults::suite("a/b"), std::nullopt);
        EXPECT_EQ(UserDefaults::suite(".."), std::nullopt);
    }
    {
        // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
        const ScopedEnvironment xdg("XDG_CONFIG_HOME", "relative");
        const ScopedEnvironment home("HOME", directory.path().c_str());
        EXPECT_EQ(UserDefaults::suite("s")->directory(), directory / ".config/s");

        // standard() uses the main bundle identifier as its suite name, or velto when none is set.
        platform::setMainBundleIdentifier(std::string("io.velto.Test"));
        EXPECT_EQ(UserDefaults::standard().directory(), directory / ".config/io.velto.Test");
        // The identifier is reset so later tests see no main bundle identifier.
        platform::setMainBundleIdentifier(std::nullopt);
        EXPECT_EQ(UserDefaults::standard().directory(), directory / ".config/velto");
    }
}

}  // namespace
}  // namespace velto
