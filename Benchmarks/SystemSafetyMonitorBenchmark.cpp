// What the safety monitor costs: CPU time of a started monitor with every source over an idle
// stretch (VELTO_IDLE_SECONDS, default 30), and the time from a route change to the handler's
// networkPath event, measured inside a fresh network namespace (needs root).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/SystemSafetyMonitor.hpp"

namespace {

using namespace std::chrono_literals;
using velto::SystemSafetyEvent;
using velto::SystemSafetyMonitor;

// This is the CPU time of every thread in the process, so the monitor's threads count along with
// the sleeping main thread.
double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A private system bus, so that the Low Power Mode subscription is live as on a desktop.
struct PrivateBus {
    pid_t pid = -1;
    std::string directory;
    PrivateBus() {
        // Without dbus-daemon, or if mkdtemp fails, pid stays -1 and directory stays empty, and
        // the benchmark runs without a private bus.
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            return;
        }
        std::string pattern = velto::platform::temporaryDirectory() + "/velto-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        directory = pattern;
        const std::string address = "unix:path=" + directory + "/bus";
        // The policy lets any user own any name and send to any destination, so the monitor can
        // subscribe without further rules.
        velto::fs::writeAtomically(
            directory + "/bus.conf",
            "<busconfig><type>system</type><listen>" + address +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                "<allow own=\"*\"/><allow send_destination=\"*\"/></policy></busconfig>\n");
        velto::ProcessLaunchRequest request;
        request.executable = "/usr/bin/dbus-daemon";
        request.arguments = {"--nofork", "--nopidfile", "--config-file=" + directory + "/bus.conf"};
        // --nofork keeps the daemon as the spawned process itself, so the later SIGTERM reaches it
        // through pid.
        pid = velto::ProcessLauncher::spawnDetached(request);
        // Waits for the bus socket to appear, at most 500 × 10 ms = 5 s, and goes on regardless
        // after that.
        for (int i = 0; i < 500 && ::access((directory + "/bus").c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~PrivateBus() {
        // Sends SIGTERM without waiting for the daemon to exit, and removes the files only when a
        // directory was made.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (!directory.empty()) {
            velto::fs::removeFile(directory + "/bus.conf");
            velto::fs::removeFile(directory + "/bus");
            ::rmdir(directory.c_str());
        }
    }
};

void BM_IdleMonitorCpuTime(benchmark::State& state) {
    const double idleSeconds = std::atof(velto::platform::environment("VELTO_IDLE_SECONDS", "30").c_str());
    // The bus is made before every monitor in the loop and destroyed after them.
    PrivateBus bus;
    for (auto _ : state) {
        // Atomic because the handler runs on the monitor's threads.
        std::atomic<int> events{0};
        SystemSafetyMonitor monitor;  // the machine's readers and every change source
        monitor.start([&](const SystemSafetyEvent&) { ++events; });
        // CPU spent starting up and on the first reports falls outside the measured stretch.
        std::this_thread::sleep_for(500ms);  // let the first reports settle
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
        const double used = processCpuSeconds() - before;
        monitor.stop();
        // The manual time is CPU seconds, not wall time. With one iteration, 0.012 s used over a
        // 30 s stretch shows as 12 ms.
        state.SetIterationTime(used);
        state.counters["cpu_s"] = used;
        state.counters["idle_s"] = idleSeconds;
        // events counts everything since start, including the settling half second.
        state.counters["events"] = events.load();
        state.counters["system_bus"] = bus.pid > 0 ? 1 : 0;
    }
}
BENCHMARK(BM_IdleMonitorCpuTime)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

bool run(const std::vector<std::string>& arguments) {
    velto::ProcessLaunchRequest request;
    // Tries /usr/sbin/ip and falls back to /sbin/ip; a command counts as done only on exit status
    // 0.
    request.executable = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    request.arguments = arguments;
    return velto::ProcessLauncher::run(request).exitStatus == 0;
}

// Adds or deletes the default route through `index` with one rtnetlink request.
bool changeDefaultRoute(mnl_socket* socket, bool add, unsigned index, in_addr_t gateway, unsigned sequence) {
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
    // On add, CREATE with EXCL makes the kernel refuse a route that already exists. ACK asks for a
    // reply to every request, so the result can be read back.
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    header->nlmsg_seq = sequence;
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
    route->rtm_family = AF_INET;
    route->rtm_table = RT_TABLE_MAIN;
    route->rtm_protocol = RTPROT_STATIC;
    route->rtm_scope = RT_SCOPE_UNIVERSE;
    route->rtm_type = RTN_UNICAST;
    // inet_addr already gives network byte order, as RTA_GATEWAY needs.
    mnl_attr_put_u32(header, RTA_GATEWAY, gateway);
    mnl_attr_put_u32(header, RTA_OIF, index);
    if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0) {
        return false;
    }
    const ssize_t received = mnl_socket_recvfrom(socket, buffer, sizeof buffer);
    // mnl_cb_run checks the reply's sequence and port id and fails on a netlink error message, so
    // a refused change returns false.
    return received > 0 && mnl_cb_run(buffer, static_cast<size_t>(received), sequence,
                                      mnl_socket_get_portid(socket), nullptr, nullptr) >= 0;
}

void BM_RouteChangeToEventLatency(benchmark::State& state) {
    // The main thread moves into a namespace of its own; the monitor's thread, started later, follows.
    if (::unshare(CLONE_NEWNET) != 0) {
        state.SkipWithError("unshare(CLONE_NEWNET) failed (needs root)");
        return;
    }
    if (!run({"link", "set", "lo", "up"}) ||
        !run({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) ||
        !run({"link", "set", "v0", "up"}) || !run({"link", "set", "v1", "up"}) ||
        !run({"address", "add", "10.77.0.1/24", "dev", "v0"})) {
        state.SkipWithError("could not set up the veth pair");
        return;
    }
    const unsigned index = ::if_nametoindex("v0");
    const in_addr_t gateway = ::inet_addr("10.77.0.2");
    mnl_socket* socket = mnl_socket_open(NETLINK_ROUTE);
    // MNL_SOCKET_AUTOPID lets the kernel pick the port id that mnl_socket_get_portid later
    // supplies for checking replies.
    mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID);

    std::mutex lock;
    std::condition_variable changed;
    std::optional<velto::NetworkPathStatus> latest;
    std::chrono::steady_clock::time_point arrival;
    // The state readers are stubs and only the network source is active, so the measured path runs
    // from the route change to the networkPath event.
    SystemSafetyMonitor monitor(
        [] { return velto::SystemStateSnapshot{}; }, [] { return velto::PowerSourceSnapshot::unavailable; },
        [] { return velto::ReferenceClock::now(); }, velto::SystemSafetyChangeSources::system(),
        velto::SystemSafetyMonitorSources::network);
    monitor.start([&](const SystemSafetyEvent& event) {
        if (event.reason != velto::SystemSafetyObservationReason::networkPath) {
            return;
        }
        // The arrival time is read before taking the lock, so waiting on the benchmark thread adds
        // nothing to the latency.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(lock);
        latest = event.snapshot.networkPath->status;
        arrival = now;
        changed.notify_all();
    });
    {
        std::unique_lock guard(lock);
        // Waits up to 5 s for the first networkPath report, so the loop starts from a known
        // status.
        changed.wait_for(guard, 5s, [&] { return latest.has_value(); });
    }

    std::vector<double> latencies;
    // Pre-incremented, so the first request carries sequence number 2.
    unsigned sequence = 1;
    bool add = true;
    for (auto _ : state) {
        // Iterations alternate add and delete, so each one expects the opposite status of the one
        // before; 100 iterations make 50 of each.
        const auto expected =
            add ? velto::NetworkPathStatus::satisfied : velto::NetworkPathStatus::unsatisfied;
        const auto sent = std::chrono::steady_clock::now();
        if (!changeDefaultRoute(socket, add, index, gateway, ++sequence)) {
            state.SkipWithError("route change refused");
            break;
        }
        std::unique_lock guard(lock);
        // The predicate ignores events that still carry the old status. The lock stays held until
        // the iteration ends.
        if (!changed.wait_for(guard, 5s, [&] { return latest == expected; })) {
            state.SkipWithError("no networkPath event within 5 s");
            break;
        }
        // Latency runs from just before the netlink send to the handler's clock reading, so it
        // includes the kernel's acknowledgment.
        const double seconds = std::chrono::duration<double>(arrival - sent).count();
        latencies.push_back(seconds);
        state.SetIterationTime(seconds);
        add = !add;
    }
    monitor.stop();
    mnl_socket_close(socket);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // These are nearest-rank picks on the sorted list: with 100 samples the median is index 50
        // and p90 is index 90.
        state.counters["median_ms"] = latencies[latencies.size() / 2] * 1e3;
        state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10] * 1e3;
        state.counters["max_ms"] = latencies.back() * 1e3;
    }
}
BENCHMARK(BM_RouteChangeToEventLatency)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
