// The pmset tool as a process: the settings listing and battery report the callers parse, changes
// as root only, serialised changes, bad arguments, and display sleep with and without X.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Support/HelperSandbox.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HelperSandbox;

class PmsetToolTests : public ::testing::Test {
  protected:
    HelperSandbox sandbox;

    // Runs the tool with the sandbox environment. The readers below parse its output with the same
    // parsers the callers use.
    ProcessOutcome pmset(const std::vector<std::string>& arguments) { return sandbox.pmset(arguments); }
    std::optional<bool> lowPowerMode() {
        return LowPowerModeOutputParser::isEnabled(pmset({"-g"}).standardOutput);
    }
    LowPowerModePowerSource source() {
        return LowPowerModeOutputParser::powerSource(pmset({"-g", "batt"}).standardOutput);
    }
    // Each attribute becomes its own file under the fake sysfs power_supply/<name> directory,
    // ending in a newline.
    void supply(const std::string& name, const std::map<std::string, std::string>& attributes) {
        for (const auto& [attribute, value] : attributes) {
            fs::writeAtomically(sandbox.sysfsRoot() + "/class/power_supply/" + name + "/" + attribute,
                                value + "\n");
        }
    }
};

TEST_F(PmsetToolTests, ListsTheSettingsAndReadsBackEveryChange) {
    sandbox.setPower(70, false);
    const auto listing = pmset({"-g"});
    EXPECT_EQ(listing.exitStatus, 0);
    // Fresh state: sleep is enabled and low power mode is off.
    EXPECT_FALSE(ClamshellSleepOutputParser::isSleepDisabled(listing.standardOutput));
    EXPECT_EQ(LowPowerModeOutputParser::isEnabled(listing.standardOutput), false);

    EXPECT_EQ(pmset({"-a", "disablesleep", "1"}).exitStatus, 0);
    EXPECT_TRUE(sandbox.sleepDisabled());
    // -c sets the value for AC power, the source in use on mains, so the listing now shows low
    // power mode on.
    EXPECT_EQ(pmset({"-c", "lowpowermode", "1"}).exitStatus, 0);
    EXPECT_EQ(lowPowerMode(), true);

    // The listing shows the setting of the source in use.
    sandbox.setPower(70, true);
    // On battery power the listing shows the battery's own value, which is still off.
    EXPECT_EQ(lowPowerMode(), false);
    EXPECT_EQ(pmset({"-b", "lowpowermode", "1"}).exitStatus, 0);
    EXPECT_EQ(lowPowerMode(), true);
    // An online UPS becomes the source in use, so its own value (off) is shown until -u sets it.
    // -a then clears all three.
    supply("UPS", {{"type", "UPS"}, {"online", "1"}});
    EXPECT_EQ(lowPowerMode(), false);
    EXPECT_EQ(pmset({"-u", "lowpowermode", "1"}).exitStatus, 0);
    EXPECT_EQ(lowPowerMode(), true);
    EXPECT_EQ(pmset({"-a", "lowpowermode", "0"}).exitStatus, 0);
    EXPECT_EQ(lowPowerMode(), false);

    EXPECT_EQ(pmset({"-a", "disablesleep", "0"}).exitStatus, 0);
    EXPECT_FALSE(sandbox.sleepDisabled());
}

TEST_F(PmsetToolTests, TheBatteryReportNamesTheSourceAndTheCharge) {
    // With no power supply directories at all, the report says AC Power and lists no battery.
    EXPECT_EQ(pmset({"-g", "batt"}).standardOutput, "Now drawing from 'AC Power'\n")
        << "no supplies: a desktop";

    supply("AC", {{"type", "Mains"}, {"online", "0"}});
    supply(
        "BAT0",
        {{"type", "Battery"}, {"energy_now", "25000"}, {"energy_full", "100000"}, {"status", "Discharging"}});
    // The offline mains supply makes battery the source, and energy_now / energy_full gives 25000
    // / 100000 = 25 %.
    EXPECT_EQ(
        pmset({"-g", "batt"}).standardOutput,
        "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=BAT0)\t25%; discharging; present: true\n");

    supply("AC", {{"online", "1"}});
    supply("BAT0", {{"status", "Charging"}});
    // With mains back online, AC is the source, while the battery line still reports the charge
    // and its new status.
    EXPECT_EQ(source(), LowPowerModePowerSource::acPower);
    EXPECT_NE(pmset({"-g", "batt"}).standardOutput.find("\t25%; charging;"), std::string::npos);

    // A peripheral's battery is not the machine's.
    std::filesystem::remove_all(sandbox.sysfsRoot() + "/class/power_supply");
    // A battery with scope Device is left out. BAT1 is reported from charge_now / charge_full,
    // 1500 / 2000 = 75 %, and is still named InternalBattery-0.
    supply("hid-mouse",
           {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "3"}, {"status", "Discharging"}});
    supply("BAT1",
           {{"type", "Battery"}, {"charge_now", "1500"}, {"charge_full", "2000"}, {"status", "Discharging"}});
    EXPECT_EQ(
        pmset({"-g", "batt"}).standardOutput,
        "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=BAT1)\t75%; discharging; present: true\n");
    supply("UPS", {{"type", "UPS"}, {"online", "1"}});
    // An online UPS is taken as the source even while a discharging battery is present.
    EXPECT_EQ(source(), LowPowerModePowerSource::ups);
}

TEST_F(PmsetToolTests, RefusesChangesFromOtherUsersAndBadArguments) {
    ASSERT_EQ(pmset({"-a", "disablesleep", "1"}).exitStatus, 0);
    const auto before = fs::readFile(sandbox.statePath());
    // Runs the tool through setpriv as uid and gid 65534 with no supplementary groups, in the
    // sandbox environment.
    const auto asNobody = [&](std::vector<std::string> arguments) {
        ProcessLaunchRequest request;
        request.executable = "/usr/bin/setpriv";
        request.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", VELTO_PMSET_EXECUTABLE};
        request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
        request.environment = sandbox.environment();
        return ProcessLauncher::run(request);
    };
    for (const auto& change :
         std::vector<std::vector<std::string>>{{"-a", "disablesleep", "0"}, {"-b", "lowpowermode", "1"}}) {
        const auto refused = asNobody(change);
        EXPECT_NE(refused.exitStatus, 0);
        EXPECT_EQ(refused.standardError, "pmset: changing power settings requires root privileges.\n");
    }
    // Refused changes leave the state file byte for byte as it was.
    EXPECT_EQ(fs::readFile(sandbox.statePath()), before);
    const auto reading = asNobody({"-g"});
    EXPECT_EQ(reading.exitStatus, 0) << "anyone may read the settings";
    EXPECT_TRUE(ClamshellSleepOutputParser::isSleepDisabled(reading.standardOutput));

    // Each case is refused with the usage text. The cases are no arguments, an unknown flag, an
    // unknown -g topic, a value other than 0 or 1, a missing value, disablesleep with a flag other
    // than -a, and an extra argument.
    const std::vector<std::vector<std::string>> unknown{{},
                                                        {"-x"},
                                                        {"-g", "everything"},
                                                        {"-a", "disablesleep", "2"},
                                                        {"-a", "disablesleep"},
                                                        {"-c", "disablesleep", "1"},
                                                        {"-b", "lowpowermode", "yes"},
                                                        {"-a", "disablesleep", "1", "extra"}};
    for (const auto& arguments : unknown) {
        const auto outcome = pmset(arguments);
        EXPECT_NE(outcome.exitStatus, 0) << ::testing::PrintToString(arguments);
        EXPECT_NE(outcome.standardError.find("usage: pmset"), std::string::npos)
            << ::testing::PrintToString(arguments);
    }
    // Bad arguments write nothing to the state file either.
    EXPECT_EQ(fs::readFile(sandbox.statePath()), before);
}

TEST_F(PmsetToolTests, ConcurrentChangesAreNeverLost) {
    const std::vector<std::vector<std::string>> changes{{"-a", "disablesleep", "1"},
                                                        {"-c", "lowpowermode", "1"},
                                                        {"-b", "lowpowermode", "1"},
                                                        {"-u", "lowpowermode", "1"}};
    // Each round starts with no state file and runs four changes to four different keys at once.
    // If one change overwrote another's, the merged document would miss a key.
    for (int round = 0; round < 8; ++round) {
        fs::removeFile(sandbox.statePath());
        std::vector<std::thread> writers;
        for (const auto& change : changes) {
            writers.emplace_back([&, change] { EXPECT_EQ(pmset(change).exitStatus, 0); });
        }
        for (auto& writer : writers) {
            writer.join();
        }
        // Comparing parsed documents ignores key order and spacing in the file.
        EXPECT_EQ(json::parse(*fs::readFile(sandbox.statePath())),
                  json::parse(
                      R"({"sleepDisabled":true,"lowPowerMode":{"acPower":true,"battery":true,"ups":true}})"))
            << "round " << round;
    }
}

TEST_F(PmsetToolTests, ADamagedStateFileIsReportedAndThenReplacedByAChange) {
    // Truncated JSON makes the state file unreadable as a document.
    fs::writeAtomically(sandbox.statePath(), "{\"sleepDisa");
    const auto listing = pmset({"-g"});
    EXPECT_NE(listing.exitStatus, 0) << "a damaged file is never read as sleep enabled";
    EXPECT_NE(listing.standardError, "");
    // A change still succeeds on the damaged file and writes a whole document, after which the
    // listing works again.
    EXPECT_EQ(pmset({"-a", "disablesleep", "0"}).exitStatus, 0);
    EXPECT_EQ(pmset({"-g"}).exitStatus, 0);
}

TEST_F(PmsetToolTests, DisplaySleepNeedsAReachableXDisplay) {
    // Runs displaysleepnow with DISPLAY set as given on top of the sandbox variables, with a 30 s
    // timeout.
    const auto run = [&](const std::string& display) {
        auto variables = sandbox.variables();
        variables["DISPLAY"] = display;
        ProcessLaunchRequest request;
        request.executable = VELTO_PMSET_EXECUTABLE;
        request.arguments = {"displaysleepnow"};
        request.environment = testing::environmentWith(variables);
        request.timeout = 30s;
        return ProcessLauncher::run(request);
    };
    // DISPLAY names a socket path that does not exist, so no X server can be reached.
    const auto unreachable = run("/nonexistent/x11-socket:0");
    EXPECT_NE(unreachable.exitStatus, 0);
    EXPECT_EQ(unreachable.standardError,
              "pmset: no X display is reachable, so no display can be put to sleep\n");

    // Xvfb picks a free display and writes its number to standard output.
    Child server({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, sandbox.environment(),
                 sandbox.outputPath("xvfb"));
    // Waits up to 20 s for the line that carries the display number.
    ASSERT_TRUE(testing::waitUntil([&] { return server.output().find('\n') != std::string::npos; }, 20s));
    // The trimmed number becomes a display name of the form :N.
    const auto slept = run(":" + text::trimmed(server.output()));
    EXPECT_EQ(slept.exitStatus, 0) << slept.standardError;
    server.kill(SIGTERM);
    server.waitExit(10s);
}

}  // namespace
}  // namespace velto
