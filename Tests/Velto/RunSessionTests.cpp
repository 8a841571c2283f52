/*
 * Tests the run session in three parts. It checks how watched applications are matched against a
 * process table, and which lease kinds a preset and the preferences ask for and what a safety
 * decision leaves of them. It also runs a whole session with fake assertions, a monitor whose
 * thermal state the test changes, and a scripted stop. That test reads the session's JSON output
 * line by line and checks the sequence of phases and active lease kinds it passes through.
 */
#include "RunSession.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <sstream>

#include "Support/FakeWakeAssertion.hpp"
#include "VeltoSpikeCore/PowerSourceProbe.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::cli {
namespace {

using K = PowerAssertionKind;

// Builds a snapshot from the given pid, name and path; the remaining fields are the same for every
// test process.
ProcessSnapshot process(std::int32_t pid, std::string name, std::optional<std::string> path) {
    return ProcessSnapshot{pid, 1, std::move(name), std::move(path), 1000, 0};
}

TEST(RunSessionMatching, CountsWatchedApplicationsNotProcesses) {
    // The two make processes share one watched entry, so the count is of watched applications with
    // at least one running match, not of processes.
    const std::vector<ProcessSnapshot> table{
        process(10, "make", "/usr/bin/make"), process(11, "make", "/usr/bin/make"),
        process(12, "python3", "/usr/bin/python3.11"), process(13, "kworker/0:1", std::nullopt)};
    // Beyond the commented cases, a watched entry with no running process adds nothing, and an
    // empty watch list gives 0.
    const std::vector<std::pair<std::vector<WatchedApplication>, std::int64_t>> cases{
        {{{"/usr/bin/make", "Make", std::nullopt}}, 1},             // id is the path
        {{{"make", "Make", std::nullopt}}, 1},                      // id is the name
        {{{"io.example.py", "Python", "/usr/bin/python3.11"}}, 1},  // executable path
        {{{"io.example.py", "Python", "/usr/bin/python3"}}, 0},     // another path
        {{{"Make", "Make", std::nullopt}}, 0},                      // names are exact
        {{{"kworker/0:1", "k", std::nullopt}}, 1},                  // no path, by name
        {{{"make", "a", std::nullopt}, {"python3", "b", std::nullopt}, {"gone", "c", std::nullopt}}, 2},
        {{}, 0}};
    for (const auto& [watched, expected] : cases) {
        EXPECT_EQ(countRunningWatchedApplications(watched, table), expected)
            << (watched.empty() ? "(none)" : watched.front().id);
    }
}

TEST(RunSessionLeases, PreferencesAndPresetGiveTheKindsAndSafetyTakesThemAway) {
    AtomicControlPreferences controls;  // system on, display off
    // With the default controls, alwaysReachable asks only for the system lease, and
    // keepDisplayAwake adds the display lease.
    EXPECT_EQ(leaseKindsFor(VeltoPresetKind::alwaysReachable, controls), (std::set<K>{K::systemIdleSleep}));
    EXPECT_EQ(leaseKindsFor(VeltoPresetKind::keepDisplayAwake, controls),
              (std::set<K>{K::systemIdleSleep, K::displayIdleSleep}));
    controls.preventSystemIdleSleep = false;
    // Turning the system control off leaves taskGuard with no lease kinds at all.
    EXPECT_TRUE(leaseKindsFor(VeltoPresetKind::taskGuard, controls).empty());

    const std::set<K> both{K::systemIdleSleep, K::displayIdleSleep};
    SystemSafetyDecision decision;
    // Without a decision nothing is removed; each release flag then takes away its own kind.
    EXPECT_EQ(kindsAllowedBy(both, std::nullopt), both);
    decision.shouldReleaseDisplayLease = true;
    EXPECT_EQ(kindsAllowedBy(both, decision), (std::set<K>{K::systemIdleSleep}));
    decision.shouldReleaseSystemLease = true;
    EXPECT_TRUE(kindsAllowedBy(both, decision).empty());
}

// A whole session with fake leases and a monitor whose thermal reading the test changes between
// loop turns: the release flags of the safety decision shape the lease, and the user's stop ends it.
TEST(RunSessionLoop, SafetyDecisionsReleaseTheRightLeaseAndStopReleasesEverything) {
    testing::FakeAssertionFactory factory;
    std::atomic<ThermalStateLabel> thermal{ThermalStateLabel::nominal};
    // The state source reads the thermal atomic on every refresh, so a value stored from inside
    // waitForStop shows up at the next refresh.
    auto monitor = std::make_shared<SystemSafetyMonitor>(
        [&] { return SystemStateSnapshot{false, thermal.load(), "Test OS", 2, 2, 1U << 30}; },
        [] {
            return PowerSourceSnapshotBuilder::build(std::string("AC Power"), std::nullopt, std::nullopt,
                                                     std::nullopt);
        },
        [] { return ReferenceClock::now(); }, SystemSafetyChangeSources{}, SystemSafetyMonitorSources{});

    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err, true, false};
    int clamshellBegins = 0;
    int clamshellEnds = 0;

    RunSessionEnvironment environment;
    environment.engine = WakeLeaseEngine::create(factory.factory());
    environment.processReader = [] { return std::vector<ProcessSnapshot>{}; };
    environment.monitor = monitor;
    // Begin and end calls are counted, so the test can check the clamshell protection starts once
    // and ends once.
    environment.clamshell = RunSessionClamshell{[&] {
                                                    ++clamshellBegins;
                                                    return std::string("clamshell on");
                                                },
                                                [&] {
                                                    ++clamshellEnds;
                                                    return std::string("clamshell off");
                                                }};
    const std::vector<ThermalStateLabel> script{ThermalStateLabel::serious, ThermalStateLabel::critical,
                                                ThermalStateLabel::nominal};
    size_t turn = 0;
    // Called once per loop turn. On turns 2, 4 and 6 the thermal state becomes serious, critical
    // and then nominal, and the monitor refreshes. From turn 9 on, since 9 > 2 * 3 + 2, it returns
    // SIGTERM as the user's stop.
    environment.waitForStop = [&](std::chrono::milliseconds) -> std::optional<int> {
        ++turn;
        if (turn % 2 == 0 && turn / 2 <= script.size()) {
            thermal = script[turn / 2 - 1];
            monitor->refresh(SystemSafetyObservationReason::thermalState);
        }
        if (turn > 2 * script.size() + 2) {
            return SIGTERM;
        }
        return std::nullopt;
    };

    RunSessionSettings settings;
    settings.preset = VeltoPresetKind::keepDisplayAwake;
    settings.leaseKinds = {K::systemIdleSleep, K::displayIdleSleep};
    settings.requestClamshellProtection = true;
    // A copy of the engine pointer is kept before environment is moved into the session, so the
    // lease counts can be read afterwards.
    auto engine = environment.engine;
    RunSession session(settings, std::move(environment), console);
    EXPECT_EQ(session.run(), exitDone);

    // The distinct lease sets the session went through, in order.
    std::vector<std::pair<std::string, std::set<std::string>>> states;
    // Consecutive lines with the same phase and lease kinds collapse into one state, so repeated
    // reports within a phase do not matter.
    for (const auto& line : text::nonEmptyLines(out.str())) {
        const auto j = json::parse(line);
        std::pair<std::string, std::set<std::string>> state{
            j["session"]["phase"],
            json::to<std::set<std::string>>(j["session"]["activeLeaseKinds"], "kinds")};
        if (states.empty() || states.back() != state) {
            states.push_back(state);
        }
    }
    const std::vector<std::pair<std::string, std::set<std::string>>> expected{
        {"active", {"display", "system"}},
        {"active", {"system"}},             // serious: the display lease goes
        {"suspendedForSafety", {}},         // critical: the system lease goes too
        {"active", {"display", "system"}},  // nominal again
        {"stopped", {}}};
    EXPECT_EQ(states, expected) << out.str();
    EXPECT_EQ(clamshellBegins, 1);
    EXPECT_EQ(clamshellEnds, 1);  // ended by the serious state, not again at the stop
    // At the end no lease is held, and each assertion handle the factory created was released
    // exactly once.
    EXPECT_TRUE(engine->snapshot().referenceCounts.empty());
    for (const auto& handle : factory.handles()) {
        EXPECT_EQ(handle->releaseCalls(), 1);
    }
}

}  // namespace
}  // namespace velto::cli
