// The clamshell watchdog: its script, character for character, and the script run for real by
// /bin/sh as root with the real pmset tool, a fake sysfs battery and a temporary state file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "Support/HelperSandbox.hpp"
#include "PrivilegedCommandRunner.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HelperSandbox;
using testing::waitUntil;

// The search resumes after the inserted text, so text that the replacement itself contains is not
// replaced again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ClamshellWatchdogScriptTests, IsTheDocumentedOneLineLoopWithTheMarkerQuotedForTheShell) {
    // The marker path sits in single quotes, with its own quote written as '\'', so the shell
    // expands nothing in it. The loop stops when the owner pid is gone, the marker is gone, date
    // +%s reaches the deadline, or the percent on battery power is at or below the floor. It then
    // re-enables sleep and removes the marker.
    const std::string documented =
        R"(while /bin/kill -0 4321 2>/dev/null && /bin/test -f '/home/o'\''brien/$x y/m.json'; do now=$(/bin/date +%s); [ "$now" -ge 1800000600 ] && break; power=$(/usr/bin/pmset -g batt 2>/dev/null); case "$power" in *"Battery Power"*) percent=$(printf '%s\n' "$power" | /usr/bin/sed -n 's/.*[[:space:]]\([0-9][0-9]*\)%.*/\1/p' | /usr/bin/head -n 1); [ -n "$percent" ] && [ "$percent" -le 25 ] && break ;; esac; /bin/sleep 2; done; /usr/bin/pmset -a disablesleep 0; /bin/rm -f '/home/o'\''brien/$x y/m.json')";
    EXPECT_EQ(clamshellWatchdogScript(4321, "/home/o'brien/$x y/m.json", 1800000600, 25, "/usr/bin/pmset"),
              documented);
    // Only the pmset path in the script changes with the last argument.
    EXPECT_EQ(
        clamshellWatchdogScript(4321, "/home/o'brien/$x y/m.json", 1800000600, 25, "/opt/velto/bin/pmset"),
        replaceAll(documented, "/usr/bin/pmset", "/opt/velto/bin/pmset"));
}

class ClamshellWatchdogTests : public ::testing::Test {
  protected:
    HelperSandbox sandbox;
    std::unique_ptr<Child> owner;

    void SetUp() override {
        // The watchdog inherits these, so that its pmset runs read and change the sandbox.
        for (const auto& [name, value] : sandbox.variables()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        // Sessions start on mains power at 90 %, so neither the floor nor the power source ends
        // one unless a test changes it.
        sandbox.setPower(90, false);
    }
    void TearDown() override {
        for (const auto& [name, value] : sandbox.variables()) {
            ::unsetenv(name.c_str());
        }
    }

    // Disables sleep, writes the marker and starts a watchdog for a live owner.
    std::string activate(const std::string& markerName, double secondsLeft, int floor) {
        const std::string marker = sandbox.directory / markerName;
        fs::writeAtomically(marker, "{}");
        // Sleep is disabled before the watchdog starts, so re-enabled sleep can only come from the
        // watchdog.
        EXPECT_EQ(runPMSet({"-a", "disablesleep", "1"}), (PMSetResult{0, std::nullopt}));
        EXPECT_TRUE(sandbox.sleepDisabled());
        // A long-lived child gives the watchdog a live owner pid that the test can kill.
        owner = std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "600"}, sandbox.environment(),
                                        sandbox.outputPath("owner"));
        const auto now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // The deadline is now plus secondsLeft in whole epoch seconds, truncated, so -1 puts it
        // already in the past.
        startClamshellWatchdog(owner->pid(), marker, static_cast<std::int64_t>(now + secondsLeft), floor);
        return marker;
    }

    bool sessionEnds(const std::string& marker, std::chrono::milliseconds limit = 6s) {
        // A session counts as ended only when sleep is enabled again and the marker is gone, the
        // script's two final steps.
        return waitUntil([&] { return !sandbox.sleepDisabled() && !std::filesystem::exists(marker); }, limit);
    }
};

TEST_F(ClamshellWatchdogTests, EndsWhenTheOwnerIsKilled) {
    const auto marker = activate("marker.json", 600, 20);
    // 2.5 s is longer than one 2 s pass of the loop, so the watchdog has checked at least once
    // without ending.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(sandbox.sleepDisabled());
    owner->kill(SIGKILL);
    owner->waitExit(5s);
    EXPECT_TRUE(sessionEnds(marker));
}

TEST_F(ClamshellWatchdogTests, EndsWhenTheMarkerIsRemovedEvenWithQuotesSpacesAndDollarsInItsPath) {
    fs::createDirectories(sandbox.directory / "it's a $HOME");
    // The directory name holds a quote, spaces and $HOME, all of which the script's quoting must
    // keep literal.
    const auto marker = activate("it's a $HOME/clamshell-session.json", 600, 20);
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(sandbox.sleepDisabled()) << "the quoted path names the existing marker";
    fs::removeFile(marker);
    EXPECT_TRUE(sessionEnds(marker));
}

TEST_F(ClamshellWatchdogTests, EndsAtOnceWhenTheDeadlineHasPassed) {
    const auto marker = activate("marker.json", -1, 20);
    EXPECT_TRUE(sessionEnds(marker, 3s));
}

TEST_F(ClamshellWatchdogTests, EndsWhenTheBatteryReachesTheFloorOnBatteryPower) {
    sandbox.setPower(21, true);
    const auto marker = activate("marker.json", 600, 20);
    std::this_thread::sleep_for(2500ms);
    // 21 is above the floor of 20. The next reading of 20 meets it, because the script compares
    // with -le.
    EXPECT_TRUE(sandbox.sleepDisabled()) << "21 % is above a floor of 20 %";
    sandbox.setPower(20, true);
    EXPECT_TRUE(sessionEnds(marker));
}

TEST_F(ClamshellWatchdogTests, IgnoresTheFloorOnMainsPower) {
    sandbox.setPower(5, false);
    const auto marker = activate("marker.json", 600, 20);
    // Two passes at 5 % on mains leave the session running, since the floor is checked only on
    // battery power.
    std::this_thread::sleep_for(4500ms);
    EXPECT_TRUE(sandbox.sleepDisabled());
    EXPECT_TRUE(std::filesystem::exists(marker));
    fs::removeFile(marker);
    EXPECT_TRUE(sessionEnds(marker));
}

}  // namespace
}  // namespace velto
