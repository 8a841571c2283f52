/*
 * Tests for the controller that turns macOS lid-close sleep off and on through pmset, judged by
 * the session marker and the SleepDisabled status it reads back. A fixture models the system: an
 * atomic SleepDisabled flag and a status reader that can be made to throw. It also records each
 * privileged command together with the marker as it stood at that moment, and can model a watchdog
 * that re-enables sleep once the marker file disappears. The tests cover snapshot ownership,
 * activation clamping and outcomes, deactivation and restore waits, and stale-session
 * reconciliation. Further tests run the composed watchdog shell script under /bin/sh against a
 * fake pmset, and run the default status reader against scripts that flood stderr or fail.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <thread>

#include "Support/PrivilegedTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/ClamshellSleepController.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/PrivilegedPowerRuntime.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using State = ClamshellSleepTransitionState;
using Ownership = ClamshellSleepOwnership;
using Marker = ClamshellSleepController::SessionMarker;
using testing::TemporaryDirectory;
using testing::waitUntil;

// ownPID is the PID the controller is built with, so a marker bearing it counts as this session's;
// otherPID stands for any other process.
constexpr std::int32_t ownPID = 4242;
constexpr std::int32_t otherPID = 777;

const ClamshellSleepSnapshot enabledSnapshot{true, false, Ownership::none,
                                             "合盖时仍会按 macOS 默认策略休眠。"};
const ClamshellSleepSnapshot veltoSnapshot{true, true, Ownership::velto, "合盖休眠已由 Velto 暂时关闭。"};
const ClamshellSleepSnapshot externalSnapshot{true, true, Ownership::external,
                                              "当前系统级合盖休眠状态不由 Velto 管理。"};

// The system as the controller sees it: the SleepDisabled setting, a status reader that can fail,
// and, when `watchdogRuns`, a watchdog that turns sleep back on once the marker is gone.
class ClamshellSleepControllerTest : public ::testing::Test {
  protected:
    TemporaryDirectory directory;
    const std::string markerPath = directory / "Velto/clamshell-session.json";
    // The clock is fixed at Unix 1'800'000'000, so deadlines in markers and commands are exact,
    // e.g. 60 minutes gives 1'800'003'600.
    const Date now = ReferenceClock::fromUnixSeconds(1'800'000'000);

    // These flags are atomic because the controller's status and sleep callbacks may be polled
    // while the test thread changes them.
    std::atomic<bool> sleepDisabled{false};
    std::atomic<bool> readFails{false};
    std::atomic<bool> watchdogRuns{true};
    // Nonzero makes every marker removal fail with this errno without touching the file.
    std::atomic<int> removalError{0};

    std::vector<std::string> commands;
    // Captured inside the command callback, it proves the marker was already on disk before the
    // privileged step ran.
    std::optional<Marker> markerDuringCommand;
    PrivilegedCommandResult commandResult = PrivilegedCommandResult::succeeded();
    bool commandDisablesSleep = true;

    std::string readStatus() {
        if (readFails) {
            throw ClamshellSleepControllerError::commandFailed("pmset: boom");
        }
        // This models the watchdog: once sleep is disabled and the marker file is gone, the next
        // status read finds sleep enabled again.
        if (watchdogRuns && sleepDisabled && !fs::readFile(markerPath)) {
            sleepDisabled = false;
        }
        // The output mimics pmset's listing, with tabs and an unrelated setting, so the parser has
        // to locate the SleepDisabled line.
        return std::string(" SleepDisabled\t\t") + (sleepDisabled ? "1" : "0") + "\n lowpowermode 0\n";
    }

    ClamshellSleepController controller(bool usesSharedRuntime = false) {
        auto files = ClamshellSleepController::FileManager::standard();
        // The standard remover is captured by value so the override can defer to it whenever no
        // error is injected.
        files.removeFile = [this, remove = files.removeFile](const std::string& path) {
            return removalError != 0 ? removalError.load() : remove(path);
        };
        return ClamshellSleepController(
            markerPath, ownPID, [this] { return readStatus(); },
            [this](const std::string& command) {
                commands.push_back(command);
                markerDuringCommand = Marker::read(markerPath);
                // Only a successful command with commandDisablesSleep set flips the flag; a
                // cancelled or failed one leaves sleep as it was.
                if (commandResult.isSucceeded() && commandDisablesSleep) {
                    sleepDisabled = true;
                }
                return commandResult;
            },
            usesSharedRuntime, [this] { return now; },
            [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
            files);
    }

    void writeMarker(std::int32_t owner) {
        // Each marker written here runs 900 seconds from the fixed now, with a 20 percent floor.
        fs::writeAtomically(markerPath, json::encode(Marker{owner, now, now + 900s, 20}));
    }
    bool markerExists() const { return fs::readFile(markerPath).has_value(); }
};

TEST_F(ClamshellSleepControllerTest, SnapshotOwnershipRestsOnTheMarker) {
    struct Case {
        const char* name;
        bool disabled;
        std::optional<std::string> markerContent;
        ClamshellSleepSnapshot expected;
    };
    // The marker's bounds play no part in ownership, so start and deadline are simply both now.
    const std::string own = json::encode(Marker{ownPID, now, now, 20});
    const std::string other = json::encode(Marker{otherPID, now, now, 20});
    const std::vector<Case> cases{
        {"enabled, no marker", false, std::nullopt, enabledSnapshot},
        {"enabled, marker of another process", false, other, enabledSnapshot},
        {"enabled, own marker", false, own, enabledSnapshot},
        {"disabled, own marker", true, own, veltoSnapshot},
        {"disabled, marker of another process", true, other, externalSnapshot},
        {"disabled, no marker", true, std::nullopt, externalSnapshot},
        {"disabled, undecodable marker", true, "{\"ownerPID\":4242}", externalSnapshot},
    };
    // The watchdog is off so that a disabled state with no marker stays disabled while the
    // snapshot is taken.
    watchdogRuns = false;
    for (const auto& c : cases) {
        // The marker from the previous case is removed first, so each case sees only its own file.
        fs::removeFile(markerPath);
        if (c.markerContent) {
            fs::writeAtomically(markerPath, *c.markerContent);
        }
        sleepDisabled = c.disabled;
        // Ownership is velto only when sleep is disabled and a decodable marker names ownPID; any
        // other disabled state is external, and an enabled state is none whatever the marker says.
        EXPECT_EQ(controller().snapshot(), c.expected) << c.name;
    }
}

TEST_F(ClamshellSleepControllerTest, UnreadableStatus) {
    readFails = true;
    EXPECT_EQ(controller().snapshot(), (ClamshellSleepSnapshot{false, false, Ownership::none,
                                                               "读取 SleepDisabled 失败：pmset: boom"}));
    // The runner, clock and sleeper are null because snapshot only reads status; an empty error
    // message falls back to a generic pmset read failure in the detail.
    const ClamshellSleepController emptyError(
        markerPath, ownPID, []() -> std::string { throw ClamshellSleepControllerError::commandFailed(""); },
        nullptr, false, nullptr, nullptr, ClamshellSleepController::FileManager::standard());
    EXPECT_EQ(emptyError.snapshot().detail, "读取 SleepDisabled 失败：pmset 状态读取失败。");
}

TEST_F(ClamshellSleepControllerTest, ActivationBoundsTheSessionAndTheFloor) {
    // A cancelled command leaves sleep enabled and the marker removed, so every iteration starts
    // from the same clean state.
    commandResult = PrivilegedCommandResult::cancelled();
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    // Minutes are clamped to 15..480 before conversion: 0, -5 and the int64 minimum give 900
    // seconds, 16 gives 960, and 481 and the int64 maximum give 28800, so the extremes must not
    // overflow when multiplied by 60.
    const std::vector<std::pair<std::int64_t, std::int64_t>> durations{
        {0, 900},  {15, 900},    {-5, 900},    {smallest, 900},
        {16, 960}, {480, 28800}, {481, 28800}, {largest, 28800}};
    for (const auto& [minutes, seconds] : durations) {
        controller().activate(minutes, 30, false);
        ASSERT_TRUE(markerDuringCommand) << minutes;
        EXPECT_EQ(*markerDuringCommand, (Marker{ownPID, now, now + std::chrono::seconds(seconds), 30}))
            << minutes;
        const auto deadline = std::to_string(1'800'000'000 + seconds);
        // The same deadline appears in the shell loop as whole Unix seconds, e.g. 15 minutes gives
        // -ge 1800000900.
        EXPECT_NE(commands.back().find("[ \"$now\" -ge " + deadline + " ] && break"), std::string::npos)
            << minutes;
    }
    // The battery floor is clamped to 10..50 percent, both in the marker and in the script's -le
    // test.
    const std::vector<std::pair<std::int64_t, std::int64_t>> floors{
        {5, 10}, {10, 10}, {30, 30}, {50, 50}, {75, 50}, {smallest, 10}, {largest, 50}};
    for (const auto& [floor, bounded] : floors) {
        controller().activate(60, floor, false);
        EXPECT_EQ(markerDuringCommand->batteryFloorPercent, bounded) << floor;
        EXPECT_NE(commands.back().find("[ \"$percent\" -le " + std::to_string(bounded) + " ]"),
                  std::string::npos);
    }
}

TEST_F(ClamshellSleepControllerTest, ActivationOutcomes) {
    watchdogRuns = false;
    // Confirmed: the privileged step disables sleep and it reads back at once.
    auto result = controller().activate(60, 20, false);
    EXPECT_EQ(result, (ClamshellSleepTransition{State::activated, veltoSnapshot, std::nullopt}));
    EXPECT_EQ(Marker::read(markerPath), (Marker{ownPID, now, now + 3600s, 20}));
    EXPECT_EQ(commands.size(), 1U);

    // Already held by this process: nothing runs and the marker keeps its bounds.
    const auto bytes = fs::readFile(markerPath);
    // Different minutes, floor and takeover flag on an already owned session change nothing: the
    // marker bytes stay the same and no second command runs.
    result = controller().activate(120, 40, true);
    EXPECT_EQ(result, (ClamshellSleepTransition{State::activated, veltoSnapshot, std::nullopt}));
    EXPECT_EQ(fs::readFile(markerPath), bytes);
    EXPECT_EQ(commands.size(), 1U);

    // Cancelled and failed: the marker goes, and a new reading is reported.
    for (const auto& [privileged, expected] :
         std::vector<std::pair<PrivilegedCommandResult, ClamshellSleepTransition>>{
             {PrivilegedCommandResult::cancelled(),
              {State::cancelled, enabledSnapshot, "已取消管理员授权，合盖模式没有启用。"}},
             {PrivilegedCommandResult::failed("电池安全线超出允许范围。"),
              {State::failed, enabledSnapshot, "电池安全线超出允许范围。"}}}) {
        // Each case resets the marker and the flag, so the checks below measure only this
        // activation.
        fs::removeFile(markerPath);
        sleepDisabled = false;
        commandResult = privileged;
        EXPECT_EQ(controller().activate(60, 20, false), expected);
        // After a cancelled or failed command the marker is removed again, so no watchdog has a
        // file to wait on.
        EXPECT_FALSE(markerExists());
    }
}

TEST_F(ClamshellSleepControllerTest, ActivationAgainstAnExternalState) {
    watchdogRuns = false;
    sleepDisabled = true;
    // Without takeover, an external disabled state is reported and left alone: no marker is
    // written and no command is run.
    EXPECT_EQ(controller().activate(60, 20, false),
              (ClamshellSleepTransition{
                  State::externallyManaged, externalSnapshot,
                  "当前合盖休眠状态不由 Velto 管理。请先选择由 Velto 接管，或恢复系统默认。"}));
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(commands.empty());

    // With takeover the controller claims the session: it writes its own marker and runs the
    // privileged step.
    EXPECT_EQ(controller().activate(60, 20, true),
              (ClamshellSleepTransition{State::activated, veltoSnapshot, std::nullopt}));
    EXPECT_EQ(commands.size(), 1U);
    EXPECT_EQ(markerDuringCommand->ownerPID, ownPID);
}

TEST_F(ClamshellSleepControllerTest, ActivationThatCannotStart) {
    // Status unreadable: the marker of someone else stays as it is.
    writeMarker(otherPID);
    const auto bytes = fs::readFile(markerPath);
    readFails = true;
    // A failed status read ends activation before any file work, so another process's marker keeps
    // its exact bytes even with takeover requested.
    auto result = controller().activate(60, 20, true);
    EXPECT_EQ(result.state, State::failed);
    EXPECT_EQ(result.message, "读取 SleepDisabled 失败：pmset: boom");
    EXPECT_FALSE(result.snapshot.isAvailable);
    EXPECT_EQ(fs::readFile(markerPath), bytes);

    // Marker directory blocked by a file: no privileged step.
    readFails = false;
    // A regular file named blocked sits where the marker's parent directory would have to be
    // created.
    directory.write("blocked", "a file where a directory should be");
    const ClamshellSleepController blocked(
        directory / "blocked/clamshell-session.json", ownPID, [this] { return readStatus(); },
        [this](const std::string& command) {
            commands.push_back(command);
            return PrivilegedCommandResult::succeeded();
        },
        false, [this] { return now; }, [](double) {}, ClamshellSleepController::FileManager::standard());
    result = blocked.activate(60, 20, false);
    EXPECT_EQ(result.state, State::failed);
    EXPECT_EQ(result.snapshot, enabledSnapshot);
    // The message starts with the marker-creation prefix and includes the system error text, here
    // Not a directory; no privileged command is attempted.
    EXPECT_EQ(result.message->rfind("无法创建合盖守护标记：", 0), 0U) << *result.message;
    EXPECT_NE(result.message->find("Not a directory"), std::string::npos) << *result.message;
    EXPECT_TRUE(commands.empty());
}

TEST_F(ClamshellSleepControllerTest, ActivationNotConfirmedWithinTwoSeconds) {
    // The command succeeds but never flips the flag, so readback has to time out.
    commandDisablesSleep = false;
    const auto started = std::chrono::steady_clock::now();
    const auto result = controller().activate(60, 20, false);
    // Confirmation is polled for about two seconds; 1900ms leaves room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_EQ(result, (ClamshellSleepTransition{State::failed, enabledSnapshot,
                                                "管理员命令已返回，但系统没有回读到 SleepDisabled=1。"}));
    EXPECT_FALSE(markerExists());
}

TEST_F(ClamshellSleepControllerTest, SharedRuntimeDecidesUnlessTheControllerOptsOut) {
    // The runtime is a process-wide singleton, so this test resets its mode at the end to keep it
    // from leaking into other tests.
    auto& runtime = PrivilegedPowerRuntime::shared();
    runtime.configure(
        PrivilegedPowerRuntimeMode::helperUnavailable(PrivilegedHelperUnavailableReason::approvalRequired()));
    const std::string refusal = "请先在“系统设置 > 通用 > 登录项与扩展”中允许 Velto。";

    // While the helper needs approval, a controller using the shared runtime refuses both activate
    // and restore with the runtime's message, before any command runs.
    EXPECT_EQ(controller(true).activate(60, 20, false),
              (ClamshellSleepTransition{State::failed, enabledSnapshot, refusal}));
    EXPECT_FALSE(markerExists());
    watchdogRuns = false;
    sleepDisabled = true;
    EXPECT_EQ(controller(true).restoreSystemDefault(),
              (ClamshellSleepTransition{State::failed, externalSnapshot, refusal}));
    EXPECT_TRUE(commands.empty());

    // A controller that does not use the runtime ignores its mode.
    commandResult = PrivilegedCommandResult::cancelled();
    // A controller that opts out runs its own command; the cancelled result shows the command was
    // reached and left the state unchanged.
    EXPECT_EQ(controller(false).restoreSystemDefault().state, State::cancelled);
    EXPECT_EQ(commands, std::vector<std::string>{std::string(build::pmsetPath) + " -a disablesleep 0"});
    runtime.configure(PrivilegedPowerRuntimeMode::legacyAuthorization());
}

TEST_F(ClamshellSleepControllerTest, DeactivationOutcomes) {
    // Sleep enabled, no marker: nothing is touched.
    EXPECT_EQ(controller().deactivate(),
              (ClamshellSleepTransition{State::deactivated, enabledSnapshot, std::nullopt}));
    // Nothing to undo: the Velto directory is never read or created.
    EXPECT_FALSE(fs::readFile(directory / "Velto").has_value());

    // Held by someone else.
    sleepDisabled = true;
    writeMarker(otherPID);
    // A session owned by another process is not ended, and its marker stays on disk.
    EXPECT_EQ(controller().deactivate(),
              (ClamshellSleepTransition{State::externallyManaged, externalSnapshot,
                                        "系统睡眠不是由本次 Velto 会话关闭，Velto 未修改该系统设置。"}));
    EXPECT_TRUE(markerExists());

    // Own session, the marker cannot be removed: the session goes on.
    writeMarker(ownPID);
    // If the marker cannot be removed, the watchdog is never signalled, so the result is failed
    // and the snapshot still shows a velto-owned session.
    removalError = EBUSY;
    auto result = controller().deactivate();
    EXPECT_EQ(result.state, State::failed);
    EXPECT_EQ(result.snapshot, veltoSnapshot);
    // The message contains the remove call, the path and the strerror text for EBUSY.
    EXPECT_EQ(*result.message,
              "无法通知安全保护进程恢复系统休眠：remove " + markerPath + ": Device or resource busy");
    EXPECT_TRUE(markerExists());

    // Own session, the watchdog restores sleep.
    removalError = 0;
    // Deactivation only removes the marker and waits for the watchdog to re-enable sleep; it sends
    // no privileged command.
    EXPECT_EQ(controller().deactivate(),
              (ClamshellSleepTransition{State::deactivated, enabledSnapshot, std::nullopt}));
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(commands.empty());
}

TEST_F(ClamshellSleepControllerTest, DeactivationWithoutAWatchdog) {
    watchdogRuns = false;
    sleepDisabled = true;
    writeMarker(ownPID);
    const auto started = std::chrono::steady_clock::now();
    const auto result = controller().deactivate();
    // With no watchdog, the controller waits about four seconds for sleep to come back before
    // giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3900ms);
    EXPECT_EQ(result, (ClamshellSleepTransition{
                          State::failed, externalSnapshot,
                          "安全保护进程尚未恢复系统休眠。可运行 sudo pmset -a disablesleep 0 手动恢复。"}));
    // The marker is removed even on failure, so afterwards the disabled state counts as external.
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(controller().snapshot().ownership, Ownership::external);
}

TEST_F(ClamshellSleepControllerTest, StatusFailingDuringTheWaitEndsIt) {
    watchdogRuns = false;
    sleepDisabled = true;
    writeMarker(ownPID);
    // The first read (ownership) succeeds; every later one fails.
    std::atomic<int> reads{0};
    const ClamshellSleepController flaky(
        markerPath, ownPID,
        [&]() -> std::string {
            if (++reads > 1) {
                throw ClamshellSleepControllerError::commandFailed("gone");
            }
            return "SleepDisabled 1\n";
        },
        nullptr, false, [this] { return now; }, [](double) {},
        ClamshellSleepController::FileManager::standard());
    const auto result = flaky.deactivate();
    // A read failure during the wait ends it as deactivated and reports the unavailable snapshot.
    EXPECT_EQ(result,
              (ClamshellSleepTransition{State::deactivated,
                                        {false, false, Ownership::none, "读取 SleepDisabled 失败：gone"},
                                        std::nullopt}));
    // Exactly two reads show that the wait stops at the first failure instead of retrying.
    EXPECT_EQ(reads, 2);
}

TEST_F(ClamshellSleepControllerTest, RestoreOutcomes) {
    // Unreadable.
    readFails = true;
    auto result = controller().restoreSystemDefault();
    EXPECT_EQ(result.state, State::failed);
    EXPECT_EQ(result.message, "读取 SleepDisabled 失败：pmset: boom");
    readFails = false;

    // Enabled: nothing to ask for.
    EXPECT_EQ(controller().restoreSystemDefault(),
              (ClamshellSleepTransition{State::deactivated, enabledSnapshot, std::nullopt}));

    // Own session: exactly a deactivation, no privileged command.
    sleepDisabled = true;
    writeMarker(ownPID);
    // For the controller's own session, restore behaves like a deactivation: the marker goes, the
    // modelled watchdog re-enables sleep, and no command runs.
    EXPECT_EQ(controller().restoreSystemDefault(),
              (ClamshellSleepTransition{State::deactivated, enabledSnapshot, std::nullopt}));
    EXPECT_TRUE(commands.empty());

    // External: the administrator command, confirmed by reading back.
    watchdogRuns = false;
    sleepDisabled = true;
    writeMarker(otherPID);
    commandDisablesSleep = false;
    // Each call builds a fresh controller whose command optionally re-enables sleep, and resets
    // the flag to disabled first.
    const auto restoring = [&](PrivilegedCommandResult privileged, bool takesEffect) {
        commandResult = privileged;
        sleepDisabled = true;
        return ClamshellSleepController(
                   markerPath, ownPID, [this] { return readStatus(); },
                   [&, takesEffect, privileged](const std::string& command) {
                       commands.push_back(command);
                       if (takesEffect) {
                           sleepDisabled = false;
                       }
                       return privileged;
                   },
                   false, [this] { return now; },
                   [](double seconds) {
                       std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                   },
                   ClamshellSleepController::FileManager::standard())
            .restoreSystemDefault();
    };
    // The administrator command is a plain disablesleep 0, and a readback of enabled confirms
    // success.
    EXPECT_EQ(restoring(PrivilegedCommandResult::succeeded(), true),
              (ClamshellSleepTransition{State::deactivated, enabledSnapshot, std::nullopt}));
    EXPECT_EQ(commands, std::vector<std::string>{std::string(build::pmsetPath) + " -a disablesleep 0"});
    EXPECT_EQ(restoring(PrivilegedCommandResult::cancelled(), false),
              (ClamshellSleepTransition{State::cancelled, externalSnapshot,
                                        "已取消管理员授权，系统合盖休眠状态没有改变。"}));
    EXPECT_EQ(restoring(PrivilegedCommandResult::failed("pmset: not permitted"), false),
              (ClamshellSleepTransition{State::failed, externalSnapshot, "pmset: not permitted"}));
    const auto started = std::chrono::steady_clock::now();
    // A successful command that leaves sleep disabled is polled for about four seconds, then
    // reported as another program holding the setting.
    EXPECT_EQ(restoring(PrivilegedCommandResult::succeeded(), false),
              (ClamshellSleepTransition{
                  State::failed, externalSnapshot,
                  "系统状态仍为开启，可能有相关软件持续控制。请先关闭其他防休眠、合盖控制或电源管理软件，然后"
                  "重新检查。"}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3900ms);
    // The marker of the other process is never touched by a restore.
    EXPECT_EQ(Marker::read(markerPath)->ownerPID, otherPID);
}

TEST_F(ClamshellSleepControllerTest, ReconcileRemovesOnlyAnotherProcesssMarker) {
    // Own marker, and a file that does not decode: left alone.
    sleepDisabled = true;
    writeMarker(ownPID);
    // A marker naming this process is left in place and reported as velto-owned.
    EXPECT_EQ(controller().reconcileStaleSession(), veltoSnapshot);
    EXPECT_TRUE(markerExists());
    fs::writeAtomically(markerPath, "not json");
    // An undecodable file is treated as no marker, so the state reads as external and the file is
    // kept.
    EXPECT_EQ(controller().reconcileStaleSession(), externalSnapshot);
    EXPECT_EQ(fs::readFile(markerPath), "not json");

    // Another process's marker (here: a process that still runs) goes; its watchdog restores sleep.
    writeMarker(static_cast<std::int32_t>(::getpid()));
    EXPECT_EQ(controller().reconcileStaleSession(), enabledSnapshot);
    EXPECT_FALSE(markerExists());

    // Without a watchdog, sleep stays disabled and is reported as external after the 3-second wait.
    watchdogRuns = false;
    sleepDisabled = true;
    writeMarker(otherPID);
    // The removal error is swallowed: reconcile still waits about three seconds and returns the
    // external snapshot, with no command sent.
    removalError = EBUSY;  // a removal failure is ignored
    EXPECT_EQ(controller().reconcileStaleSession(), externalSnapshot);
    EXPECT_TRUE(commands.empty());
}

// ---- the administrator fallback command ----

TEST(ClamshellActivationCommand, ComposedExactly) {
    // The deadline of 1000.9 Unix seconds appears in the script as 1000, because the fraction is
    // dropped.
    const Marker marker{501, ReferenceClock::fromUnixSeconds(0), ReferenceClock::fromUnixSeconds(1000.9), 20};
    const std::string command = ClamshellSleepController::privilegedActivationCommand(
        marker, "/Users/a/Library/Application Support/Velto/clamshell-session.json", "/usr/bin/pmset");
    // The whole loop runs inside one single-quoted sh -c string, so each inner quote becomes '\''.
    // The loop ends when the owner PID is gone, the marker is missing, the deadline is reached, or
    // the machine is on battery at or below the floor; it then re-enables sleep and deletes the
    // marker. The || exit $? stops everything if disabling sleep fails, and nohup with & and
    // redirects detaches the loop.
    EXPECT_EQ(
        command,
        "/usr/bin/pmset -a disablesleep 1 || exit $?; /usr/bin/nohup /bin/sh -c 'while /bin/kill -0 501 "
        "2>/dev/null && /bin/test -f '\\''/Users/a/Library/Application "
        "Support/Velto/clamshell-session.json'\\''; do now=$(/bin/date +%s); [ \"$now\" -ge 1000 ] && break; "
        "power=$(/usr/bin/pmset -g batt 2>/dev/null); case \"$power\" in *\"Battery Power\"*) "
        "percent=$(printf '\\''%s\\n'\\'' \"$power\" | /usr/bin/sed -n "
        "'\\''s/.*[[:space:]]\\([0-9][0-9]*\\)%.*/\\1/p'\\'' | /usr/bin/head -n 1); [ -n \"$percent\" ] && [ "
        "\"$percent\" -le 20 ] && break ;; esac; /bin/sleep 2; done; /usr/bin/pmset -a disablesleep 0; "
        "/bin/rm "
        "-f '\\''/Users/a/Library/Application Support/Velto/clamshell-session.json'\\''' </dev/null "
        ">/dev/null "
        "2>&1 &");

    // The controller's own command names the tool of the build setting and its marker.
    const ClamshellSleepController controller("/m.json", 501, nullptr, nullptr, false, nullptr, nullptr,
                                              ClamshellSleepController::FileManager::standard());
    // The instance overload fills in build::pmsetPath and the controller's own marker path.
    const std::string own = controller.privilegedActivationCommand(marker);
    EXPECT_EQ(own.rfind(std::string(build::pmsetPath) + " -a disablesleep 1 || exit $?; ", 0), 0U);
    EXPECT_NE(own.find("[ \"$now\" -ge 1000 ] && break"), std::string::npos);
    EXPECT_NE(own.find("[ \"$percent\" -le 20 ]"), std::string::npos);
    EXPECT_NE(own.find(std::string(build::pmsetPath) + " -a disablesleep 0; /bin/rm -f '\\''/m.json'\\''"),
              std::string::npos);
    // Deadlines truncate toward zero.
    const Marker early{501, ReferenceClock::fromUnixSeconds(0), ReferenceClock::fromUnixSeconds(-0.5), 20};
    // Truncation toward zero turns -0.5 into 0; flooring would give -1.
    EXPECT_NE(controller.privilegedActivationCommand(early).find("-ge 0 ]"), std::string::npos);
}

// Runs the composed command with /bin/sh as the administrator fallback would, with a stand-in for
// the power-settings tool that logs its arguments and prints a chosen battery report. The marker lives
// under a directory whose name holds a single quote, a space and `$`.
class ClamshellWatchdogScriptTest : public ::testing::Test {
  protected:
    TemporaryDirectory directory;
    // The quote, space and $ in the directory name exercise the shell quoting of the marker path.
    const std::string markerDirectory = directory / "it's a $HOME dir";
    const std::string markerPath = markerDirectory + "/clamshell-session.json";
    const std::string log = directory / "pmset.log";
    const std::string battery = directory / "battery.txt";
    // The fake pmset appends each argument list to the log and prints the battery file only for -g
    // batt.
    const std::string pmset = testing::writeExecutable(
        directory / "pmset", "#!/bin/sh\necho \"$*\" >> " + PrivilegedCommandExecutor::shellQuoted(log) +
                                 "\n[ \"$*\" = \"-g batt\" ] && cat " +
                                 PrivilegedCommandExecutor::shellQuoted(battery) + "\nexit 0\n");

    void start(std::int32_t owner, double deadlineFromNow, std::int64_t floor, const std::string& report) {
        fs::writeAtomically(battery, report);
        // The script only tests whether the marker exists, so placeholder content is enough.
        fs::writeAtomically(markerPath, "{}");
        // The neighbour file is named it, the part of the path before the quote, so a split path
        // would let rm -f delete it.
        fs::writeAtomically(markerDirectory + "/it", "a neighbour that must stay");
        const Marker marker{owner, ReferenceClock::now(),
                            ReferenceClock::now() + ReferenceClock::duration(deadlineFromNow), floor};
        ProcessLaunchRequest request;
        request.executable = "/bin/sh";
        request.arguments = {
            "-c", ClamshellSleepController::privilegedActivationCommand(marker, markerPath, pmset)};
        const auto outcome = ProcessLauncher::run(request);
        // Exit status 0 is expected at once because the loop runs in the background and the shell
        // returns after disabling sleep.
        ASSERT_EQ(outcome.exitStatus, 0) << outcome.standardError;
    }
    int count(const std::string& line) const {
        const std::string text = fs::readFile(log).value_or("");
        int n = 0;
        // A match includes the trailing newline, so only whole log lines are counted.
        for (size_t at = text.find(line + "\n"); at != std::string::npos;
             at = text.find(line + "\n", at + 1)) {
            ++n;
        }
        return n;
    }
    // Restoration means one disablesleep 0 line and the marker gone.
    bool restored() const { return count("-a disablesleep 0") == 1 && !fs::readFile(markerPath); }
    void expectNeighbourKept() const { EXPECT_TRUE(fs::readFile(markerDirectory + "/it").has_value()); }
};

TEST_F(ClamshellWatchdogScriptTest, LoopsWhileTheMarkerExistsAndRestoresOnceItIsGone) {
    start(static_cast<std::int32_t>(::getpid()), 3600, 20,
          "Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t5%; charged; present: true\n");
    // Two battery reads mean two full passes about two seconds apart; on AC power the 5 percent
    // reading does not end the loop.
    EXPECT_EQ(count("-a disablesleep 1"), 1);
    // Two passes, two seconds apart: /bin/test keeps finding the marker at its path; on AC power the
    // low percentage does not count.
    ASSERT_TRUE(waitUntil([&] { return count("-g batt") >= 2; }, 10s));
    EXPECT_EQ(count("-a disablesleep 0"), 0);
    fs::removeFile(markerPath);
    EXPECT_TRUE(waitUntil([&] { return restored(); }, 10s));
    expectNeighbourKept();
}

TEST_F(ClamshellWatchdogScriptTest, EndsAtTheFloorOnBatteryAtTheDeadlineAndWithoutItsOwner) {
    // A battery reading of 20 percent with a floor of 20 ends the loop at once, because the test
    // is -le.
    start(static_cast<std::int32_t>(::getpid()), 3600, 20,
          "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t20%; discharging; 0:40 remaining\n");
    EXPECT_TRUE(waitUntil([&] { return restored(); }, 10s)) << "battery at the floor";
    expectNeighbourKept();

    fs::removeFile(log);
    // A deadline 10 seconds in the past ends the loop on its first pass.
    start(static_cast<std::int32_t>(::getpid()), -10, 20, "Now drawing from 'AC Power'\n");
    EXPECT_TRUE(waitUntil([&] { return restored(); }, 10s)) << "deadline passed";

    fs::removeFile(log);
    // The child is reaped before start, so its PID names a dead process and kill -0 fails on the
    // first check.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    start(child, 3600, 20, "Now drawing from 'AC Power'\n");
    EXPECT_TRUE(waitUntil([&] { return restored(); }, 10s)) << "owner gone";
    // No battery read happens because the owner check comes first in the loop condition.
    EXPECT_EQ(count("-g batt"), 0);
}

// ---- the default status reader ----

TEST(ClamshellStatusReader, ReadsBothStreamsAtOnce) {
    TemporaryDirectory directory;
    // Fills the error pipe well past its capacity before writing the listing.
    const auto chatty = testing::writeExecutable(
        directory / "pmset",
        "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' x >&2\nprintf ' SleepDisabled\\t1\\n\\377\\n'\n");
    // The invalid byte \377 comes back as the UTF-8 replacement character.
    EXPECT_EQ(ClamshellSleepController::readSystemStatus(chatty), " SleepDisabled\t1\n\xEF\xBF\xBD\n");

    const auto failing =
        testing::writeExecutable(directory / "failing", "#!/bin/sh\necho ' not permitted ' >&2\nexit 1\n");
    try {
        ClamshellSleepController::readSystemStatus(failing);
        FAIL() << "expected an error";
    } catch (const ClamshellSleepControllerError& error) {
        // A nonzero exit becomes commandFailed carrying stderr exactly as written, including
        // spaces and the newline.
        EXPECT_EQ(error, ClamshellSleepControllerError::commandFailed(" not permitted \n"));
    }
    // An executable that cannot be launched raises ProcessLaunchError rather than a controller
    // error.
    EXPECT_THROW(ClamshellSleepController::readSystemStatus(directory / "missing"), ProcessLaunchError);
}

}  // namespace
}  // namespace velto
