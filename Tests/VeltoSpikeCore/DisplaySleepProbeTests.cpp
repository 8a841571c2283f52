/*
 * Tests the probe that runs the power-settings tool with displaysleepnow and captures what it did.
 * Shell scripts take the tool's place, so each test controls output and exit status. The probe
 * returns the path, exit status and both output streams as one value, and a nonzero status is an
 * ordinary result. ProcessLaunchError is thrown only when the program cannot be started. The JSON
 * form of the result is checked as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/DisplaySleepProbe.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"

namespace velto {
namespace {

// Stand-ins for the power-settings tool: small shell scripts in a temporary directory.
class DisplaySleepProbeTest : public ::testing::Test {
  protected:
    testing::TemporaryDirectory directory;

    // Writes the body as an executable shell script and returns its path.
    std::string tool(const std::string& name, const std::string& body) const {
        const std::string path = directory.write(name, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

TEST_F(DisplaySleepProbeTest, SuccessfulRunReturnsPathStatusAndOutput) {
    const std::string path = tool("pmset", "echo \"asked: $*\"");
    EXPECT_TRUE(DisplaySleepProbe::isAvailable(path));
    // The echoed text shows the tool receives displaysleepnow as its only argument.
    EXPECT_EQ(DisplaySleepProbe::sleepNow(path),
              (DisplaySleepResult{path, 0, "asked: displaysleepnow\n", ""}));

    const std::string silent = tool("silent", "exit 0");
    EXPECT_EQ(DisplaySleepProbe::sleepNow(silent), (DisplaySleepResult{silent, 0, "", ""}));
}

TEST_F(DisplaySleepProbeTest, FailingToolIsAResultNotAnError) {
    const std::string path = tool("pmset", "echo 'pmset: no display to put to sleep' >&2; exit 1");
    const auto result = DisplaySleepProbe::sleepNow(path);
    // Exit status 1 and the stderr text come back inside the result rather than as an exception.
    EXPECT_EQ(result, (DisplaySleepResult{path, 1, "", "pmset: no display to put to sleep\n"}));
}

// Bytes that are not valid UTF-8 come back as the replacement character EF BF BD in both streams,
// one per invalid byte here.
TEST_F(DisplaySleepProbeTest, InvalidUtf8BecomesReplacementCharacters) {
    const auto result = DisplaySleepProbe::sleepNow(tool("pmset", R"(printf 'a\377b\n'; printf '\303' >&2)"));
    EXPECT_EQ(result.standardOutput,
              "a\xEF\xBF\xBD"
              "b\n");
    EXPECT_EQ(result.standardError, "\xEF\xBF\xBD");
}

TEST_F(DisplaySleepProbeTest, OutputLargerThanAPipeHoldsComesBackWhole) {
    // Both streams far beyond a pipe's 64 KiB, stderr first: a reader that waited for the exit first
    // would hang here for ever.
    const auto result = DisplaySleepProbe::sleepNow(
        tool("pmset",
             "head -c 5000000 /dev/zero | tr '\\0' e >&2; head -c 6000000 /dev/zero | tr '\\0' o; exit 2"));
    // Exit status 2 is still reported after the 5000000-byte and 6000000-byte streams are each
    // read in full.
    EXPECT_EQ(result.terminationStatus, 2);
    EXPECT_EQ(result.standardError.size(), 5000000U);
    EXPECT_EQ(result.standardOutput.size(), 6000000U);
    EXPECT_EQ(result.standardOutput.find_first_not_of('o'), std::string::npos);
}

// A missing path fails to start with errno ENOENT. A file without execute bits and a directory are
// reported as unavailable, and running the former throws.
TEST_F(DisplaySleepProbeTest, MissingOrNonExecutableToolCannotBeStarted) {
    const std::string missing = directory / "no-such-pmset";
    EXPECT_FALSE(DisplaySleepProbe::isAvailable(missing));
    try {
        DisplaySleepProbe::sleepNow(missing);
        FAIL() << "no start error";
    } catch (const ProcessLaunchError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
    const std::string plain = directory.write("plain", "#!/bin/sh\n");
    ::chmod(plain.c_str(), 0644);
    EXPECT_FALSE(DisplaySleepProbe::isAvailable(plain));
    EXPECT_THROW(DisplaySleepProbe::sleepNow(plain), ProcessLaunchError);
    EXPECT_FALSE(DisplaySleepProbe::isAvailable(directory.path()));  // a directory is no tool
}

TEST(DisplaySleepProbe, NamesThePowerSettingsTool) {
    // With no argument, both functions use the build-configured path build::pmsetPath.
    EXPECT_EQ(DisplaySleepProbe::executable(), build::pmsetPath);
    EXPECT_EQ(DisplaySleepProbe::isAvailable(), DisplaySleepProbe::isAvailable(build::pmsetPath));
}

TEST(DisplaySleepResult, JsonFormRequiresAllFourKeys) {
    const DisplaySleepResult result{"/usr/bin/pmset", 1, "", "no display\n"};
    EXPECT_EQ(
        json::encode(result),
        R"({"executable":"/usr/bin/pmset","terminationStatus":1,"standardOutput":"","standardError":"no display\n"})");
    EXPECT_EQ(json::decode<DisplaySleepResult>(json::encode(result)), result);
    // Decoding requires all four keys and a numeric status, so a missing standardError or a status
    // given as a string throws JsonDecodingError.
    for (
        const char* bad :
        {R"({"executable":"/usr/bin/pmset","terminationStatus":1,"standardOutput":""})",
         R"({"executable":"/usr/bin/pmset","terminationStatus":"1","standardOutput":"","standardError":""})"}) {
        EXPECT_THROW(json::decode<DisplaySleepResult>(bad), JsonDecodingError) << bad;
    }
}

}  // namespace
}  // namespace velto
