/*
 * Turns a monitored network path into a JSON-ready snapshot, and fetches the current path by
 * starting a path monitor and waiting for its first report. currentPath gives the monitor a
 * handler that converts each path and stores it in a shared box. It then waits on the box's
 * semaphore until a report arrives or the deadline passes, cancels the monitor and returns
 * whatever the box holds. systemPathMonitor supplies the factory backed by the rtnetlink monitor;
 * currentPath also accepts any other factory.
 */
#include "VeltoSpikeCore/NetworkProbe.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <set>

#include "VeltoSpikeCore/Linux/RtnetlinkPathMonitor.hpp"

namespace velto {

Json NetworkPathSnapshot::toJson() const {
    Json j = Json::object();
    j["status"] = json::from(status);
    j["isExpensive"] = isExpensive;
    j["isConstrained"] = isConstrained;
    j["supportsIPv4"] = supportsIPv4;
    j["supportsIPv6"] = supportsIPv6;
    j["supportsDNS"] = supportsDNS;
    j["interfaces"] = json::from(interfaces);
    return j;
}

NetworkPathSnapshot NetworkPathSnapshot::fromJson(const Json& j) {
    json::object(j, "NetworkPathSnapshot");
    return {json::required<NetworkPathStatus>(j, "status"),
            json::required<bool>(j, "isExpensive"),
            json::required<bool>(j, "isConstrained"),
            json::required<bool>(j, "supportsIPv4"),
            json::required<bool>(j, "supportsIPv6"),
            json::required<bool>(j, "supportsDNS"),
            json::required<std::vector<std::string>>(j, "interfaces")};
}

NetworkPathSnapshot NetworkProbe::snapshot(const NetworkPath& path) {
    NetworkPathSnapshot result;
    switch (path.status) {
        case NetworkPath::Status::satisfied:
            result.status = NetworkPathStatus::satisfied;
            break;
        case NetworkPath::Status::unsatisfied:
            result.status = NetworkPathStatus::unsatisfied;
            break;
        case NetworkPath::Status::requiresConnection:
            result.status = NetworkPathStatus::requiresConnection;
            break;
        // Any status outside the three listed ones maps to unknown.
        default:
            result.status = NetworkPathStatus::unknown;
            break;
    }
    result.isExpensive = path.isExpensive;
    result.isConstrained = path.isConstrained;
    result.supportsIPv4 = path.supportsIPv4;
    result.supportsIPv6 = path.supportsIPv6;
    result.supportsDNS = path.supportsDNS;
    std::set<std::string> texts;  // std::string compares by code unit: character code order
    // Each interface becomes "type:name". The set sorts these texts and merges duplicates, so the
    // list comes out the same whatever order the monitor reports interfaces in.
    for (const auto& interface : path.availableInterfaces) {
        texts.insert(std::string(rawValue(interface.type)) + ":" + interface.name);
    }
    result.interfaces.assign(texts.begin(), texts.end());
    return result;
}

namespace {

// The one slot that a path monitor's handler and the waiting caller share.
struct NetworkSnapshotBox {
    // Guards snapshot, so the handler's write and the caller's final read never overlap.
    std::mutex lock;
    std::optional<NetworkPathSnapshot> snapshot;
    // Starts at zero and each report releases once, so the caller wakes on the first report; later
    // reports still overwrite snapshot until the monitor is cancelled.
    std::counting_semaphore<> signal{0};
};

}  // namespace

std::optional<NetworkPathSnapshot> NetworkProbe::currentPath(
    double timeoutSeconds, const NetworkPathMonitorFactory& monitorFactory) {
    // A limit that is not a number or below zero waits not at all; a huge one waits a day at most,
    // which keeps the deadline representable.
    const double limit = timeoutSeconds > 0 ? std::min(timeoutSeconds, 86400.0) : 0.0;
    // The deadline is fixed before the monitor starts, so time spent inside the factory counts
    // against the limit.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
    // Held by shared pointer rather than on the stack: the handler's copy keeps the box alive if
    // the monitor calls it after currentPath has returned.
    auto box = std::make_shared<NetworkSnapshotBox>();
    auto monitor = monitorFactory([box](const NetworkPath& path) {
        auto converted = snapshot(path);
        {
            std::lock_guard guard(box->lock);
            box->snapshot = std::move(converted);
        }
        // Released after the lock is dropped. Extra releases from later reports only raise the
        // count, because the caller acquires at most once.
        box->signal.release();
    });
    // A factory that returns no monitor skips the wait, and the result is nullopt unless the
    // handler already ran during the factory call.
    if (monitor) {
        // Whether the wait timed out is not used: the box is read either way, so a timeout yields
        // nullopt, and a report stored just after the deadline but before the read still counts.
        [[maybe_unused]] const bool signalled = box->signal.try_acquire_until(deadline);
        // Cancelling before the read stops further reports from replacing the value being
        // returned.
        monitor->cancel();
    }
    std::lock_guard guard(box->lock);
    return box->snapshot;
}

std::optional<NetworkPathSnapshot> NetworkProbe::currentPath(double timeoutSeconds) {
    return currentPath(timeoutSeconds, systemPathMonitor());
}

// Each call of the factory starts a new rtnetlink monitor with default options, passing it the
// handler.
NetworkPathMonitorFactory NetworkProbe::systemPathMonitor() {
    return [](std::function<void(const NetworkPath&)> handler) {
        return platform::startRtnetlinkPathMonitor(std::move(handler), {});
    };
}

}  // namespace velto
