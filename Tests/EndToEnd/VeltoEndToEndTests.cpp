// The velto command line as users run it: the real binary, real processes, and the fake logind /
// screen-saver service on private buses standing in for the desktop's inhibitors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Support/FakeInhibit.hpp"
#include "Support/HelperSandbox.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Json.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::testing {
namespace {

// velto with its standard output and error in files (see Child).
class VeltoProcess {
  public:
    // Each instance's output location under the directory is named velto-0, velto-1 and so on,
    // from a counter shared by all instances. Two processes in one test, such as on and off in the
    // clamshell test, therefore never share files.
    VeltoProcess(const TemporaryDirectory& directory, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment,
                 const std::string& executable = defaultExecutable())
        : child_(argv(executable, arguments), environment,
                 directory / ("velto-" + std::to_string(counter_++))) {}

    // Resolved through binaryPath so that the clamshell test can install this same binary into its
    // sandbox and pass that copy as executable.
    static std::string defaultExecutable() { return binaryPath("Sources/velto/velto"); }

    // Sends the signal to the running velto. The tests use SIGTERM to stop a session the way a
    // user would.
    void signal(int number) { child_.kill(number); }
    // The exit status once velto has ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Yields nullopt if velto is still running when the limit passes. Callers compare the
        // result with an exit code, so a timeout fails that comparison instead of hanging the
        // test.
        return child_.waitExit(limit);
    }
    // Lets a test wait for a substring of standard output while velto keeps running, as the
    // clamshell test does before starting off.
    bool waitForOutput(const std::string& text) { return child_.waitForOutput(text); }
    std::string output() const { return child_.output(); }
    std::string errors() const { return child_.errorOutput(); }
    // The JSON objects printed so far, one per line.
    std::vector<Json> jsonLines() const {
        std::vector<Json> lines;
        // Blank lines are skipped. Every other line goes to json::parse as it stands, so each must
        // hold exactly one complete JSON object.
        for (const auto& line : text::nonEmptyLines(output())) {
            lines.push_back(json::parse(line));
        }
        return lines;
    }
    // Re-reads and re-parses all output on every call, so it can be polled inside waitUntil. It is
    // true as soon as any line so far, not only the last, has session.phase equal to phase.
    bool sawPhase(const std::string& phase) const {
        const auto lines = jsonLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const Json& line) { return line["session"]["phase"] == phase; });
    }

  private:
    // Puts the executable first as argv[0]. For example, /x/velto with {"status"} gives
    // {"/x/velto", "status"}.
    static std::vector<std::string> argv(const std::string& executable,
                                         const std::vector<std::string>& arguments) {
        std::vector<std::string> result{executable};
        result.insert(result.end(), arguments.begin(), arguments.end());
        return result;
    }
    // Never reset, so output names stay distinct across every test in one run of the test binary.
    static inline int counter_ = 0;
    Child child_;
};

// Members are built in declaration order: a fresh home, then private buses, then the fake started
// on those buses. The fake needs buses to exist already, and all three are new for each test.
class VeltoCommandLineTest : public ::testing::Test {
  protected:
    // XDG_CONFIG_HOME points into the test's home so velto reads its configuration there. The bus
    // variables are merged over it, and a later entry with the same name replaces an earlier one.
    std::vector<std::string> environment() const {
        std::map<std::string, std::string> variables{{"XDG_CONFIG_HOME", home / "config"}};
        for (const auto& entry : buses.environment()) {
            // Only the first '=' splits an entry: NAME=a=b gives the name NAME and the value a=b.
            variables[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        }
        return environmentWith(variables);
    }

    TemporaryDirectory home;
    PrivateBuses buses;
    FakeInhibitService fake{buses};
};

TEST_F(VeltoCommandLineTest, StatusJsonCarriesEverySection) {
    VeltoProcess velto(home, {"--json", "status"}, environment());
    ASSERT_EQ(velto.wait(), 0) << velto.errors();
    const auto document = json::parse(velto.output());
    for (const char* key : {"powerSource", "systemState", "networkPath", "safetySnapshot", "safetyDecision",
                            "batteryFloorPercent", "clamshell", "lowPowerMode", "preferences"}) {
        EXPECT_TRUE(document.contains(key)) << key;
    }
    EXPECT_TRUE(document["safetyDecision"]["detail"].is_string());
    EXPECT_EQ(document["preferences"]["version"], 5);
}

TEST_F(VeltoCommandLineTest, TaskGuardHoldsItsLeaseWhileTheWatchedProgramRunsAndExitsWhenItQuits) {
    // A program of our own, watched by its path.
    const std::string program = home / "watched-app";
    // Copying sleep under a new path gives a program that only this test runs, so watching by path
    // cannot match some other sleep process on the machine.
    std::filesystem::copy_file("/bin/sleep", program);
    VeltoProcess velto(home, {"--json", "run", "--preset", "taskGuard", "--watch", program}, environment());
    // Before the watched program exists, velto must report waitingForTarget and must not hold any
    // logind inhibitor yet.
    ASSERT_TRUE(waitUntil([&] { return velto.sawPhase("waitingForTarget"); }))
        << velto.output() << velto.errors();
    EXPECT_TRUE(fake.logindInhibitors().empty());

    pid_t app = -1;
    std::vector<std::string> args{program, "30"};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    // Spawned directly rather than through a shell, so the process's executable is the watched
    // path. The argument 30 keeps it alive well past the checks below.
    ASSERT_EQ(posix_spawn(&app, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);

    ASSERT_TRUE(waitUntil([&] { return velto.sawPhase("active"); })) << velto.output() << velto.errors();
    // Polled on the fake's side because the inhibit event lands in its events file independently
    // of velto's own output.
    ASSERT_TRUE(fake.waitUntil([](const FakeInhibitService& f) { return f.logindInhibitors().size() == 1; }));
    const auto inhibitor = fake.logindInhibitors().front();
    EXPECT_EQ(inhibitor.what, "idle");
    EXPECT_EQ(inhibitor.who, "Velto");
    EXPECT_EQ(inhibitor.mode, "block");
    EXPECT_FALSE(inhibitor.closed);

    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    // Killing the watched program is what ends the session. Velto must exit 0 and report completed
    // with targetsFinished.
    EXPECT_EQ(velto.wait(), 0) << velto.errors();
    const auto last = velto.jsonLines().back();
    EXPECT_EQ(last["session"]["phase"], "completed");
    EXPECT_EQ(last["session"]["exitReason"], "targetsFinished");
    // The fake records a close only once every copy of the descriptor is gone, which it notices on
    // its own event loop, so this polls instead of checking once.
    EXPECT_TRUE(
        fake.waitUntil([](const FakeInhibitService& f) { return f.logindInhibitors().front().closed; }));
}

TEST_F(VeltoCommandLineTest, SigtermStopsAsTheUserAndReleasesEveryLease) {
    VeltoProcess velto(home, {"--json", "run", "--preset", "keepDisplayAwake"}, environment());
    // keepDisplayAwake takes both a logind and a screen-saver inhibitor. SIGTERM is sent only
    // after both are recorded, so the stop really has leases to release.
    ASSERT_TRUE(fake.waitUntil([](const FakeInhibitService& f) {
        return f.logindInhibitors().size() == 1 && f.screenSaverInhibitors().size() == 1;
    })) << velto.errors();
    velto.signal(SIGTERM);
    EXPECT_EQ(velto.wait(), 0) << velto.errors();
    const auto last = velto.jsonLines().back();
    EXPECT_EQ(last["session"]["phase"], "stopped");
    EXPECT_EQ(last["session"]["exitReason"], "userStopped");
    // Release is checked from both sides: logind by its pipe closing, and the screen saver by an
    // UnInhibit call for the recorded cookie.
    EXPECT_TRUE(fake.waitUntil([](const FakeInhibitService& f) {
        return f.logindInhibitors().front().closed && f.screenSaverInhibitors().front().unInhibited;
    }));
}

TEST_F(VeltoCommandLineTest, RunWithACommandKeepsAwakeWhileItRunsAndReturnsItsStatus) {
    VeltoProcess velto(home, {"--json", "run", "--", "/bin/sh", "-c", "sleep 0.5; exit 7"}, environment());
    // The wrapped command's exit status, 7 here, becomes velto's own exit status.
    EXPECT_EQ(velto.wait(), 7) << velto.errors();
    // No polling is needed here: the fake writes the inhibit event before it replies, so the event
    // is on file before velto could have gone on.
    ASSERT_EQ(fake.logindInhibitors().size(), 1U);
    EXPECT_TRUE(
        fake.waitUntil([](const FakeInhibitService& f) { return f.logindInhibitors().front().closed; }));
    EXPECT_EQ(velto.jsonLines().back()["session"]["phase"], "completed");
}

TEST_F(VeltoCommandLineTest, ForEndsTheSessionByTime) {
    // Ending by time reports exitReason none, unlike the targetsFinished reported when a watched
    // program quits.
    VeltoProcess velto(home, {"--json", "run", "--for", "1s"}, environment());
    EXPECT_EQ(velto.wait(), 0) << velto.errors();
    const auto last = velto.jsonLines().back();
    EXPECT_EQ(last["session"]["phase"], "completed");
    EXPECT_EQ(last["session"]["exitReason"], "none");
}

TEST_F(VeltoCommandLineTest, UsageErrorsExitTwoWithOneLine) {
    const std::vector<std::vector<std::string>> cases{{"run", "--for", "soon"},
                                                      {"run", "--until", "25:00"},
                                                      {"run", "--for", "1m", "--until", "10:00"},
                                                      {"run", "--preset", "nap"},
                                                      {"clamshell", "on", "--minutes", "5"},
                                                      {"frobnicate"}};
    // Each case is a separate velto run, and each must exit 2 and write exactly one line to
    // standard error.
    for (const auto& args : cases) {
        VeltoProcess velto(home, args, environment());
        EXPECT_EQ(velto.wait(), 2) << args[0] << " " << args[1];
        const auto errors = velto.errors();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
}

TEST_F(VeltoCommandLineTest, NoInhibitorServiceIsAClearFailure) {
    // With the fake stopped before velto starts, no inhibitor service answers on the buses. Velto
    // must fail with exit 1 and the message below.
    fake.stop();
    VeltoProcess velto(home, {"run", "--for", "5s"}, environment());
    EXPECT_EQ(velto.wait(), 1);
    EXPECT_NE(velto.errors().find("cannot keep the computer awake"), std::string::npos) << velto.errors();
}

// `velto clamshell on` holds a session through the real helper, pmset tool and watchdog until
// `velto clamshell off`, run from another process, ends it.
TEST(VeltoClamshellEndToEnd, OnThenOffThroughTheRealHelper) {
    // The production service name and host bundle identifier are used when installing both
    // binaries and when starting the helper.
    const auto& production = VeltoPrivilegedService::production();
    HelperSandbox sandbox;
    sandbox.setPower(80, false);
    const std::string helperPath =
        sandbox.install(VELTO_HELPER_EXECUTABLE, "VeltoPrivilegedHelper", production.machServiceName);
    const std::string velto =
        sandbox.install(VeltoProcess::defaultExecutable(), "velto", production.hostBundleIdentifier);
    auto helper =
        sandbox.startHelper(helperPath, {"--mach-service-name", production.machServiceName}, production);
    // The helper has to be up before either velto process tries to reach it.
    ASSERT_TRUE(helper->running()) << helper->errorOutput();

    // root's marker, where the helper expects it; a leftover of an earlier run would be taken as
    // someone else's session.
    const std::string marker =
        platform::homeDirectoryForUser(0).value() + "/.local/share/Velto/clamshell-session.json";
    fs::removeFile(marker);
    auto variables = sandbox.variables();
    // Points velto's configuration into the sandbox directory.
    variables["XDG_CONFIG_HOME"] = sandbox.directory / "config";
    const auto environment = environmentWith(variables);

    // This process keeps running while its session holds, so the test waits only for the activated
    // output and then drives off from a second process.
    VeltoProcess on(sandbox.directory,
                    {"--json", "--privileged", "helper", "clamshell", "on", "--minutes", "15"}, environment,
                    velto);
    ASSERT_TRUE(on.waitForOutput("\"activated\"")) << on.output() << on.errors();
    EXPECT_NE(on.output().find("\"ownership\":\"velto\""), std::string::npos) << on.output();
    EXPECT_TRUE(sandbox.sleepDisabled());

    VeltoProcess off(sandbox.directory, {"--json", "clamshell", "off"}, environment, velto);
    EXPECT_EQ(off.wait(), 0) << off.output() << off.errors();
    EXPECT_NE(off.output().find("\"deactivated\""), std::string::npos) << off.output();
    // Once off has ended the session, the first process must exit 0 too, sleep must no longer be
    // disabled and the marker must be gone.
    EXPECT_EQ(on.wait(), 0) << on.errors();
    EXPECT_FALSE(sandbox.sleepDisabled());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace velto::testing
