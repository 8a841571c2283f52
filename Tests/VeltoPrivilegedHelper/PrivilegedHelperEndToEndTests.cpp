// The real helper as a process: start-up, admission of real signed processes, the operations with
// the real pmset tool and watchdog, the idle exit, and bad or heavy clients.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "Support/HelperSandbox.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HelperSandbox;
using testing::ThrowawayUser;
using testing::waitUntil;

// Runs the installed helper as a real process inside a per-test sandbox and talks to it through a
// test client binary that sends JSON requests over the sandbox socket and prints the replies. The
// fixture installs the helper and a host, starts the helper with a service name, and drives
// clients either to completion with runClient or in the background with startClient when a test
// must watch them while they hold a connection. The helper exits about a second after its last
// client leaves, so tests that run several clients one after another first open a keepAlive
// anchor.
constexpr const char* refusalMessage = "Velto helper requires a recognized --mach-service-name.\n";

const VeltoPrivilegedServiceConfiguration& production() {
    return VeltoPrivilegedService::production();
}
const VeltoPrivilegedServiceConfiguration& development() {
    return VeltoPrivilegedService::development();
}

std::string pingRequest() {
    return R"({"id":1,"selector":"pingWithReply:","arguments":{}})";
}
constexpr const char* pingAnswer = "{\"id\":1,\"alive\":true}\n";

std::string activateRequest(const std::string& markerPath, double deadline, int floor) {
    Json arguments = Json::object();
    arguments["ownerPID"] = "$PID";
    arguments["markerPath"] = markerPath;
    arguments["deadline"] = deadline;
    arguments["batteryFloorPercent"] = floor;
    std::string text =
        json::dump(Json{{"id", 7},
                        {"selector", std::string(rawValue(wire::Selector::activateClamshellProtection))},
                        {"arguments", arguments}});
    // The client puts its own process identifier in place of $PID: a number, not a string.
    const auto at = text.find("\"$PID\"");
    // 6 is the length of the quoted token "$PID" including both quotes, so only the quotes go:
    // "ownerPID":"$PID" becomes "ownerPID":$PID.
    return text.replace(at, 6, "$PID");
}

// Seconds since the Unix epoch with the fraction kept, the same scale the activation deadline
// uses, so unixNow() + 600 is ten minutes ahead.
double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Counts the entries of /proc/<pid>/fd; the error_code overload makes an unreadable or vanished
// directory yield 0 instead of throwing.
size_t openDescriptors(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        ++count;
    }
    return count;
}

// Members initialize in declaration order, so sandbox exists before helper and host are installed
// into it; each test gets a fresh sandbox.
class PrivilegedHelperEndToEndTests : public ::testing::Test {
  protected:
    HelperSandbox sandbox;
    // The helper is installed under the production service name and HelperSandbox::team; a test
    // that needs another signing reinstalls over it before starting it.
    std::string helper = sandbox.install(VELTO_HELPER_EXECUTABLE, "VeltoPrivilegedHelper",
                                         production().machServiceName, HelperSandbox::team);
    std::string host =
        sandbox.install(VELTO_TEST_CLIENT_EXECUTABLE, "host", production().hostBundleIdentifier);

    std::unique_ptr<Child> startHelper(
        const VeltoPrivilegedServiceConfiguration& configuration = production()) {
        return sandbox.startHelper(helper, {"--mach-service-name", configuration.machServiceName},
                                   configuration);
    }
    // Every client call gets --socket with the listener path of the given configuration first,
    // then the caller's own options.
    std::vector<std::string> clientArguments(const VeltoPrivilegedServiceConfiguration& configuration,
                                             std::vector<std::string> more) const {
        std::vector<std::string> arguments{"--socket", sandbox.socketPath(configuration)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }
    // Only standard output is returned: a served ping prints pingAnswer, a refused client prints
    // "closed".
    std::string ping(const std::string& client,
                     const VeltoPrivilegedServiceConfiguration& configuration = production()) {
        return sandbox.runClient(client, clientArguments(configuration, {"--request", pingRequest()}))
            .standardOutput;
    }
    // A connected host that keeps the helper from its idle exit while the test runs other clients.
    std::unique_ptr<Child> keepAlive(const VeltoPrivilegedServiceConfiguration& configuration = production(),
                                     const std::string& client = "") {
        // An empty client name falls back to the fixture's host.
        auto anchor = sandbox.holdHelperConnection(client.empty() ? host : client, configuration);
        // EXPECT rather than ASSERT, so a refused anchor comes back as null and the test carries
        // on.
        EXPECT_NE(anchor, nullptr) << "the anchor was not admitted";
        return anchor;
    }
    // Starts the client without waiting; its output goes to a file named after name so the test
    // can poll it with waitForOutput while the client still runs.
    std::unique_ptr<Child> startClient(
        const std::string& client, const std::string& name, std::vector<std::string> arguments,
        const VeltoPrivilegedServiceConfiguration& configuration = production()) {
        std::vector<std::string> argv{client};
        const auto more = clientArguments(configuration, std::move(arguments));
        argv.insert(argv.end(), more.begin(), more.end());
        return std::make_unique<Child>(argv, sandbox.environment(), sandbox.outputPath(name));
    }
};

TEST_F(PrivilegedHelperEndToEndTests, RefusesToStartWithoutARecognisedServiceName) {
    // A spelling that differs from the real name only in letter case: the folded form if folding
    // changes the name, otherwise a fixed upper-case spelling, so its refusal shows the name match
    // is case-sensitive.
    const std::string upper = text::caseFolded(production().machServiceName) == production().machServiceName
                                  ? "IO.VELTO.VELTO.POWER-HELPER"
                                  : text::caseFolded(production().machServiceName);
    // Each entry fails differently: no arguments, the option without a value, an unknown name, the
    // name in another case, the joined --name=value form, and the right name after a different
    // option.
    const std::vector<std::vector<std::string>> refused{
        {},
        {"--mach-service-name"},
        {"--mach-service-name", "io.example.unknown.power-helper"},
        {"--mach-service-name", upper},
        {"--mach-service-name=" + production().machServiceName},
        {"--verbose", production().machServiceName},
    };
    for (const auto& arguments : refused) {
        ProcessLaunchRequest request;
        request.executable = helper;
        request.arguments = arguments;
        request.environment = sandbox.environment();
        request.timeout = 10s;
        const auto outcome = ProcessLauncher::run(request);
        // Each refusal must end with status 64, the fixed message on standard error and nothing on
        // standard output.
        EXPECT_EQ(outcome.exitStatus, 64) << ::testing::PrintToString(arguments);
        EXPECT_EQ(outcome.standardError, refusalMessage) << ::testing::PrintToString(arguments);
        EXPECT_EQ(outcome.standardOutput, "");
    }
    // No socket file at the production path shows that none of the refused starts got as far as
    // listening.
    struct stat info {};
    EXPECT_NE(::stat(sandbox.socketPath(production()).c_str(), &info), 0) << "no listener was created";
}

TEST_F(PrivilegedHelperEndToEndTests, AdmitsOnlyTheSignedHostOfItsOwnTeamAndInstallation) {
    sandbox.addTeam("OTHERTEAM", true);
    sandbox.addTeam("UNTRUSTED", false);
    const auto& hostIdentifier = production().hostBundleIdentifier;
    const std::string tampered = sandbox.install(VELTO_TEST_CLIENT_EXECUTABLE, "tampered", hostIdentifier);
    // Appending one NUL byte changes the executable after it was signed, so its content no longer
    // matches its signature.
    std::ofstream(tampered, std::ios::app) << '\0';
    const std::string developmentHost =
        sandbox.install(VELTO_TEST_CLIENT_EXECUTABLE, "development-host", development().hostBundleIdentifier);

    // The value after the first occurrence of the option counts.
    const auto server = sandbox.startHelper(
        helper, {"--mach-service-name", production().machServiceName, "--mach-service-name", "bogus"},
        production());
    ASSERT_TRUE(server->running()) << server->errorOutput();

    EXPECT_EQ(ping(host), pingAnswer);
    // Opened after the first ping so the helper stays up through the refusals below instead of
    // exiting a second after that ping.
    const auto anchor = keepAlive();
    const std::vector<std::pair<std::string, std::string>> refused{
        {"unsigned", sandbox.install(VELTO_TEST_CLIENT_EXECUTABLE, "unsigned", std::nullopt)},
        {"other team",
         sandbox.install(VELTO_TEST_CLIENT_EXECUTABLE, "other-team", hostIdentifier, "OTHERTEAM")},
        {"untrusted team",
         sandbox.install(VELTO_TEST_CLIENT_EXECUTABLE, "untrusted", hostIdentifier, "UNTRUSTED")},
        {"ad hoc", sandbox.install(VELTO_TEST_CLIENT_EXECUTABLE, "ad-hoc", hostIdentifier, "")},
        {"other identifier", sandbox.install(VELTO_TEST_CLIENT_EXECUTABLE, "other-app", "io.velto.Other")},
        {"development host", developmentHost},
        {"tampered", tampered},
    };
    for (const auto& [what, client] : refused) {
        EXPECT_EQ(ping(client), "closed\n") << what;
    }
    // The refusals do not stop the helper.
    EXPECT_TRUE(server->running());

    // The development installation serves the development host only.
    const auto developmentServer = startHelper(development());
    // Both helpers run at once, each on the socket of its own configuration.
    EXPECT_EQ(ping(developmentHost, development()), pingAnswer);
    const auto developmentAnchor = keepAlive(development(), developmentHost);
    // The production host is refused by the development helper, the converse of the development
    // host being refused above.
    EXPECT_EQ(ping(host, development()), "closed\n");
}

TEST_F(PrivilegedHelperEndToEndTests, AHelperWithoutATeamAdmitsNobody) {
    // Reinstalled over the fixture's helper with an empty team before it starts, so the helper
    // itself has no team to compare peers with.
    helper =
        sandbox.install(VELTO_HELPER_EXECUTABLE, "VeltoPrivilegedHelper", production().machServiceName, "");
    const auto server = startHelper();
    EXPECT_EQ(ping(host), "closed\n");
    EXPECT_TRUE(server->running()) << "a helper that never admitted anybody does not exit by itself";
}

TEST_F(PrivilegedHelperEndToEndTests, ExitsOneSecondAfterItsLastClientUnlessAnotherArrives) {
    auto server = startHelper();
    EXPECT_EQ(ping(host), pingAnswer);
    // Timed from the moment the pinging client returned; 900 ms leaves room for scheduling slack
    // around the one-second idle delay.
    const auto lastClientGone = std::chrono::steady_clock::now();
    EXPECT_EQ(server->waitExit(10s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - lastClientGone, 900ms);

    server = startHelper();
    EXPECT_EQ(ping(host), pingAnswer);
    // The second client arrives half a second after the first left, inside the one-second window.
    std::this_thread::sleep_for(500ms);
    const auto stays = startClient(host, "stays", {"--request", pingRequest(), "--hold-connection"});
    ASSERT_TRUE(stays->waitForOutput("holding"));
    // With the earlier 500 ms this is two seconds since the first client left, twice the idle
    // delay, so the helper can still be running only because the held connection cancelled the
    // exit.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(server->running()) << "a client within half a second keeps the helper alive";
    // Once the held client is killed the helper has no clients again and must make its idle exit
    // with status 0.
    stays->kill(SIGKILL);
    EXPECT_EQ(server->waitExit(10s), 0);
}

TEST_F(PrivilegedHelperEndToEndTests, ServesTheSocketThatSystemdPasses) {
    // systemd-socket-activate creates and listens on this path, then starts the helper with the
    // listening socket passed to it.
    const std::string socket = sandbox.socketPath(production());
    // The activator passes on only the variables it is told to, as systemd would from the unit.
    std::vector<std::string> argv{"/usr/bin/systemd-socket-activate", "--listen=" + socket};
    for (const auto& [name, value] : sandbox.variables()) {
        argv.push_back("--setenv=" + name + "=" + value);
    }
    argv.insert(argv.end(), {helper, "--mach-service-name", production().machServiceName});
    Child activator(argv, sandbox.environment(), sandbox.outputPath("activator"));
    struct stat before {};
    // The inode seen once the socket appears is compared after the ping; a helper that bound its
    // own socket at the same path would replace the file and change the inode.
    ASSERT_TRUE(waitUntil([&] { return ::stat(socket.c_str(), &before) == 0; }));
    EXPECT_EQ(ping(host), pingAnswer);
    struct stat after {};
    ASSERT_EQ(::stat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino)
        << "the helper serves the passed socket instead of binding its own";
    // After the ping the helper goes idle and exits, which ends the activator's process with
    // status 0.
    EXPECT_EQ(activator.waitExit(10s), 0) << activator.errorOutput();
}

TEST_F(PrivilegedHelperEndToEndTests, ChangesSettingsThroughThePowerSettingsTool) {
    sandbox.setPower(80, true);
    const auto server = startHelper();
    // The anchor keeps the helper up across the separate client runs made by reply.
    const auto anchor = keepAlive();
    const auto reply = [&](const std::string& request) {
        return sandbox.runClient(host, clientArguments(production(), {"--request", request})).standardOutput;
    };
    EXPECT_EQ(
        reply(
            R"({"id":4,"selector":"setLowPowerModeWithEnabled:powerSource:reply:","arguments":{"enabled":true,"powerSource":"battery"}})"),
        "{\"id\":4,\"status\":0}\n");
    // The change is read back from pmset itself, not taken from the reply.
    EXPECT_EQ(LowPowerModeOutputParser::isEnabled(sandbox.pmset({"-g"}).standardOutput), true);
    EXPECT_EQ(
        reply(
            R"({"id":5,"selector":"setLowPowerModeWithEnabled:powerSource:reply:","arguments":{"enabled":true,"powerSource":"unknown"}})"),
        "{\"id\":5,\"status\":22,\"message\":\"无法识别当前电源来源。\"}\n");
    // Sleep is disabled directly through pmset so that the restore request has something to undo,
    // seen as sleepDisabled turning false.
    ASSERT_EQ(sandbox.pmset({"-a", "disablesleep", "1"}).exitStatus, 0);
    EXPECT_EQ(reply(R"({"id":6,"selector":"restoreClamshellSleepWithReply:","arguments":{}})"),
              "{\"id\":6,\"status\":0}\n");
    EXPECT_FALSE(sandbox.sleepDisabled());
    // A marker path of another user is refused before pmset runs.
    EXPECT_EQ(reply(activateRequest("/tmp/elsewhere.json", unixNow() + 600, 20)),
              "{\"id\":7,\"status\":1,\"message\":\"安全标记路径无效。\"}\n");
    EXPECT_FALSE(sandbox.sleepDisabled());
}

TEST_F(PrivilegedHelperEndToEndTests, TheWatchdogOutlivesTheHelperAndRestoresSleepWhenTheOwnerIsKilled) {
    // The home path holds an apostrophe, spaces and a literal $HOME, so the marker path must
    // survive quoting and shell expansion unchanged on its way to the watchdog.
    const std::string home = sandbox.directory / "home/it's a $HOME";
    const ThrowawayUser user(home);
    const std::string marker = home + "/.local/share/Velto/clamshell-session.json";
    // The marker file is created here so the end of the test can see the watchdog remove it.
    fs::writeAtomically(marker, "{}");
    sandbox.setPower(90, false);

    auto server = startHelper();
    // The client runs as the throwaway user, so that user's home decides the expected marker path,
    // and it keeps running after the reply as the living owner.
    const auto owner = startClient(host, "owner",
                                   {"--user", std::to_string(user.uid()), "--request",
                                    activateRequest(marker, unixNow() + 600, 20), "--hold"});
    ASSERT_TRUE(owner->waitForOutput("holding")) << owner->output() << owner->errorOutput();
    // The reply comes before "holding"; status 0 means pmset disabled sleep and the watchdog
    // started.
    EXPECT_EQ(owner->output(), "{\"id\":7,\"status\":0}\nholding\n");
    EXPECT_TRUE(sandbox.sleepDisabled());

    // The owner has disconnected: the helper goes idle and exits; the watchdog stays.
    EXPECT_EQ(server->waitExit(10s), 0);
    // Well past the one-second idle exit, so the sleep setting is now kept only by the watchdog.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(sandbox.sleepDisabled()) << "the watchdog keeps the session while its owner lives";

    owner->kill(SIGKILL);
    EXPECT_TRUE(owner->waitExit(5s));  // reaped, as the owner's parent would
    // Within 8 seconds of the owner's death the watchdog must turn sleep back on and delete the
    // marker.
    EXPECT_TRUE(waitUntil([&] { return !sandbox.sleepDisabled() && !std::filesystem::exists(marker); }, 8s));
}

TEST_F(PrivilegedHelperEndToEndTests, HeavyAndMalformedTrafficDoesNotDisturbWellFormedClients) {
    const auto server = startHelper();
    const auto anchor = keepAlive();
    // Measured with only the anchor connected, so any descriptor the traffic leaves behind shows
    // up as an excess at the end.
    const size_t baseline = openDescriptors(server->pid());

    const auto stalled = startClient(host, "stalled", {"--half-frame"});
    const auto malformed = startClient(host, "malformed", {"--garbage", "2000"});
    // 200 and 5 multiply to the 1000 answers expected; the whole load must be answered while the
    // two bad clients are connected.
    const auto load = sandbox.runClient(host, clientArguments(production(), {"--load", "200", "5"}));
    EXPECT_EQ(load.standardOutput, "answered 1000\n") << load.standardError;
    EXPECT_EQ(ping(host), pingAnswer) << "answered while a half frame stalls";

    ASSERT_EQ(stalled->waitExit(30s), 0) << stalled->output();
    // The stalled client prints "closed after <milliseconds>"; the number after that prefix is how
    // long the helper waited on the half frame before dropping it, allowed between 2.5 and 15
    // seconds.
    const auto stalledFor = std::stoi(stalled->output().substr(std::string("closed after ").size()));
    EXPECT_GE(stalledFor, 2500);
    EXPECT_LE(stalledFor, 15000);
    EXPECT_EQ(malformed->waitExit(240s), 0) << malformed->output();
    EXPECT_EQ(malformed->output(), "closed 2000\n");

    // After all of it the helper still runs and still answers.
    EXPECT_TRUE(server->running());
    EXPECT_EQ(ping(host), pingAnswer);
    // Descriptors may linger briefly after clients go, so the count is polled for up to 10 seconds
    // until it falls back to the baseline.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors(server->pid()) <= baseline; }, 10s))
        << openDescriptors(server->pid()) << " descriptors open, " << baseline << " before";
}

TEST_F(PrivilegedHelperEndToEndTests, OneUserCannotHoldMoreThanItsShareOfConnections) {
    const auto server = startHelper();
    const auto anchor = keepAlive();
    // One user may hold at most 256 connections; the anchor, run by the same user, already holds
    // one, so of the 300 asked for only 255 are answered.
    const auto held = sandbox.runClient(host, clientArguments(production(), {"--open", "300"}));
    EXPECT_EQ(held.standardOutput, "answered 255\n") << "256 with the anchor";
    EXPECT_EQ(ping(host), pingAnswer) << "the connections are given back when they close";
}

}  // namespace
}  // namespace velto
