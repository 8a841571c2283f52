/*
 * Drives LowPowerModeController through a fixture that stands in for the system. readStatus builds
 * pmset-style settings and battery text from fixture fields. The command callback records each
 * command and toggles `enabled` when the result succeeds and is set to take effect. The tests
 * cover the snapshot detail per power source, the pmset flag per source, the outcome states of
 * setEnabled including the wait for confirmation, how a reading lost during that wait is judged,
 * and the shared privileged runtime overriding the controller unless it opts out. The last test
 * runs readSystemStatus against a real script that floods stderr.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Support/PrivilegedTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/LowPowerModeController.hpp"
#include "VeltoSpikeCore/PrivilegedPowerRuntime.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using State = LowPowerModeTransitionState;
using Source = LowPowerModePowerSource;

// The snapshot expected whenever the setting or the source cannot be read. Several tests reuse it,
// and ChangeOutcomes also uses its detail as a failure message.
const LowPowerModeSnapshot notReported{false, false, Source::unknown,
                                       "macOS 没有返回当前电源来源的低功耗状态。"};

// The system as the controller sees it: one Low Power Mode setting and the source in use.
class LowPowerModeControllerTest : public ::testing::Test {
  protected:
    // These fields are read by the callbacks on every call, so tests change them between calls to
    // shape the next reading.
    std::atomic<bool> enabled{false};
    std::atomic<Source> source{Source::battery};
    std::atomic<bool> listingHasTheSetting{true};
    std::vector<std::string> commands;
    // Returned from every command; setting cancelled or failed leaves `enabled` untouched.
    PrivilegedCommandResult commandResult = PrivilegedCommandResult::succeeded();
    // False lets a command report success without changing the state, which forces the
    // controller's confirmation wait to give up.
    bool commandTakesEffect = true;

    LowPowerModeController::StatusText readStatus() const {
        LowPowerModeController::StatusText status;
        status.settings = "System-wide power settings:\n SleepDisabled\t\t0\n";
        // Without this line the listing has no lowpowermode setting, which yields notReported.
        if (listingHasTheSetting) {
            status.settings += std::string(" lowpowermode         ") + (enabled ? "1" : "0") + "\n";
        }
        // Each source produces the phrase the parser looks for, and unknown produces none of them.
        switch (source.load()) {
            case Source::acPower:
                status.battery = "Now drawing from 'AC Power'\n";
                break;
            case Source::battery:
                status.battery = "Now drawing from 'Battery Power'\n -InternalBattery-0\t80%; discharging\n";
                break;
            case Source::ups:
                status.battery = "Now drawing from 'UPS Power'\n";
                break;
            case Source::unknown:
                status.battery = "No power source information\n";
                break;
        }
        return status;
    }

    // Each call builds a fresh controller, so all state lives in the fixture. The last callback
    // sleeps for real, which the timing check in ChangeOutcomes relies on.
    LowPowerModeController controller(bool usesSharedRuntime = false) {
        return LowPowerModeController(
            [this] { return readStatus(); },
            [this](const std::string& command) {
                commands.push_back(command);
                if (commandResult.isSucceeded() && commandTakesEffect) {
                    // The command toggles rather than applying the 1 or 0 in its text, so only
                    // commands the controller actually issues move the state.
                    enabled = !enabled;
                }
                return commandResult;
            },
            usesSharedRuntime,
            [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    }
};

TEST_F(LowPowerModeControllerTest, SnapshotDetails) {
    struct Case {
        Source source;
        bool enabled;
        std::string detail;
    };
    for (const auto& c : std::vector<Case>{{Source::battery, false, "使用电池时低功耗已关闭"},
                                           {Source::acPower, true, "接通电源时低功耗已开启"},
                                           {Source::ups, true, "使用 UPS 时低功耗已开启"}}) {
        source = c.source;
        enabled = c.enabled;
        // The expected detail differs by source and by on or off.
        EXPECT_EQ(controller().snapshot(), (LowPowerModeSnapshot{true, c.enabled, c.source, c.detail}));
    }
    source = Source::unknown;
    // The setting is present, but an unreadable source still makes the snapshot unavailable.
    EXPECT_EQ(controller().snapshot(), notReported);
    source = Source::battery;
    listingHasTheSetting = false;
    EXPECT_EQ(controller().snapshot(), notReported);

    // Only the reader is given, and it always throws. An error with an empty message shows up in
    // the detail as the default read-failure text.
    const LowPowerModeController failing(
        []() -> LowPowerModeController::StatusText { throw LowPowerModeControllerError::commandFailed(""); },
        nullptr, false, nullptr);
    EXPECT_EQ(failing.snapshot(), (LowPowerModeSnapshot{false, false, Source::unknown,
                                                        "读取低功耗模式失败：pmset 状态读取失败。"}));
}

TEST_F(LowPowerModeControllerTest, CommandForTheSourceInUse) {
    const std::string pmset = build::pmsetPath;
    // Each source maps to its pmset flag: -c for AC power, -b for battery, -u for UPS.
    for (const auto& [from, flag] : std::vector<std::pair<Source, std::string>>{
             {Source::acPower, "-c"}, {Source::battery, "-b"}, {Source::ups, "-u"}}) {
        source = from;
        enabled = false;
        // Off to on and back: exactly two commands per source, checked in order below.
        EXPECT_EQ(controller().setEnabled(true).state, State::updated);
        EXPECT_EQ(controller().setEnabled(false).state, State::updated);
        EXPECT_EQ(commands, (std::vector<std::string>{pmset + " " + flag + " lowpowermode 1",
                                                      pmset + " " + flag + " lowpowermode 0"}));
        commands.clear();
    }
}

TEST_F(LowPowerModeControllerTest, ChangeOutcomes) {
    const LowPowerModeSnapshot on{true, true, Source::battery, "使用电池时低功耗已开启"};

    EXPECT_EQ(controller().setEnabled(true), (LowPowerModeTransition{State::updated, on, std::nullopt}));
    // The state is already on, so the second call issues no command, as the count of 1 confirms.
    EXPECT_EQ(controller().setEnabled(true), (LowPowerModeTransition{State::unchanged, on, std::nullopt}));
    EXPECT_EQ(commands.size(), 1U);

    // A cancelled command does not toggle, so the snapshot stays on and the message comes from the
    // controller.
    commandResult = PrivilegedCommandResult::cancelled();
    EXPECT_EQ(controller().setEnabled(false),
              (LowPowerModeTransition{State::cancelled, on, "已取消管理员授权，低功耗模式没有改变。"}));
    commandResult = PrivilegedCommandResult::failed("无法识别当前电源来源。");
    EXPECT_EQ(controller().setEnabled(false),
              (LowPowerModeTransition{State::failed, on, "无法识别当前电源来源。"}));

    // With the setting missing, setEnabled fails with the notReported snapshot and issues no
    // command. The count is therefore 3: the first enable plus the cancelled and failed attempts.
    listingHasTheSetting = false;
    EXPECT_EQ(controller().setEnabled(false),
              (LowPowerModeTransition{State::failed, notReported, notReported.detail}));
    EXPECT_EQ(commands.size(), 3U);

    listingHasTheSetting = true;
    commandResult = PrivilegedCommandResult::succeeded();
    commandTakesEffect = false;
    // The command succeeds without taking effect, so the controller keeps re-reading through the
    // real sleep callback before failing; at least 1.9 s must pass.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        controller().setEnabled(false),
        (LowPowerModeTransition{State::failed, on, "管理员命令已返回，但系统低功耗状态没有按预期改变。"}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
}

TEST_F(LowPowerModeControllerTest, StatusLostDuringTheWaitCountsAsDisabled) {
    // Enabling is confirmed only by an available reading; disabling accepts an unavailable one.
    std::atomic<int> reads{0};
    // Only the first read succeeds, and every later read throws "gone". The sleep callback does
    // nothing, which keeps the test fast.
    const auto flaky = [&](bool startEnabled) {
        reads = 0;
        return LowPowerModeController(
            [&, startEnabled]() -> LowPowerModeController::StatusText {
                if (++reads > 1) {
                    throw LowPowerModeControllerError::commandFailed("gone");
                }
                return {std::string("lowpowermode ") + (startEnabled ? "1" : "0"), "Battery Power"};
            },
            [](const std::string&) { return PrivilegedCommandResult::succeeded(); }, false, [](double) {});
    };
    const LowPowerModeSnapshot lost{false, false, Source::unknown, "读取低功耗模式失败：gone"};
    // Disabling: the reading after the command is lost, which counts as off, so the change is
    // reported as updated with the lost snapshot.
    EXPECT_EQ(flaky(true).setEnabled(false), (LowPowerModeTransition{State::updated, lost, std::nullopt}));
    // Enabling needs an available reading that shows on, so the lost reading makes it fail.
    EXPECT_EQ(
        flaky(false).setEnabled(true),
        (LowPowerModeTransition{State::failed, lost, "管理员命令已返回，但系统低功耗状态没有按预期改变。"}));
}

TEST_F(LowPowerModeControllerTest, SharedRuntimeDecidesUnlessTheControllerOptsOut) {
    // The runtime is process-wide, so it is put back into legacy authorization at the end. EXPECT
    // does not abort, so that reset still runs when a check fails.
    auto& runtime = PrivilegedPowerRuntime::shared();
    runtime.configure(PrivilegedPowerRuntimeMode::helperUnavailable(
        PrivilegedHelperUnavailableReason::registrationFailed("Operation not permitted")));
    const LowPowerModeSnapshot off{true, false, Source::battery, "使用电池时低功耗已关闭"};
    // Using the shared runtime, the helper's registration failure decides the outcome: no command
    // is issued, and the snapshot is the current one, showing off.
    EXPECT_EQ(controller(true).setEnabled(true),
              (LowPowerModeTransition{State::failed, off, "系统控制初始化失败：Operation not permitted"}));
    EXPECT_TRUE(commands.empty());
    // A controller that opts out ignores the runtime and sends its command.
    EXPECT_EQ(controller(false).setEnabled(true).state, State::updated);
    EXPECT_EQ(commands.size(), 1U);
    runtime.configure(PrivilegedPowerRuntimeMode::legacyAuthorization());
}

TEST(LowPowerModeToolRunner, ReadsBothStreamsAtOnceAndStopsAtTheFirstFailure) {
    testing::TemporaryDirectory directory;
    const std::string log = directory / "log";
    // The fake tool logs its arguments, writes 300000 bytes to stderr, then prints settings or
    // battery text depending on its arguments. That much stderr exceeds a typical 64 KiB pipe
    // buffer, so reading one stream fully before the other could stall.
    const auto tool = testing::writeExecutable(directory / "pmset",
                                               "#!/bin/sh\necho \"$*\" >> '" + log +
                                                   "'\nhead -c 300000 /dev/zero | tr '\\0' y >&2\n"
                                                   "if [ \"$*\" = \"-g batt\" ]; then echo \"Now drawing "
                                                   "from 'AC Power'\"; else echo ' lowpowermode 1'; fi\n");
    // StatusText holds the settings first and the battery report second, as produced by "-g" and
    // "-g batt".
    EXPECT_EQ(LowPowerModeController::readSystemStatus(tool),
              (LowPowerModeController::StatusText{" lowpowermode 1\n", "Now drawing from 'AC Power'\n"}));
    // The log shows both invocations, in that order.
    EXPECT_EQ(fs::readFile(log), "-g\n-g batt\n");

    // This tool prints " denied " to stderr and exits with status 2.
    const auto failing = testing::writeExecutable(
        directory / "failing", "#!/bin/sh\necho \"$*\" >> '" + log + "'\necho ' denied ' >&2\nexit 2\n");
    fs::removeFile(log);
    try {
        LowPowerModeController::readSystemStatus(failing);
        FAIL() << "expected an error";
    } catch (const LowPowerModeControllerError& error) {
        // The error carries the stderr text unchanged, including its spaces and newline.
        EXPECT_EQ(error, LowPowerModeControllerError::commandFailed(" denied \n"));
    }
    // Only the first invocation ran, so the second read never starts after a failure.
    EXPECT_EQ(fs::readFile(log), "-g\n");
}

}  // namespace
}  // namespace velto
