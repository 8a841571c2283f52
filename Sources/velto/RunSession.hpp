#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CommandLine.hpp"
#include "VeltoSpikeCore/PresetSessionController.hpp"
#include "VeltoSpikeCore/ProcessProbe.hpp"
#include "VeltoSpikeCore/SystemSafetyMonitor.hpp"
#include "VeltoSpikeCore/VeltoPreferences.hpp"

namespace velto::cli {

// A watched application runs when one of its processes does: its executable path equals the
// process's path, or its id equals the process's path or name. Counts applications, not processes.
std::int64_t countRunningWatchedApplications(const std::vector<WatchedApplication>& watched,
                                             const std::vector<ProcessSnapshot>& processes);

// The lease kinds the preferences ask for; keeping the display awake always holds the display.
std::set<PowerAssertionKind> leaseKindsFor(VeltoPresetKind preset, const AtomicControlPreferences& controls);

// What the safety decision leaves of the requested kinds.
std::set<PowerAssertionKind> kindsAllowedBy(const std::set<PowerAssertionKind>& requested,
                                            const std::optional<SystemSafetyDecision>& decision);

struct RunSessionSettings {
    VeltoPresetKind preset = VeltoPresetKind::alwaysReachable;
    std::set<PowerAssertionKind> leaseKinds;
    std::vector<WatchedApplication> watched;
    std::int64_t batteryFloorPercent = 20;
    bool requestClamshellProtection = false;
    std::optional<std::chrono::system_clock::time_point> endsAt;
    std::vector<std::string> command;  // `velto run -- COMMAND`: keep awake while it runs
    std::chrono::milliseconds processInterval{1000};
};

// Clamshell protection as the session uses it; each returns a line for the user.
struct RunSessionClamshell {
    std::function<std::string()> begin;
    std::function<std::string()> end;
};

struct RunSessionEnvironment {
    std::shared_ptr<WakeLeaseEngine> engine;
    std::function<std::vector<ProcessSnapshot>()> processReader;
    std::shared_ptr<SystemSafetyMonitor> monitor;  // may be null: no safety events
    std::optional<RunSessionClamshell> clamshell;
    // Waits up to the limit for a stop request; returns the signal number or nullopt.
    std::function<std::optional<int>(std::chrono::milliseconds)> waitForStop;

    static RunSessionEnvironment system();
};

// One foreground session: the preset over the lease engine, fed by process observation and the
// safety monitor, until the user stops it, its time is up, its watched applications have all quit,
// or its command has exited.
class RunSession {
  public:
    RunSession(RunSessionSettings settings, RunSessionEnvironment environment, Console& console);
    // Returns the exit status of the command line.
    int run();

  private:
    struct Status {
        PresetSessionSnapshot session;
        std::string safetyDetail;
        std::int64_t watchedRunning = 0;
        std::optional<std::string> clamshell;
        std::optional<std::string> problem;
        bool operator==(const Status&) const = default;
    };

    PresetSessionContext context() const;
    void ingestSafetyEvents();
    void sampleProcesses();
    void emit(bool final);
    pid_t startCommand();

    RunSessionSettings settings_;
    RunSessionEnvironment environment_;
    Console& console_;
    PresetSessionController controller_;
    SystemSafetyStateMachine stateMachine_;

    std::mutex eventLock_;
    std::vector<SystemSafetyEvent> pendingEvents_;

    std::optional<SystemSafetyDecision> decision_;
    std::int64_t watchedRunning_ = 0;
    bool clamshellActive_ = false;
    Status status_;
    std::optional<Status> lastShown_;
};

// Clamshell protection for a session, with the preferences' limits; nullopt when it cannot be used.
std::optional<RunSessionClamshell> clamshellForRun(const AtomicControlPreferences& controls);

void addRunCommand(CLI::App& app, Console& console);

}  // namespace velto::cli
