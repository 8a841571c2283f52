#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VeltoSpikeCore/ChangeSubscription.hpp"
#include "VeltoSpikeCore/NetworkProbe.hpp"

// The network path from the kernel's routing tables (rtnetlink).
namespace velto::platform {

// What one reading of the routing tables holds that the path depends on.
struct NetworkLink {
    int index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_*
    NetworkInterfaceType type = NetworkInterfaceType::other;
    bool operator==(const NetworkLink&) const = default;
};
struct NetworkAddress {
    int family = 0;  // AF_INET, AF_INET6
    int index = 0;
    unsigned scope = 0;  // RT_SCOPE_*
    unsigned flags = 0;  // IFA_F_*
    bool operator==(const NetworkAddress&) const = default;
};
struct NetworkDefaultRoute {
    int family = 0;
    std::vector<int> outputIndexes;  // one, or the next hops of a multipath route
    bool operator==(const NetworkDefaultRoute&) const = default;
};
struct NetworkTables {
    std::vector<NetworkLink> links;
    std::vector<NetworkAddress> addresses;
    std::vector<NetworkDefaultRoute> defaultRoutes;
};

// The path over the tables. A link is usable when it is up and running and not loopback.
// - satisfied when a default route leaves through a usable link, else unsatisfied;
// - IPv4 / IPv6: a default route of the family through a usable link and a global address of the
//   family (not tentative, not failed) on a usable link;
// - DNS: satisfied and the resolver configuration names a server;
// - expensive: a default route leaves through a cellular link; never constrained;
// - the interfaces: every usable link.
NetworkPath pathFromTables(const NetworkTables& tables, bool resolverHasNameserver);

// The kind of a link: loopback; wifi for wireless devices (sysfs `wireless`/`phy80211`, or DEVTYPE
// wlan); cellular for wwan devices (DEVTYPE wwan, link kind wwan); other for virtual links (any
// other link kind: veth, bridge, vlan, tunnels ...) and non-Ethernet hardware; else wiredEthernet.
NetworkInterfaceType interfaceType(unsigned short hardwareType, unsigned flags, const std::string& linkKind,
                                   const std::string& deviceType, bool isWireless);

// A resolver configuration (resolv.conf) that names at least one server.
bool resolverHasNameserver(const std::string& configuration);

struct RtnetlinkPathMonitorOptions {
    std::string resolverConfigurationPath = "/etc/resolv.conf";
    std::string sysfsRoot;  // empty: platform::sysfsRoot()
};

// Subscribes to the link, address and route groups, then reads the tables and reports the path at
// once; after that it reads them again whenever a notification arrives and reports the path when it
// differs from the last one reported. The handler runs on the monitor's own thread. Null when no
// rtnetlink socket can be opened.
std::unique_ptr<ChangeSubscription> startRtnetlinkPathMonitor(std::function<void(const NetworkPath&)> handler,
                                                              RtnetlinkPathMonitorOptions options);

}  // namespace velto::platform
