#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoSpikeCore/ChangeSubscription.hpp"
#include "VeltoSpikeCore/Json.hpp"

namespace velto {

enum class NetworkPathStatus { satisfied, requiresConnection, unsatisfied, unknown };
constexpr std::array<std::pair<NetworkPathStatus, std::string_view>, 4> rawValueTable(NetworkPathStatus) {
    return {{{NetworkPathStatus::satisfied, "satisfied"},
             {NetworkPathStatus::requiresConnection, "requiresConnection"},
             {NetworkPathStatus::unsatisfied, "unsatisfied"},
             {NetworkPathStatus::unknown, "unknown"}}};
}

// One network path report, as a plain record.
struct NetworkPathSnapshot {
    NetworkPathStatus status = NetworkPathStatus::unknown;
    bool isExpensive = false;
    bool isConstrained = false;
    bool supportsIPv4 = false;
    bool supportsIPv6 = false;
    bool supportsDNS = false;
    std::vector<std::string> interfaces;  // "type:name", no duplicates, ascending

    bool operator==(const NetworkPathSnapshot&) const = default;
    Json toJson() const;
    static NetworkPathSnapshot fromJson(const Json& json);
};

// The kinds of interface a path report names; the raw value is the textual form.
enum class NetworkInterfaceType { wifi, wiredEthernet, cellular, loopback, other };
constexpr std::array<std::pair<NetworkInterfaceType, std::string_view>, 5> rawValueTable(
    NetworkInterfaceType) {
    return {{{NetworkInterfaceType::wifi, "wifi"},
             {NetworkInterfaceType::wiredEthernet, "wiredEthernet"},
             {NetworkInterfaceType::cellular, "cellular"},
             {NetworkInterfaceType::loopback, "loopback"},
             {NetworkInterfaceType::other, "other"}}};
}

// A path report as the platform's path monitor delivers it.
struct NetworkPath {
    // The platform's status values; a report may carry a value outside these three.
    enum class Status : int { satisfied = 1, unsatisfied = 2, requiresConnection = 3 };
    struct Interface {
        NetworkInterfaceType type = NetworkInterfaceType::other;
        std::string name;
        bool operator==(const Interface&) const = default;
    };

    Status status = Status::unsatisfied;
    bool isExpensive = false;
    bool isConstrained = false;
    bool supportsIPv4 = false;
    bool supportsIPv6 = false;
    bool supportsDNS = false;
    std::vector<Interface> availableInterfaces;

    bool operator==(const NetworkPath&) const = default;
};

// Starts a path monitor that calls the handler with each new path report on a thread of its own,
// the first one, describing the current path, soon after the start. Null when it cannot start.
using NetworkPathMonitorFactory = std::function<std::unique_ptr<ChangeSubscription>(
    std::function<void(const NetworkPath&)> pathUpdateHandler)>;

namespace NetworkProbe {

NetworkPathSnapshot snapshot(const NetworkPath& path);

// The current path: starts a path monitor, waits for its first report at most `timeoutSeconds`
// (a negative or not-a-number limit counts as 0), cancels it and returns the latest report stored
// by then; absent when none arrived. The second form takes the path monitor to use.
std::optional<NetworkPathSnapshot> currentPath(double timeoutSeconds);
std::optional<NetworkPathSnapshot> currentPath(double timeoutSeconds,
                                               const NetworkPathMonitorFactory& monitorFactory);

// The system's path monitor over all interfaces (rtnetlink).
NetworkPathMonitorFactory systemPathMonitor();

}  // namespace NetworkProbe

}  // namespace velto
