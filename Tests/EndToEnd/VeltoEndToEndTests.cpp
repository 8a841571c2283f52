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
#include <sstream>

#include "Support/FakeInhibit.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Json.hpp"
#include "VeltoSpikeCore/Text.hpp"

extern char** environ;  // NOLINT

namespace velto::testing {
namespace {

// velto started with its standard output and error in files, and extra environment entries.
class VeltoProcess {
  public:
    VeltoProcess(const TemporaryDirectory& directory, std::vector<std::string> arguments,
                 std::vector<std::string> environment)
        : outPath_(directory / ("out-" + std::to_string(counter_) + ".txt")),
          errPath_(directory / ("err-" + std::to_string(counter_++) + ".txt")) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        arguments.insert(arguments.begin(), executable());
        std::vector<char*> argv;
        for (auto& a : arguments) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw std::runtime_error("cannot start velto");
        }
    }
    ~VeltoProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }
    VeltoProcess(const VeltoProcess&) = delete;
    VeltoProcess& operator=(const VeltoProcess&) = delete;

    static std::string executable() { return binaryPath("Sources/velto/velto"); }

    void signal(int number) const { ::kill(pid_, number); }
    // The exit status once velto has ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        waitUntil(
            [&] {
                int status = 0;
                if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return status_.has_value();
            },
            limit);
        return status_;
    }
    std::string output() const { return fs::readFile(outPath_).value_or(""); }
    std::string errors() const { return fs::readFile(errPath_).value_or(""); }
    // The JSON objects printed so far, one per line.
    std::vector<Json> jsonLines() const {
        std::vector<Json> lines;
        for (const auto& line : text::nonEmptyLines(output())) {
            lines.push_back(json::parse(line));
        }
        return lines;
    }
    bool sawPhase(const std::string& phase) const {
        for (const auto& line : jsonLines()) {
            if (line["session"]["phase"] == phase) {
                return true;
            }
        }
        return false;
    }

  private:
    static inline int counter_ = 0;
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class VeltoCommandLineTest : public ::testing::Test {
  protected:
    std::vector<std::string> environment() const {
        auto env = buses.environment();
        env.push_back("XDG_CONFIG_HOME=" + (home / "config"));
        return env;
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
    std::filesystem::copy_file("/bin/sleep", program);
    VeltoProcess velto(home, {"--json", "run", "--preset", "taskGuard", "--watch", program}, environment());
    ASSERT_TRUE(waitUntil([&] { return velto.sawPhase("waitingForTarget"); }))
        << velto.output() << velto.errors();
    EXPECT_TRUE(fake.logindInhibitors().empty());

    pid_t app = -1;
    std::vector<std::string> args{program, "30"};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    ASSERT_EQ(posix_spawn(&app, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);

    ASSERT_TRUE(waitUntil([&] { return velto.sawPhase("active"); })) << velto.output() << velto.errors();
    ASSERT_TRUE(fake.waitUntil([](const FakeInhibitService& f) { return f.logindInhibitors().size() == 1; }));
    const auto inhibitor = fake.logindInhibitors().front();
    EXPECT_EQ(inhibitor.what, "idle");
    EXPECT_EQ(inhibitor.who, "Velto");
    EXPECT_EQ(inhibitor.mode, "block");
    EXPECT_FALSE(inhibitor.closed);

    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    EXPECT_EQ(velto.wait(), 0) << velto.errors();
    const auto last = velto.jsonLines().back();
    EXPECT_EQ(last["session"]["phase"], "completed");
    EXPECT_EQ(last["session"]["exitReason"], "targetsFinished");
    EXPECT_TRUE(
        fake.waitUntil([](const FakeInhibitService& f) { return f.logindInhibitors().front().closed; }));
}

TEST_F(VeltoCommandLineTest, SigtermStopsAsTheUserAndReleasesEveryLease) {
    VeltoProcess velto(home, {"--json", "run", "--preset", "keepDisplayAwake"}, environment());
    ASSERT_TRUE(fake.waitUntil([](const FakeInhibitService& f) {
        return f.logindInhibitors().size() == 1 && f.screenSaverInhibitors().size() == 1;
    })) << velto.errors();
    velto.signal(SIGTERM);
    EXPECT_EQ(velto.wait(), 0) << velto.errors();
    const auto last = velto.jsonLines().back();
    EXPECT_EQ(last["session"]["phase"], "stopped");
    EXPECT_EQ(last["session"]["exitReason"], "userStopped");
    EXPECT_TRUE(fake.waitUntil([](const FakeInhibitService& f) {
        return f.logindInhibitors().front().closed && f.screenSaverInhibitors().front().unInhibited;
    }));
}

TEST_F(VeltoCommandLineTest, RunWithACommandKeepsAwakeWhileItRunsAndReturnsItsStatus) {
    VeltoProcess velto(home, {"--json", "run", "--", "/bin/sh", "-c", "sleep 0.5; exit 7"}, environment());
    EXPECT_EQ(velto.wait(), 7) << velto.errors();
    ASSERT_EQ(fake.logindInhibitors().size(), 1U);
    EXPECT_TRUE(
        fake.waitUntil([](const FakeInhibitService& f) { return f.logindInhibitors().front().closed; }));
    EXPECT_EQ(velto.jsonLines().back()["session"]["phase"], "completed");
}

TEST_F(VeltoCommandLineTest, ForEndsTheSessionByTime) {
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
    for (const auto& args : cases) {
        VeltoProcess velto(home, args, environment());
        EXPECT_EQ(velto.wait(), 2) << args[0] << " " << args[1];
        const auto errors = velto.errors();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
}

TEST_F(VeltoCommandLineTest, NoInhibitorServiceIsAClearFailure) {
    fake.stop();
    VeltoProcess velto(home, {"run", "--for", "5s"}, environment());
    EXPECT_EQ(velto.wait(), 1);
    EXPECT_NE(velto.errors().find("cannot keep the computer awake"), std::string::npos) << velto.errors();
}

}  // namespace
}  // namespace velto::testing
