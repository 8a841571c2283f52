// The clamshell and Low Power Mode controllers against the real system pieces: the signed helper with
// the pmset tool and its watchdog, and the administrator command with stand-in elevation programs.
// Nothing in between is faked; every state lives in temporary directories.
//
// The helper admits only processes signed as the host application, and the controllers run in the
// process that talks to it. So each helper scenario runs in a signed copy of this very program: the
// test starts the helper, then runs itself again (the current test only) from the copy, as a
// throwaway user whose home holds the session marker. The copy finds its role in VELTO_E2E_HOST_ROLE
// and plays the application; the original prepares the system and checks it afterwards. Running as
// an ordinary user also proves that every change took the helper's way: the user could not make it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Support/HelperSandbox.hpp"
#include "Support/PrivilegedTestSupport.hpp"
#include "VeltoSpikeCore/ClamshellSleepController.hpp"
#include "VeltoSpikeCore/LowPowerModeController.hpp"
#include "VeltoSpikeCore/PrivilegedPowerRuntime.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HelperSandbox;
using testing::ThrowawayUser;
using testing::waitUntil;
using ClamshellState = ClamshellSleepTransitionState;
using LowPowerState = LowPowerModeTransitionState;

// Its presence marks a process as the signed host copy; startHost sets it, and the value names the
// scenario the copy plays.
constexpr const char* roleVariable = "VELTO_E2E_HOST_ROLE";

// The role this process plays as the signed host, or nullopt in the test's own process.
std::optional<std::string> hostRole() {
    const char* role = std::getenv(roleVariable);
    return role != nullptr ? std::optional<std::string>(role) : std::nullopt;
}

// One production configuration serves the runtime, the helper's service name and the signing
// identifiers, so the helper and the host agree.
const VeltoPrivilegedServiceConfiguration& production() {
    return VeltoPrivilegedService::production();
}

// Where the helper accepts the session marker of a user.
std::string markerPathOf(uid_t user) {
    // The marker sits under the user's home, which the helper knows from the uid; with no home
    // directory the relative path is joined to an empty string.
    return platform::joinPath(platform::homeDirectoryForUser(user).value_or(""),
                              ".local/share/Velto/clamshell-session.json");
}

// The controller as the application makes it, with the marker at the given path.
ClamshellSleepController clamshellController(const std::string& markerPath) {
    // The owner recorded in the marker is this process's pid, which the first scenario checks
    // through ownerPID; privileged commands go through PrivilegedCommandExecutor, and waiting
    // happens as a real sleep.
    return ClamshellSleepController(
        markerPath, static_cast<std::int32_t>(::getpid()),
        [] { return ClamshellSleepController::readSystemStatus(); },
        [](const std::string& command) { return PrivilegedCommandExecutor::execute(command); }, true,
        [] { return ReferenceClock::now(); },
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
        ClamshellSleepController::FileManager::standard());
}

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Reads the sandbox's pmset -g output; tests compare with true or false, so output the parser
// cannot read fails the check.
std::optional<bool> lowPowerModeInUse(const HelperSandbox& sandbox) {
    return LowPowerModeOutputParser::isEnabled(sandbox.pmset({"-g"}).standardOutput);
}

// ---- Through the helper ----

class PrivilegedControllersThroughTheHelper : public ::testing::Test {
  protected:
    // In the host copy only the runtime is set to use the helper, and the method returns; sandbox,
    // user and the other members stay empty there, so host-role code must not touch them.
    void SetUp() override {
        if (hostRole()) {
            PrivilegedPowerRuntime::shared().configure(PrivilegedPowerRuntimeMode::helper(production()));
            return;
        }
        sandbox = std::make_unique<HelperSandbox>();
        // The home path holds an apostrophe, spaces and a literal $HOME, which the marker path
        // must carry unexpanded through every layer.
        user = std::make_unique<ThrowawayUser>(sandbox->directory / "home/it's a $HOME");
        marker = markerPathOf(user->uid());
        elevationLog = sandbox->directory / "administrator-command-used";
        elevationProgram = testing::writeExecutable(sandbox->directory / "bin/pkexec",
                                                    "#!/bin/sh\n: > '" + elevationLog + "'\nexit 1\n");
        const std::string helperPath =
            sandbox->install(VELTO_HELPER_EXECUTABLE, "VeltoPrivilegedHelper", production().machServiceName);
        // This very test program is installed signed as the host, which is what lets its copy be
        // admitted by the helper.
        hostPath = sandbox->install(std::filesystem::read_symlink("/proc/self/exe"), "VeltoHost",
                                    production().hostBundleIdentifier);
        const std::string anchorPath =
            sandbox->install(VELTO_TEST_CLIENT_EXECUTABLE, "anchor", production().hostBundleIdentifier);
        // 80 percent on mains; the Low Power Mode scenario passes true for battery.
        sandbox->setPower(80, false);

        helper = sandbox->startHelper(helperPath, {"--mach-service-name", production().machServiceName},
                                      production());
        ASSERT_TRUE(helper->running()) << helper->errorOutput();
        // The anchor is signed as the host and keeps a connection to the helper for the whole
        // test; null means the helper refused it.
        anchor = sandbox->holdHelperConnection(anchorPath, production());
        ASSERT_NE(anchor, nullptr) << "the anchor client was not admitted";
    }

    // Runs only in the test's own process, after every host copy has exited: no change may have
    // used the administrator command, and no marker may remain.
    void TearDown() override {
        if (!hostRole()) {
            EXPECT_FALSE(exists(elevationLog)) << "a change took the administrator command";
            EXPECT_FALSE(exists(marker));
        }
    }

    // Starts the current test in the signed copy, as the throwaway user, in the given role.
    std::unique_ptr<Child> startHost(const std::string& role) const {
        // setpriv switches to the throwaway user's uid and gid and drops supplementary groups, and
        // the filter makes the copy run just the current test, where hostRole picks its branch.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::vector<std::string> argv{
            "/usr/bin/setpriv",
            "--reuid=" + std::to_string(user->uid()),
            "--regid=" + std::to_string(user->gid()),
            "--clear-groups",
            hostPath,
            "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()};
        auto variables = sandbox->variables();
        variables[roleVariable] = role;
        variables["VELTO_PKEXEC_PATH"] = elevationProgram;
        variables["HOME"] = *platform::homeDirectoryForUser(user->uid());
        return std::make_unique<Child>(argv, testing::environmentWith(variables),
                                       sandbox->outputPath("host-" + role));
    }

    // The host ran this test and passed its own checks.
    static void expectPassed(Child& host) {
        // Exit status 0 alone would also follow a filter that matched nothing, which reports 0
        // tests; the banner proves exactly one test ran and passed.
        EXPECT_EQ(host.waitExit(90s), 0) << host.output() << host.errorOutput();
        EXPECT_NE(host.output().find("[  PASSED  ] 1 test."), std::string::npos) << host.output();
    }

    void runHost(const std::string& role) const {
        const auto host = startHost(role);
        expectPassed(*host);
    }

    std::unique_ptr<HelperSandbox> sandbox;
    std::unique_ptr<ThrowawayUser> user;
    std::string marker;
    std::string elevationLog;
    std::string elevationProgram;
    std::string hostPath;
    std::unique_ptr<Child> helper;
    std::unique_ptr<Child> anchor;
};

// The host activates for 60 with a floor of 20 and no take-over, checks the marker it wrote, then
// deactivates; the outer process then checks the sandbox state after the host has exited.
TEST_F(PrivilegedControllersThroughTheHelper,
       ActivatesForThisProcessAndDeactivatesOnceTheWatchdogHasTurnedSleepBackOn) {
    if (hostRole()) {
        const auto controller = clamshellController(markerPathOf(::getuid()));
        const auto activated = controller.activate(60, 20, false);
        EXPECT_EQ(activated.state, ClamshellState::activated) << activated.message.value_or("");
        EXPECT_EQ(activated.snapshot.ownership, ClamshellSleepOwnership::velto);
        EXPECT_TRUE(activated.snapshot.isSleepDisabled);
        const auto written = ClamshellSessionMarker::read(controller.markerURL());
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->ownerPID, ::getpid());
        EXPECT_EQ(written->batteryFloorPercent, 20);

        const auto deactivated = controller.deactivate();
        EXPECT_EQ(deactivated.state, ClamshellState::deactivated) << deactivated.message.value_or("");
        EXPECT_FALSE(deactivated.snapshot.isSleepDisabled);
        EXPECT_EQ(deactivated.snapshot.ownership, ClamshellSleepOwnership::none);
        EXPECT_FALSE(exists(controller.markerURL()));
        return;
    }
    runHost("session");
    EXPECT_FALSE(sandbox->sleepDisabled());
}

TEST_F(PrivilegedControllersThroughTheHelper, AStateDisabledBySomeoneElseIsTakenOverOnlyWhenAsked) {
    if (hostRole()) {
        const auto controller = clamshellController(markerPathOf(::getuid()));
        // The outer process disabled sleep with pmset before starting the host, so without
        // take-over activation is refused, the message is compared exactly and no marker is
        // written.
        const auto refused = controller.activate(60, 20, false);
        EXPECT_EQ(refused.state, ClamshellState::externallyManaged);
        EXPECT_EQ(refused.message,
                  "当前合盖休眠状态不由 Velto 管理。请先选择由 Velto 接管，或恢复系统默认。");
        EXPECT_EQ(refused.snapshot.ownership, ClamshellSleepOwnership::external);
        EXPECT_FALSE(exists(controller.markerURL()));

        // Passing true for take-over turns the same external state into a Velto-owned session.
        const auto takenOver = controller.activate(60, 20, true);
        EXPECT_EQ(takenOver.state, ClamshellState::activated) << takenOver.message.value_or("");
        EXPECT_EQ(takenOver.snapshot.ownership, ClamshellSleepOwnership::velto);

        EXPECT_EQ(controller.deactivate().state, ClamshellState::deactivated);
        return;
    }
    ASSERT_EQ(sandbox->pmset({"-a", "disablesleep", "1"}).exitStatus, 0);
    runHost("take-over");
    EXPECT_FALSE(sandbox->sleepDisabled()) << "the session that took over ended like its own";
}

TEST_F(PrivilegedControllersThroughTheHelper,
       RestoringTheSystemDefaultOfAnExternalStateGoesThroughTheHelper) {
    if (hostRole()) {
        // The host must not be root, so the restore can only have reached the system through the
        // helper.
        ASSERT_NE(::getuid(), 0u);
        const auto controller = clamshellController(markerPathOf(::getuid()));
        ASSERT_EQ(controller.snapshot().ownership, ClamshellSleepOwnership::external);
        const auto restored = controller.restoreSystemDefault();
        EXPECT_EQ(restored.state, ClamshellState::deactivated) << restored.message.value_or("");
        EXPECT_FALSE(restored.snapshot.isSleepDisabled);
        return;
    }
    ASSERT_EQ(sandbox->pmset({"-a", "disablesleep", "1"}).exitStatus, 0);
    runHost("restore");
    EXPECT_FALSE(sandbox->sleepDisabled());
}

// The application was restarted: the new process finds the marker of the old one, whose watchdog
// still guards the session, and removes it; the watchdog then turns sleep back on.
TEST_F(PrivilegedControllersThroughTheHelper,
       ReconcilingRemovesAnotherProcesssMarkerAndItsWatchdogEndsTheSession) {
    // The owner activates, then waits up to 60 s for another process to delete its marker and up
    // to 10 for sleep to come back on.
    if (hostRole() == "owner") {
        const auto controller = clamshellController(markerPathOf(::getuid()));
        ASSERT_EQ(controller.activate(60, 20, false).state, ClamshellState::activated);
        EXPECT_TRUE(waitUntil([&] { return !exists(controller.markerURL()); }, 60s));
        EXPECT_FALSE(controller.waitForExpectedState(false, 10).isSleepDisabled);
        return;
    }
    if (hostRole() == "reconciler") {
        const auto controller = clamshellController(markerPathOf(::getuid()));
        // The marker names the owner's pid, not this one, so to this process the disabled state
        // looks external.
        EXPECT_EQ(controller.snapshot().ownership, ClamshellSleepOwnership::external);
        const auto reconciled = controller.reconcileStaleSession();
        EXPECT_FALSE(exists(controller.markerURL()));
        EXPECT_FALSE(reconciled.isSleepDisabled) << reconciled.detail;
        EXPECT_EQ(reconciled.ownership, ClamshellSleepOwnership::none);
        return;
    }
    // The reconciler starts only once the owner's marker exists and sleep is off, and the owner is
    // joined last because it waits for the reconciler's work.
    const auto owner = startHost("owner");
    ASSERT_TRUE(waitUntil([&] { return exists(marker) && sandbox->sleepDisabled(); }, 30s))
        << owner->output() << owner->errorOutput();
    runHost("reconciler");
    expectPassed(*owner);
    EXPECT_FALSE(sandbox->sleepDisabled());
}

// The host enables Low Power Mode for whatever source is in use; the source must be known and
// unchanged by the switch.
TEST_F(PrivilegedControllersThroughTheHelper, LowPowerModeSwitchesForThePowerSourceInUse) {
    if (hostRole()) {
        const LowPowerModeController controller;
        const auto before = controller.snapshot();
        ASSERT_TRUE(before.isAvailable) << before.detail;
        EXPECT_FALSE(before.isEnabled);
        const auto switched = controller.setEnabled(true);
        EXPECT_EQ(switched.state, LowPowerState::updated) << switched.message.value_or("");
        EXPECT_TRUE(switched.snapshot.isEnabled);
        EXPECT_EQ(switched.snapshot.powerSource, before.powerSource);
        EXPECT_NE(switched.snapshot.powerSource, LowPowerModePowerSource::unknown);
        return;
    }
    sandbox->setPower(80, true);
    runHost("on-battery");
    // After switching to mains the setting reads off, since only the battery's value was set; the
    // second host run must then switch the mains value as well.
    EXPECT_EQ(lowPowerModeInUse(*sandbox), true);
    sandbox->setPower(80, false);
    EXPECT_EQ(lowPowerModeInUse(*sandbox), false) << "only the battery's setting changed";
    runHost("on-mains");
    EXPECT_EQ(lowPowerModeInUse(*sandbox), true);
}

// ---- With the administrator command ----

// The privileged changes run as `<elevation program> /bin/sh -c COMMAND` in this process's name;
// stand-ins take the place of the authentication prompt.
class PrivilegedControllersWithTheAdministratorCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u)
            << "the stand-in elevation program runs commands as this user, who must be root";
        environment = std::make_unique<testing::ScopedEnvironment>(variables());
        PrivilegedPowerRuntime::shared().configure(PrivilegedPowerRuntimeMode::legacyAuthorization());
        sandbox.setPower(80, true);
    }

    std::map<std::string, std::string> variables() const {
        auto result = sandbox.variables();
        result["VELTO_PKEXEC_PATH"] = elevationProgram;
        return result;
    }

    void useElevationProgram(const std::string& body) const {
        testing::writeExecutable(elevationProgram, "#!/bin/sh\n" + body);
    }

    // Members are initialised in declaration order, so sandbox must stay above the fields built
    // from its directory.
    HelperSandbox sandbox;
    std::string elevationProgram = sandbox.directory / "bin/pkexec";
    std::unique_ptr<testing::ScopedEnvironment> environment;
    ClamshellSleepController clamshell = clamshellController(
        sandbox.directory / "home/it's a $HOME/.local/share/Velto/clamshell-session.json");
    LowPowerModeController lowPowerMode;
};

TEST_F(PrivilegedControllersWithTheAdministratorCommand, AnAuthorisedCommandMakesEveryChangeAsRoot) {
    useElevationProgram("[ \"$(/usr/bin/id -u)\" = 0 ] || exit 1\nexec \"$@\"\n");

    const auto activated = clamshell.activate(60, 20, false);
    EXPECT_EQ(activated.state, ClamshellState::activated) << activated.message.value_or("");
    EXPECT_EQ(activated.snapshot.ownership, ClamshellSleepOwnership::velto);
    EXPECT_TRUE(sandbox.sleepDisabled());
    const auto deactivated = clamshell.deactivate();
    EXPECT_EQ(deactivated.state, ClamshellState::deactivated) << deactivated.message.value_or("");
    EXPECT_FALSE(sandbox.sleepDisabled()) << "the watchdog of the command turned sleep back on";
    EXPECT_FALSE(exists(clamshell.markerURL()));

    ASSERT_EQ(sandbox.pmset({"-a", "disablesleep", "1"}).exitStatus, 0);
    const auto restored = clamshell.restoreSystemDefault();
    EXPECT_EQ(restored.state, ClamshellState::deactivated) << restored.message.value_or("");
    EXPECT_FALSE(sandbox.sleepDisabled());

    const auto switched = lowPowerMode.setEnabled(true);
    EXPECT_EQ(switched.state, LowPowerState::updated) << switched.message.value_or("");
    // Battery, because SetUp put the sandbox on battery power.
    EXPECT_EQ(switched.snapshot.powerSource, LowPowerModePowerSource::battery);
    EXPECT_EQ(lowPowerModeInUse(sandbox), true);
}

TEST_F(PrivilegedControllersWithTheAdministratorCommand, ADismissedPromptCancelsAndChangesNothing) {
    useElevationProgram("exit 126\n");

    const auto activation = clamshell.activate(60, 20, false);
    EXPECT_EQ(activation.state, ClamshellState::cancelled);
    EXPECT_EQ(activation.message, "已取消管理员授权，合盖模式没有启用。");
    EXPECT_FALSE(sandbox.sleepDisabled());
    EXPECT_FALSE(exists(clamshell.markerURL()));

    ASSERT_EQ(sandbox.pmset({"-a", "disablesleep", "1"}).exitStatus, 0);
    const auto restore = clamshell.restoreSystemDefault();
    EXPECT_EQ(restore.state, ClamshellState::cancelled);
    EXPECT_EQ(restore.message, "已取消管理员授权，系统合盖休眠状态没有改变。");
    // The restore was cancelled, so the sleep setting made with pmset above is still in place.
    EXPECT_TRUE(sandbox.sleepDisabled());

    EXPECT_EQ(lowPowerMode.setEnabled(true).state, LowPowerState::cancelled);
    EXPECT_EQ(lowPowerModeInUse(sandbox), false);
}

}  // namespace
}  // namespace velto
