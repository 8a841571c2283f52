/*
 * Derives a reachability summary (NetworkPath) from the kernel's routing tables and reports
 * changes to it. A background thread dumps links, addresses and routes over a query netlink socket
 * and classifies each link using sysfs hints. pathFromTables combines these tables with whether
 * the resolver configuration lists a nameserver. A second socket, subscribed to link, address and
 * route groups, wakes the thread, which drains every queued notification and evaluates once. The
 * handler is called only when the result differs from the last path delivered.
 */
#include "VeltoSpikeCore/Linux/RtnetlinkPathMonitor.hpp"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Linux/EventThread.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::platform {

// The checks run in order: loopback, then wifi, then cellular, then other, then wired. Any named
// link kind, or non-Ethernet hardware, counts as other; for example, a veth reports ARPHRD_ETHER
// but kind "veth". A wlan DEVTYPE becomes wifi even though its hardware type is Ethernet.
NetworkInterfaceType interfaceType(unsigned short hardwareType, unsigned flags, const std::string& linkKind,
                                   const std::string& deviceType, bool isWireless) {
    if ((flags & IFF_LOOPBACK) != 0 || hardwareType == ARPHRD_LOOPBACK) {
        return NetworkInterfaceType::loopback;
    }
    if (isWireless || deviceType == "wlan") {
        return NetworkInterfaceType::wifi;
    }
    if (deviceType == "wwan" || linkKind == "wwan") {
        return NetworkInterfaceType::cellular;
    }
    if (!linkKind.empty() || hardwareType != ARPHRD_ETHER) {
        return NetworkInterfaceType::other;
    }
    return NetworkInterfaceType::wiredEthernet;
}

// A line counts only when its first field is exactly "nameserver" and a second field follows, so a
// bare "nameserver" line does not count.
bool resolverHasNameserver(const std::string& configuration) {
    for (const auto& line : text::nonEmptyLines(configuration)) {
        const auto parts = text::fields(line);
        if (parts.size() >= 2 && parts[0] == "nameserver") {
            return true;
        }
    }
    return false;
}

NetworkPath pathFromTables(const NetworkTables& tables, bool hasNameserver) {
    // A usable link is one that is up and running and is not loopback, whether by flag or by
    // classified type.
    std::set<int> usable;
    for (const auto& link : tables.links) {
        if ((link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) != 0 &&
            (link.flags & IFF_LOOPBACK) == 0 && link.type != NetworkInterfaceType::loopback) {
            usable.insert(link.index);
        }
    }
    // A linear search; an index missing from the links table gives other.
    const auto linkType = [&](int index) {
        for (const auto& link : tables.links) {
            if (link.index == index) {
                return link.type;
            }
        }
        return NetworkInterfaceType::other;
    };
    bool routeV4 = false;
    bool routeV6 = false;
    bool expensive = false;
    // A default route counts for its family only through a usable output interface. A route with
    // no usable outputs contributes nothing, and any usable cellular output marks the path
    // expensive.
    for (const auto& route : tables.defaultRoutes) {
        for (const int index : route.outputIndexes) {
            if (usable.count(index) == 0) {
                continue;
            }
            (route.family == AF_INET6 ? routeV6 : routeV4) = true;
            expensive = expensive || linkType(index) == NetworkInterfaceType::cellular;
        }
    }
    bool addressV4 = false;
    bool addressV6 = false;
    for (const auto& address : tables.addresses) {
        // Only global-scope addresses on usable links count, so link-local fe80:: addresses are
        // ignored, along with tentative addresses and those that failed duplicate detection.
        if (usable.count(address.index) == 0 || address.scope != RT_SCOPE_UNIVERSE ||
            (address.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) {
            continue;
        }
        (address.family == AF_INET6 ? addressV6 : addressV4) = true;
    }
    NetworkPath path;
    // Satisfaction needs only a route, while family support needs both a route and an address of
    // that family. For example, an IPv6 default route with only a link-local IPv6 address gives
    // satisfied but supportsIPv6 false.
    const bool satisfied = routeV4 || routeV6;
    path.status = satisfied ? NetworkPath::Status::satisfied : NetworkPath::Status::unsatisfied;
    path.isExpensive = expensive;
    path.isConstrained = false;
    path.supportsIPv4 = routeV4 && addressV4;
    path.supportsIPv6 = routeV6 && addressV6;
    // DNS is claimed only when the path is satisfied and the resolver configuration has a
    // nameserver line.
    path.supportsDNS = satisfied && hasNameserver;
    // Interfaces are listed in link-dump order.
    for (const auto& link : tables.links) {
        if (usable.count(link.index) != 0) {
            path.availableInterfaces.push_back({link.type, link.name});
        }
    }
    return path;
}

namespace {

constexpr size_t receiveBufferSize = 64 * 1024;

// Passed as the void* data to each dump callback; tables points into readTables' local result.
struct DumpContext {
    NetworkTables* tables;
    std::string sysfsRoot;
};

// Sized for the largest of the three attribute sets, so one array serves link, address and route
// messages alike.
constexpr int attributeTableSize = std::max({IFLA_MAX, RTA_MAX, IFA_MAX}) + 1;

// Types outside the table are ignored; a repeated type keeps its last occurrence.
int attributeIntoTable(const nlattr* attribute, void* data) {
    auto** table = static_cast<const nlattr**>(data);
    const int type = mnl_attr_get_type(attribute);
    if (type >= 0 && type < attributeTableSize) {
        table[type] = attribute;
    }
    return MNL_CB_OK;
}

// Picks IFLA_INFO_KIND out of the nested IFLA_LINKINFO attribute; other nested attributes are
// ignored.
int linkInfoAttribute(const nlattr* attribute, void* data) {
    if (mnl_attr_get_type(attribute) == IFLA_INFO_KIND) {
        *static_cast<const nlattr**>(data) = attribute;
    }
    return MNL_CB_OK;
}

// Returns the value of the uevent file's DEVTYPE= line; for example, "DEVTYPE=wlan" gives "wlan".
// A missing file or line gives an empty string.
std::string deviceType(const std::string& sysfsRoot, const std::string& name) {
    const auto uevent = fs::readSmallFile(joinPath(sysfsRoot, "class/net/" + name + "/uevent"));
    if (!uevent) {
        return {};
    }
    for (const auto& line : text::nonEmptyLines(*uevent)) {
        if (line.rfind("DEVTYPE=", 0) == 0) {
            return line.substr(8);
        }
    }
    return {};
}

// Messages that fail to parse or have no interface name are skipped. Returning MNL_CB_OK keeps the
// rest of the dump flowing.
int onLink(const nlmsghdr* header, void* data) {
    auto* context = static_cast<DumpContext*>(data);
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(header));
    const nlattr* table[attributeTableSize] = {};
    if (mnl_attr_parse(header, sizeof(*info), attributeIntoTable, table) < 0 ||
        table[IFLA_IFNAME] == nullptr) {
        return MNL_CB_OK;
    }
    NetworkLink link;
    link.index = info->ifi_index;
    link.name = mnl_attr_get_str(table[IFLA_IFNAME]);
    link.flags = info->ifi_flags;
    std::string kind;
    if (table[IFLA_LINKINFO] != nullptr) {
        const nlattr* kindAttribute = nullptr;
        mnl_attr_parse_nested(table[IFLA_LINKINFO], linkInfoAttribute, &kindAttribute);
        if (kindAttribute != nullptr) {
            kind = mnl_attr_get_str(kindAttribute);
        }
    }
    const std::string device = joinPath(context->sysfsRoot, "class/net/" + link.name);
    // The link is treated as wireless if either sysfs entry exists under the device.
    const bool wireless = ::access(joinPath(device, "wireless").c_str(), F_OK) == 0 ||
                          ::access(joinPath(device, "phy80211").c_str(), F_OK) == 0;
    link.type = interfaceType(info->ifi_type, info->ifi_flags, kind,
                              deviceType(context->sysfsRoot, link.name), wireless);
    context->tables->links.push_back(std::move(link));
    return MNL_CB_OK;
}

int onAddress(const nlmsghdr* header, void* data) {
    auto* context = static_cast<DumpContext*>(data);
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(header));
    const nlattr* table[attributeTableSize] = {};
    if (mnl_attr_parse(header, sizeof(*info), attributeIntoTable, table) < 0) {
        return MNL_CB_OK;
    }
    NetworkAddress address;
    address.family = info->ifa_family;
    address.index = static_cast<int>(info->ifa_index);
    address.scope = info->ifa_scope;
    // IFA_FLAGS is preferred because ifa_flags is only 8 bits wide and cannot carry the higher
    // flags.
    address.flags = table[IFA_FLAGS] != nullptr ? mnl_attr_get_u32(table[IFA_FLAGS]) : info->ifa_flags;
    context->tables->addresses.push_back(address);
    return MNL_CB_OK;
}

int onRoute(const nlmsghdr* header, void* data) {
    auto* context = static_cast<DumpContext*>(data);
    const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
    // Only default routes are kept: destination prefix length 0 and unicast type.
    if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) {
        return MNL_CB_OK;
    }
    const nlattr* table[attributeTableSize] = {};
    if (mnl_attr_parse(header, sizeof(*info), attributeIntoTable, table) < 0) {
        return MNL_CB_OK;
    }
    // RTA_TABLE carries the full table id; rtm_table is only 8 bits wide. Routes in the local
    // table are skipped.
    const unsigned routingTable =
        table[RTA_TABLE] != nullptr ? mnl_attr_get_u32(table[RTA_TABLE]) : info->rtm_table;
    if (routingTable == RT_TABLE_LOCAL) {
        return MNL_CB_OK;
    }
    NetworkDefaultRoute route;
    route.family = info->rtm_family;
    if (table[RTA_OIF] != nullptr) {
        route.outputIndexes.push_back(static_cast<int>(mnl_attr_get_u32(table[RTA_OIF])));
    }
    // Multipath routes list one rtnexthop per hop; each hop's interface index joins the route's
    // outputs.
    if (table[RTA_MULTIPATH] != nullptr) {
        const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(table[RTA_MULTIPATH]));
        int remaining = static_cast<int>(mnl_attr_get_payload_len(table[RTA_MULTIPATH]));
        // The walk stops at the first hop whose length is shorter than a header or longer than
        // what remains.
        while (remaining >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
               hop->rtnh_len <= remaining) {
            route.outputIndexes.push_back(hop->rtnh_ifindex);
            remaining -= RTNH_ALIGN(hop->rtnh_len);
            hop = RTNH_NEXT(hop);
        }
    }
    context->tables->defaultRoutes.push_back(std::move(route));
    return MNL_CB_OK;
}

// Asks for one table and collects its entries; false on any failure.
bool dump(mnl_socket* socket, std::uint32_t& sequence, std::uint16_t type, mnl_cb_t callback,
          DumpContext& context, std::vector<char>& buffer) {
    char request[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* header = mnl_nlmsg_put_header(request);
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Each request gets a new sequence number; mnl_cb_run checks replies against it and the
    // socket's port id and fails on a mismatch.
    header->nlmsg_seq = ++sequence;
    // The family AF_UNSPEC asks for entries of every family; the default branch serves
    // RTM_GETROUTE.
    switch (type) {
        case RTM_GETLINK:
            static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)))->ifi_family =
                AF_UNSPEC;
            break;
        case RTM_GETADDR:
            static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)))->ifa_family =
                AF_UNSPEC;
            break;
        default:
            static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)))->rtm_family = AF_UNSPEC;
            break;
    }
    if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0) {
        return false;
    }
    const unsigned portId = mnl_socket_get_portid(socket);
    // A reply may span several reads: MNL_CB_OK means more is coming, MNL_CB_STOP marks the end of
    // the dump, and any error aborts it.
    while (true) {
        const ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        const int result =
            mnl_cb_run(buffer.data(), static_cast<size_t>(received), sequence, portId, callback, &context);
        if (result < 0) {
            return false;
        }
        if (result == MNL_CB_STOP) {
            return true;
        }
    }
}

// Links are dumped before addresses and routes. Any failed dump discards everything, so a partial
// table is never returned.
std::optional<NetworkTables> readTables(mnl_socket* socket, std::uint32_t& sequence,
                                        const std::string& sysfsRoot, std::vector<char>& buffer) {
    NetworkTables tables;
    DumpContext context{&tables, sysfsRoot};
    if (!dump(socket, sequence, RTM_GETLINK, onLink, context, buffer) ||
        !dump(socket, sequence, RTM_GETADDR, onAddress, context, buffer) ||
        !dump(socket, sequence, RTM_GETROUTE, onRoute, context, buffer)) {
        return std::nullopt;
    }
    return tables;
}

// Closes the libmnl socket when the owner goes away.
struct MnlSocket {
    mnl_socket* socket = nullptr;
    ~MnlSocket() {
        if (socket != nullptr) {
            mnl_socket_close(socket);
        }
    }
};

// Shared between the starter and the thread's lambda; its sockets are closed when the last holder
// releases it.
struct PathWatch {
    MnlSocket events;
    MnlSocket query;
    RtnetlinkPathMonitorOptions options;
    std::function<void(const NetworkPath&)> handler;

    void run(const std::atomic<bool>& stopping, int wakeFd) {
        std::vector<char> buffer(receiveBufferSize);
        std::uint32_t sequence = 0;
        // The last path delivered, or nothing until the first delivery.
        std::optional<NetworkPath> last;
        const auto evaluate = [&] {
            std::optional<NetworkTables> tables;
            // A dump that collides with a change may fail; the change's own notification follows.
            for (int attempt = 0; attempt < 2 && !tables; ++attempt) {
                // Up to two attempts; after a second failure this evaluation is abandoned.
                tables = readTables(query.socket, sequence, options.sysfsRoot, buffer);
            }
            if (!tables) {
                return;
            }
            // The resolver file is read up to 64 KiB; if it cannot be read, DNS is reported as
            // unsupported.
            const auto resolver = fs::readSmallFile(options.resolverConfigurationPath, 64 * 1024);
            NetworkPath path = pathFromTables(*tables, resolver && resolverHasNameserver(*resolver));
            // An unchanged result is not delivered again.
            if (last && *last == path) {
                return;
            }
            last = path;
            if (!stopping.load()) {
                handler(path);
            }
        };
        // Evaluates once before waiting, so the handler receives the initial state without any
        // event.
        evaluate();
        const int fd = mnl_socket_get_fd(events.socket);
        while (!stopping.load()) {
            const short revents = waitForEvents(fd, POLLIN, wakeFd);
            if (revents == 0) {
                continue;
            }
            if ((revents & (POLLNVAL | POLLHUP)) != 0) {
                return;
            }
            // Drain every queued notification (an overrun reports ENOBUFS), then read the tables once.
            while (true) {
                // The contents are ignored because the tables are dumped afresh. ENOBUFS and EINTR
                // keep the drain going; EAGAIN on the empty non-blocking socket, or any other
                // error, ends it.
                const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (received == 0 || (received < 0 && errno != ENOBUFS && errno != EINTR)) {
                    break;
                }
            }
            if (!stopping.load()) {
                evaluate();
            }
        }
    }
};

}  // namespace

std::unique_ptr<ChangeSubscription> startRtnetlinkPathMonitor(std::function<void(const NetworkPath&)> handler,
                                                              RtnetlinkPathMonitorOptions options) {
    // An empty sysfs root is replaced with the platform default.
    if (options.sysfsRoot.empty()) {
        options.sysfsRoot = sysfsRoot();
    }
    auto watch = std::make_shared<PathWatch>();
    watch->options = std::move(options);
    watch->handler = std::move(handler);
    // Subscribe before the first reading, so that no change can fall between the two.
    watch->events.socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    // The query socket joins no groups, so dump replies never mix with change notifications.
    watch->query.socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    const unsigned groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    // On any failure, nullptr is returned and the MnlSocket destructors close whichever sockets
    // opened.
    if (watch->events.socket == nullptr || watch->query.socket == nullptr ||
        mnl_socket_bind(watch->events.socket, groups, MNL_SOCKET_AUTOPID) < 0 ||
        mnl_socket_bind(watch->query.socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        return nullptr;
    }
    auto thread = std::make_unique<EventThread>();
    // The lambda holds the shared watch, so the sockets and handler outlive this function.
    if (!thread->start(
            [watch](const std::atomic<bool>& stopping, int wakeFd) { watch->run(stopping, wakeFd); })) {
        return nullptr;
    }
    return thread;
}

}  // namespace velto::platform
