// The network path for real: rtnetlink inside a fresh network namespace. The namespace part runs in
// a child process (unshare(CLONE_NEWNET) needs root, which the suite has here and in CI), so that the
// test process itself keeps the machine's network.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/SystemSafetyMonitor.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// Returns the first executable ip at a usual location, or the bare name when none is found.
std::string ipTool() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "ip";
}

// Runs `body` in a forked child inside a new network namespace; the child's exit status.
int inFreshNetworkNamespace(const std::function<bool()>& body) {
    // Flushes stdio before fork, so output buffered in the parent is not written a second time by
    // the child.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only the child enters the new namespace, which holds nothing but a loopback interface.
        // Exit code 2 marks this failure apart from a failed body, which gives 1.
        if (::unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET)");
            ::_exit(2);
        }
        const bool passed = body();
        // _exit skips exit handlers and stdio teardown, so the check messages are flushed by hand
        // first.
        std::fflush(nullptr);
        ::_exit(passed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal maps to 128 plus the signal number, so a crash also counts as a
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Failures inside the child are printed and make it exit with 1.
bool check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "namespace check failed: %s\n", what.c_str());
    }
    return condition;
}

// Runs the ip tool and, on a nonzero exit, prints the full command line with the tool's stderr.
bool ip(const std::vector<std::string>& arguments) {
    ProcessLaunchRequest request;
    request.executable = ipTool();
    request.arguments = arguments;
    const auto outcome = ProcessLauncher::run(request);
    std::string line = "ip";
    for (const auto& argument : arguments) {
        line += " " + argument;
    }
    return check(outcome.exitStatus == 0, line + ": " + outcome.standardError);
}

// The events of one monitor, with a wait for a condition over them.
struct EventLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SystemSafetyEvent> events;

    void add(const SystemSafetyEvent& event) {
        std::lock_guard guard(lock);
        events.push_back(event);
        // Wakes waitForPath whenever an event arrives.
        changed.notify_all();
    }
    // Waits until the latest networkPath event satisfies `predicate`.
    bool waitForPath(const std::function<bool(const NetworkPathSnapshot&)>& predicate,
                     const std::string& what) {
        std::unique_lock guard(lock);
        // Only the newest networkPath event is judged, so a report that matched earlier cannot
        // satisfy a later wait. Gives up after 10 seconds.
        const bool found = changed.wait_for(guard, 10s, [&] {
            for (auto it = events.rbegin(); it != events.rend(); ++it) {
                if (it->reason == SystemSafetyObservationReason::networkPath) {
                    return it->snapshot.networkPath && predicate(*it->snapshot.networkPath);
                }
            }
            return false;
        });
        return check(found, "no networkPath event: " + what);
    }
};

TEST(NetworkNamespace, MonitorSeesEachPathChangeAsANetworkPathEvent) {
    const int status = inFreshNetworkNamespace([] {
        // Each step is written as step && ok, so it still runs and prints its failure after an
        // earlier check has failed.
        bool ok = ip({"link", "set", "lo", "up"});
        EventLog log;
        SystemSafetyMonitor monitor(
            [] { return SystemStateSnapshot{}; },
            [] { return PowerSourceSnapshotBuilder::build(std::string("AC Power"), {}, {}, {}); },
            [] { return ReferenceClock::now(); }, SystemSafetyChangeSources::system(),
            SystemSafetyMonitorSources::network);
        monitor.start([&](const SystemSafetyEvent& event) { log.add(event); });

        // Loopback only: the first report comes right after the start.
        ok = log.waitForPath(
                 [](const NetworkPathSnapshot& path) {
                     // Loopback alone counts as no path: it is not listed among the interfaces and
                     // supports neither IPv4 nor DNS.
                     return path.status == NetworkPathStatus::unsatisfied && path.interfaces.empty() &&
                            !path.supportsIPv4 && !path.supportsDNS;
                 },
                 "loopback only") &&
             ok;
        // A one-shot query that must agree with the monitor's report.
        const auto once = NetworkProbe::currentPath(5.0);
        ok =
            check(once && once->status == NetworkPathStatus::unsatisfied, "currentPath, loopback only") && ok;

        // A veth pair with both ends up, an address on v0 and a default route through the peer's
        // subnet is what makes the path satisfied.
        ok = ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) && ok;
        ok = ip({"link", "set", "v0", "up"}) && ip({"link", "set", "v1", "up"}) && ok;
        ok = ip({"address", "add", "10.77.0.1/24", "dev", "v0"}) && ok;
        ok = ip({"route", "add", "default", "via", "10.77.0.2", "dev", "v0"}) && ok;
        ok = log.waitForPath(
                 [](const NetworkPathSnapshot& path) {
                     return path.status == NetworkPathStatus::satisfied && path.supportsIPv4 &&
                            path.interfaces == std::vector<std::string>{"other:v0", "other:v1"};
                 },
                 "veth with an address and a default route") &&
             ok;
        const auto satisfied = NetworkProbe::currentPath(5.0);
        ok = check(satisfied && satisfied->status == NetworkPathStatus::satisfied,
                   "currentPath, default route") &&
             ok;

        // Deleting only the default route turns the path unsatisfied again.
        ok = ip({"route", "del", "default"}) && ok;
        ok = log.waitForPath(
                 [](const NetworkPathSnapshot& path) {
                     return path.status == NetworkPathStatus::unsatisfied && !path.supportsIPv4;
                 },
                 "default route removed") &&
             ok;
        monitor.stop();

        // unsatisfied, then satisfied, then unsatisfied again, each reported as a networkPath event.
        std::lock_guard guard(log.lock);
        std::vector<NetworkPathStatus> statuses;
        for (const auto& event : log.events) {
            if (event.reason != SystemSafetyObservationReason::networkPath) {
                ok = check(event.reason == SystemSafetyObservationReason::initial, "unexpected reason") && ok;
                continue;
            }
            // Consecutive reports with the same status count once, so repeated reports of a state
            // do not break the expected order. Every other event must be the initial one.
            if (statuses.empty() || statuses.back() != event.snapshot.networkPath->status) {
                statuses.push_back(event.snapshot.networkPath->status);
            }
        }
        ok = check(statuses == std::vector<NetworkPathStatus>{NetworkPathStatus::unsatisfied,
                                                              NetworkPathStatus::satisfied,
                                                              NetworkPathStatus::unsatisfied},
                   "order of the path statuses") &&
             ok;
        // This result becomes the child's exit status, 0 on success.
        return ok;
    });
    // The child's messages were printed to stderr before it exited.
    EXPECT_EQ(status, 0) << "see the namespace checks above";
}

}  // namespace
}  // namespace velto
