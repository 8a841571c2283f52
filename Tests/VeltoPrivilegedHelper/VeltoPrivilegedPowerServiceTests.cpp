// The four operations of the power service with a recording pmset runner, watchdog launcher, fixed
// clock and user database; and the real command runner against small stand-in tools.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Support/TestSupport.hpp"
#include "VeltoPrivilegedPowerService.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"

namespace velto {
namespace {

using Messages = VeltoPrivilegedPowerService::Messages;
using Arguments = std::vector<std::string>;

// Tests the power service with every outside effect injected: pmset runs are recorded and answered
// with pmsetResult, watchdog launches are recorded or made to throw, the clock is fixed at now,
// and the home lookup knows only clientUID. Each test checks both the reply and which pmset runs
// and watchdog launches happened, since a refused request must cause none. The last test instead
// calls runPMSet on throwaway shell scripts to check how exit status and error output become a
// result.
constexpr std::int32_t clientPID = 4242;
constexpr std::uint32_t clientUID = 1000;
// A fixed clock with a fractional part, so deadline checks and the whole-second conversion can be
// traced exactly.
constexpr double now = 1'800'000'000.25;
const std::string home = "/home/ada";
// The marker path the service expects for the user whose home is /home/ada.
const std::string marker = "/home/ada/.local/share/Velto/clamshell-session.json";

struct WatchdogLaunch {
    std::int32_t ownerPID;
    std::string markerPath;
    std::int64_t deadline;
    std::int64_t batteryFloorPercent;
    bool operator==(const WatchdogLaunch&) const = default;
};

class VeltoPrivilegedPowerServiceTests : public ::testing::Test {
  protected:
    std::vector<Arguments> pmsetRuns;
    std::vector<WatchdogLaunch> watchdogs;
    PMSetResult pmsetResult{0, std::nullopt};
    std::optional<std::string> homeDirectory = home;
    bool watchdogFails = false;

    // The service is bound to clientPID and clientUID; the callbacks read the fixture fields at
    // call time, so a test can change them before a request.
    VeltoPrivilegedPowerService service{
        clientPID,
        clientUID,
        [this](const Arguments& arguments) {
            pmsetRuns.push_back(arguments);
            return pmsetResult;
        },
        [this](std::int32_t owner, const std::string& path, std::int64_t deadline, std::int64_t floor) {
            if (watchdogFails) {
                throw ProcessLaunchError("/bin/sh", ENOENT);
            }
            watchdogs.push_back({owner, path, deadline, floor});
        },
        [] { return now; },
        [this](uid_t uid) { return uid == clientUID ? homeDirectory : std::nullopt; }};
};

TEST_F(VeltoPrivilegedPowerServiceTests, ActivationChecksEveryArgumentInOrderAndChangesNothingWhenRefused) {
    struct Case {
        const char* what;
        std::int32_t owner;
        std::string markerPath;
        double deadline;
        std::int64_t floor;
        PowerServiceReply expected;
    };
    const PowerServiceReply ok{0, std::nullopt};
    const PowerServiceReply badOwner{1, Messages::ownerMismatch};
    const PowerServiceReply badFloor{22, Messages::batteryFloorOutOfRange};
    const PowerServiceReply badDeadline{22, Messages::durationOutOfRange};
    const PowerServiceReply badMarker{1, Messages::invalidMarkerPath};
    // Checks run in a fixed order, owner, floor, deadline, marker, shown by cases that break two
    // rules at once and get the earlier refusal. Accepted floors are 10 to 50 inclusive; the
    // deadline must lie after now and at most 28860 seconds, 8 h 1 min, ahead; the marker must
    // equal the expected path exactly.
    const std::vector<Case> cases{
        {"owner first, even when all else is wrong", 1, "/elsewhere", now, 99, badOwner},
        {"floor 9", clientPID, marker, now + 600, 9, badFloor},
        {"floor 51", clientPID, marker, now + 600, 51, badFloor},
        {"floor before deadline", clientPID, "/elsewhere", now, 51, badFloor},
        {"floor 10", clientPID, marker, now + 600, 10, ok},
        {"floor 50", clientPID, marker, now + 600, 50, ok},
        {"deadline now", clientPID, marker, now, 20, badDeadline},
        {"deadline in the past", clientPID, marker, now - 1, 20, badDeadline},
        {"deadline 8 h 1 min ahead", clientPID, marker, now + 28860, 20, ok},
        {"deadline just beyond", clientPID, marker, std::nextafter(now + 28860, 1e300), 20, badDeadline},
        {"deadline NaN", clientPID, marker, std::numeric_limits<double>::quiet_NaN(), 20, badDeadline},
        {"deadline infinite", clientPID, marker, std::numeric_limits<double>::infinity(), 20, badDeadline},
        {"deadline before marker", clientPID, "/elsewhere", now, 20, badDeadline},
        {"marker with trailing separator", clientPID, marker + "/", now + 600, 20, badMarker},
        {"marker in other letter case", clientPID, "/home/ada/.local/share/velto/clamshell-session.json",
         now + 600, 20, badMarker},
        {"marker with doubled separator", clientPID, "/home/ada//.local/share/Velto/clamshell-session.json",
         now + 600, 20, badMarker},
        {"marker of another user", clientPID, "/home/bob/.local/share/Velto/clamshell-session.json",
         now + 600, 20, badMarker},
    };
    for (const auto& c : cases) {
        pmsetRuns.clear();
        watchdogs.clear();
        EXPECT_EQ(service.activateClamshellProtection(c.owner, c.markerPath, c.deadline, c.floor), c.expected)
            << c.what;
        // An accepted request runs pmset once and starts one watchdog; a refused one does neither.
        const bool accepted = c.expected.status == 0;
        EXPECT_EQ(pmsetRuns.size(), accepted ? 1u : 0u) << c.what;
        EXPECT_EQ(watchdogs.size(), accepted ? 1u : 0u) << c.what;
    }
}

TEST_F(VeltoPrivilegedPowerServiceTests,
       ActivationDisablesSleepThenStartsTheWatchdogWithAWholeSecondDeadline) {
    // now + 600.9 is 1'800'000'601.15, and the watchdog receives 1'800'000'601, not 602.
    EXPECT_EQ(service.activateClamshellProtection(clientPID, marker, now + 600.9, 25),
              (PowerServiceReply{0, std::nullopt}));
    // Sleep is disabled before the watchdog is launched.
    EXPECT_EQ(pmsetRuns, (std::vector<Arguments>{{"-a", "disablesleep", "1"}}));
    EXPECT_EQ(watchdogs, (std::vector<WatchdogLaunch>{{clientPID, marker, 1'800'000'601, 25}}));
}

TEST_F(VeltoPrivilegedPowerServiceTests, AUserWithoutAHomeHasNoValidMarkerPath) {
    homeDirectory = std::nullopt;
    EXPECT_EQ(service.activateClamshellProtection(clientPID, marker, now + 600, 20),
              (PowerServiceReply{1, Messages::invalidMarkerPath}));
    EXPECT_TRUE(pmsetRuns.empty());
}

TEST_F(VeltoPrivilegedPowerServiceTests, ExpectedMarkerPathJoinsTheHomeWithSingleSeparators) {
    EXPECT_EQ(service.expectedMarkerPath(clientUID), marker);
    // A trailing separator on the home is absorbed, and a root home yields a single leading
    // separator rather than two.
    homeDirectory = "/home/ada/";
    EXPECT_EQ(service.expectedMarkerPath(clientUID), marker);
    homeDirectory = "/";
    EXPECT_EQ(service.expectedMarkerPath(clientUID), "/.local/share/Velto/clamshell-session.json");
    // An unknown uid has no expected path.
    EXPECT_EQ(service.expectedMarkerPath(clientUID + 1), std::nullopt);
}

TEST_F(VeltoPrivilegedPowerServiceTests, APMSetRefusalIsPassedOnAndNoWatchdogStarts) {
    // A failing pmset result is returned unchanged as the reply.
    pmsetResult = {7, "not permitted"};
    EXPECT_EQ(service.activateClamshellProtection(clientPID, marker, now + 600, 20),
              (PowerServiceReply{7, "not permitted"}));
    EXPECT_TRUE(watchdogs.empty());
}

TEST_F(VeltoPrivilegedPowerServiceTests, AWatchdogThatCannotStartTurnsSleepBackOnBeforeTheReply) {
    watchdogFails = true;
    const auto reply = service.activateClamshellProtection(clientPID, marker, now + 600, 20);
    // Status 5, with the launch error text appended to a fixed message.
    EXPECT_EQ(reply, (PowerServiceReply{5, std::string(Messages::watchdogLaunchFailed) +
                                               ProcessLaunchError("/bin/sh", ENOENT).what()}));
    // The second pmset run turns sleep back on, so a failed launch leaves sleep enabled.
    EXPECT_EQ(pmsetRuns, (std::vector<Arguments>{{"-a", "disablesleep", "1"}, {"-a", "disablesleep", "0"}}));
}

TEST_F(VeltoPrivilegedPowerServiceTests, RestoreAndLowPowerModeRunPMSetAndPassOnItsResult) {
    pmsetResult = {3, "busy"};
    EXPECT_EQ(service.restoreClamshellSleep(), (PowerServiceReply{3, "busy"}));
    pmsetResult = {0, std::nullopt};
    // Each known source maps to its pmset flag, and enabled true and false become 1 and 0.
    const std::vector<std::pair<std::string, std::string>> sources{
        {"acPower", "-c"}, {"battery", "-b"}, {"ups", "-u"}};
    for (const auto& [source, flag] : sources) {
        EXPECT_EQ(service.setLowPowerMode(true, source), (PowerServiceReply{0, std::nullopt}));
        EXPECT_EQ(pmsetRuns.back(), (Arguments{flag, "lowpowermode", "1"}));
        service.setLowPowerMode(false, source);
        EXPECT_EQ(pmsetRuns.back(), (Arguments{flag, "lowpowermode", "0"}));
    }
    pmsetRuns.clear();
    // Source names must match exactly: other values, other letter case, the empty string and a
    // trailing space are all refused without a pmset run.
    for (const auto* source : {"unknown", "AcPower", "", "battery "}) {
        EXPECT_EQ(service.setLowPowerMode(true, source),
                  (PowerServiceReply{22, Messages::unknownPowerSource}));
    }
    EXPECT_TRUE(pmsetRuns.empty());
}

TEST_F(VeltoPrivilegedPowerServiceTests, EveryRequestGetsOneReplyWithItsId) {
    // handle copies the request id into the reply; a ping answers alive with no status, the other
    // operations a status and an optional message.
    EXPECT_EQ(service.handle({9, wire::PingArguments{}}), (wire::Reply{9, true, std::nullopt, std::nullopt}));
    EXPECT_EQ(service.handle({10, wire::RestoreClamshellSleepArguments{}}),
              (wire::Reply{10, std::nullopt, 0, std::nullopt}));
    EXPECT_EQ(service.handle({11, wire::SetLowPowerModeArguments{true, "unknown"}}),
              (wire::Reply{11, std::nullopt, 22, Messages::unknownPowerSource}));
    // Activation through handle applies the same checks, owner first.
    EXPECT_EQ(service.handle({12, wire::ActivateClamshellProtectionArguments{1, marker, now + 60, 20}}),
              (wire::Reply{12, std::nullopt, 1, Messages::ownerMismatch}));
}

// The command runner with stand-in tools: a shell script in place of pmset.
TEST(PrivilegedCommandRunnerTests, ReportsExitStatusTrimmedErrorOutputAndLaunchFailures) {
    const testing::TemporaryDirectory directory;
    // Writes an executable shell script with the given body and returns its path.
    const auto tool = [&](const std::string& name, const std::string& body) {
        const auto path = directory.write(name, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    };
    // Standard output is ignored; status 0 with nothing on standard error gives no message.
    EXPECT_EQ(runPMSet(tool("fine", "echo output; exit 0"), {"-a", "disablesleep", "1"}),
              (PMSetResult{0, std::nullopt}));
    // Error output of only whitespace counts as no message.
    EXPECT_EQ(runPMSet(tool("blank", "printf ' \\n\\t \\n' >&2; exit 0"), {}),
              (PMSetResult{0, std::nullopt}));
    // Surrounding blank lines and spaces are trimmed; $* shows the arguments reached the tool as
    // given.
    EXPECT_EQ(runPMSet(tool("refuses", "printf '\\n  denied: %s\\n\\n' \"$*\" >&2; exit 3"),
                       {"-a", "disablesleep", "1"}),
              (PMSetResult{3, "denied: -a disablesleep 1"}));
    // The invalid byte 0xFF becomes the UTF-8 replacement character, so the message stays valid
    // text.
    EXPECT_EQ(runPMSet(tool("bad-bytes", "printf 'x\\377y' >&2; exit 1"), {}),
              (PMSetResult{1, "x\xEF\xBF\xBDy"}));
    const std::string missing = directory / "missing";
    // A tool that cannot be launched gives status 5 and the launch error text.
    EXPECT_EQ(runPMSet(missing, {}), (PMSetResult{5, ProcessLaunchError(missing, ENOENT).what()}));
}

}  // namespace
}  // namespace velto
