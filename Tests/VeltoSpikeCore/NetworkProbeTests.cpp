/*
 * Checks the conversion from the platform NetworkPath report to the serializable
 * NetworkPathSnapshot, and its JSON form. It also checks the timed wait in
 * NetworkProbe::currentPath, and the Linux rtnetlink helpers that classify interfaces and build a
 * path from link, address and route tables. currentPath is driven by delayedMonitor, a factory
 * whose subscription runs an EventThread that reports once after a delay or never. The
 * subscription counts cancellations, so each test can see that every call tears its subscription
 * down.
 */
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "VeltoSpikeCore/Linux/EventThread.hpp"
#include "VeltoSpikeCore/Linux/RtnetlinkPathMonitor.hpp"
#include "VeltoSpikeCore/NetworkProbe.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using T = NetworkInterfaceType;

TEST(NetworkProbe, ConvertsAPathReport) {
    NetworkPath path;
    path.status = NetworkPath::Status::requiresConnection;
    path.isExpensive = true;
    path.isConstrained = true;
    path.supportsIPv6 = true;
    // Interfaces become "type:name" strings, deduplicated and sorted by byte value, so "Zed" sorts
    // ahead of "bridge0" and the duplicate en0 appears once.
    path.availableInterfaces = {
        {T::wifi, "en0"}, {T::loopback, "lo0"}, {T::wifi, "en0"}, {T::other, "Zed"}, {T::other, "bridge0"}};
    EXPECT_EQ(NetworkProbe::snapshot(path),
              (NetworkPathSnapshot{NetworkPathStatus::requiresConnection,
                                   true,
                                   true,
                                   false,
                                   true,
                                   false,
                                   {"loopback:lo0", "other:Zed", "other:bridge0", "wifi:en0"}}));

    // Any status outside the three known enumerators, including 0, maps to unknown.
    const std::vector<std::pair<NetworkPath::Status, NetworkPathStatus>> statuses = {
        {NetworkPath::Status::satisfied, NetworkPathStatus::satisfied},
        {NetworkPath::Status::unsatisfied, NetworkPathStatus::unsatisfied},
        {NetworkPath::Status::requiresConnection, NetworkPathStatus::requiresConnection},
        {static_cast<NetworkPath::Status>(0), NetworkPathStatus::unknown},
        {static_cast<NetworkPath::Status>(42), NetworkPathStatus::unknown},
    };
    for (const auto& [platform, expected] : statuses) {
        NetworkPath report;
        report.status = platform;
        EXPECT_EQ(NetworkProbe::snapshot(report).status, expected);
        EXPECT_TRUE(NetworkProbe::snapshot(report).interfaces.empty());
    }
}

TEST(NetworkPathSnapshot, JsonRoundTrips) {
    const NetworkPathSnapshot snapshot{NetworkPathStatus::satisfied,        false, true, true, false, true,
                                       {"wifi:wlan0", "wiredEthernet:eth0"}};
    EXPECT_EQ(json::encode(snapshot),
              R"({"status":"satisfied","isExpensive":false,"isConstrained":true,"supportsIPv4":true,)"
              R"("supportsIPv6":false,"supportsDNS":true,"interfaces":["wifi:wlan0","wiredEthernet:eth0"]})");
    EXPECT_EQ(json::decode<NetworkPathSnapshot>(json::encode(snapshot)), snapshot);
    // Every key is required: removing any one of them makes fromJson throw.
    for (const char* key : {"status", "isExpensive", "isConstrained", "supportsIPv4", "supportsIPv6",
                            "supportsDNS", "interfaces"}) {
        Json missing = snapshot.toJson();
        missing.erase(key);
        EXPECT_THROW(NetworkPathSnapshot::fromJson(missing), JsonDecodingError) << key;
    }
    // Status raw values are case-sensitive too.
    EXPECT_EQ(fromRawValue<NetworkPathStatus>("Satisfied"), std::nullopt);
}

// A path monitor that reports after a delay on a thread of its own, or never.
NetworkPathMonitorFactory delayedMonitor(std::optional<std::chrono::milliseconds> delay,
                                         std::atomic<int>& cancels) {
    return [delay, &cancels](
               std::function<void(const NetworkPath&)> handler) -> std::unique_ptr<ChangeSubscription> {
        struct Counted : ChangeSubscription {
            platform::EventThread thread;
            // Set right after construction, before the thread can be cancelled.
            std::atomic<int>* cancels = nullptr;
            void cancel() override {
                // The thread is stopped before counting, so a counted cancel means no further
                // report can arrive.
                thread.stop();
                ++*cancels;
            }
        };
        auto subscription = std::make_unique<Counted>();
        subscription->cancels = &cancels;
        // With no delay the thread only waits until it is woken for stopping. With a delay it
        // waits that long, then reports a satisfied path on eth0 once, unless stopping was set
        // meanwhile.
        subscription->thread.start([delay, handler](const std::atomic<bool>& stopping, int wakeFd) {
            if (!delay) {
                platform::waitForEvents(-1, 0, wakeFd);
                return;
            }
            platform::waitForEvents(-1, 0, wakeFd, static_cast<int>(delay->count()));
            if (!stopping.load()) {
                NetworkPath path;
                path.status = NetworkPath::Status::satisfied;
                path.availableInterfaces = {{T::wiredEthernet, "eth0"}};
                handler(path);
            }
        });
        return subscription;
    };
}

TEST(NetworkProbe, CurrentPathWaitsForTheFirstReportAtMostTheLimit) {
    std::atomic<int> cancels{0};
    auto started = std::chrono::steady_clock::now();
    // The limit is 2 s and the report comes after 10 ms, so the call must return on the report,
    // well under 1.5 s, and cancel its subscription once.
    const auto path = NetworkProbe::currentPath(2.0, delayedMonitor(10ms, cancels));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->interfaces, std::vector<std::string>{"wiredEthernet:eth0"});
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(cancels.load(), 1);

    started = std::chrono::steady_clock::now();
    // A monitor that never reports makes the call wait out the full 0.2 s (190 ms allows for timer
    // slack), then return nullopt and still cancel.
    EXPECT_EQ(NetworkProbe::currentPath(0.2, delayedMonitor(std::nullopt, cancels)), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 190ms);
    EXPECT_EQ(cancels.load(), 2);

    // Zero, negative and not-a-number limits return at once; an absurd one does not overflow.
    for (const double limit : {0.0, -5.0, std::nan("")}) {
        started = std::chrono::steady_clock::now();
        EXPECT_EQ(NetworkProbe::currentPath(limit, delayedMonitor(std::nullopt, cancels)), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
    // The report after 1 ms ends the wait long before the huge limit matters.
    EXPECT_TRUE(NetworkProbe::currentPath(1e300, delayedMonitor(1ms, cancels)).has_value());
}

TEST(RtnetlinkPath, InterfaceTypes) {
    struct Case {
        unsigned short hardware;
        unsigned flags;
        std::string kind;
        std::string deviceType;
        bool wireless;
        T expected;
    };
    // Rules shown by the cases: the loopback flag gives loopback, and the wireless flag or a
    // "wlan" device type gives Wi-Fi. "wwan" as device type or kind gives cellular. The virtual
    // kinds veth, bridge and wireguard, and PPP hardware, give other even on Ethernet hardware.
    // Plain Ethernet gives wired.
    const std::vector<Case> cases = {
        {ARPHRD_LOOPBACK, IFF_LOOPBACK, "", "", false, T::loopback},
        {ARPHRD_ETHER, 0, "", "", false, T::wiredEthernet},
        {ARPHRD_ETHER, 0, "", "", true, T::wifi},
        {ARPHRD_ETHER, 0, "", "wlan", false, T::wifi},
        {ARPHRD_ETHER, 0, "", "wwan", false, T::cellular},
        {ARPHRD_NONE, 0, "wwan", "", false, T::cellular},
        {ARPHRD_ETHER, 0, "veth", "", false, T::other},
        {ARPHRD_ETHER, 0, "bridge", "", false, T::other},
        {ARPHRD_NONE, 0, "wireguard", "", false, T::other},
        {ARPHRD_PPP, 0, "", "", false, T::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::interfaceType(c.hardware, c.flags, c.kind, c.deviceType, c.wireless), c.expected)
            << c.kind << "/" << c.deviceType;
    }
    // Only an uncommented nameserver line with a value counts; a commented one or a bare
    // "nameserver" does not.
    EXPECT_TRUE(platform::resolverHasNameserver("# generated\nsearch example.org\nnameserver 127.0.0.53\n"));
    EXPECT_FALSE(platform::resolverHasNameserver("# nameserver 1.1.1.1\nsearch example.org\nnameserver\n"));
}

TEST(RtnetlinkPath, PathFromTables) {
    // Usable means both UP and RUNNING, and wlan0 lacks RUNNING.
    constexpr unsigned up = IFF_UP | IFF_RUNNING;
    platform::NetworkTables tables;
    tables.links = {{1, "lo", up | IFF_LOOPBACK, T::loopback},
                    {2, "eth0", up, T::wiredEthernet},
                    {3, "wwan0", up, T::cellular},
                    {4, "wlan0", IFF_UP, T::wifi}};  // up but without carrier
    // Host-scope IPv4 on lo, link-local IPv6 on eth0 and a tentative global IPv6 on eth0; none of
    // them yields IPv4 or IPv6 support.
    tables.addresses = {{AF_INET, 1, RT_SCOPE_HOST, 0},
                        {AF_INET6, 2, RT_SCOPE_LINK, 0},
                        {AF_INET6, 2, RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE}};

    // Loopback and the non-running wlan0 are left out of the available interfaces. Without any
    // default route the path is unsatisfied, and DNS is reported false even though the second
    // argument is true.
    auto path = platform::pathFromTables(tables, true);
    EXPECT_EQ(path.status, NetworkPath::Status::unsatisfied);
    EXPECT_FALSE(path.supportsDNS);
    EXPECT_EQ(path.availableInterfaces,
              (std::vector<NetworkPath::Interface>{{T::wiredEthernet, "eth0"}, {T::cellular, "wwan0"}}));

    // A default route through the link without carrier, or through loopback, does not count.
    tables.defaultRoutes = {{AF_INET, {4}}, {AF_INET, {1}}};
    EXPECT_EQ(platform::pathFromTables(tables, true).status, NetworkPath::Status::unsatisfied);

    // An IPv6 default route over the running eth0 makes the path satisfied.
    tables.defaultRoutes.push_back({AF_INET6, {2}});
    path = platform::pathFromTables(tables, true);
    EXPECT_EQ(path.status, NetworkPath::Status::satisfied);
    EXPECT_TRUE(path.supportsDNS);
    EXPECT_FALSE(path.supportsIPv6);  // the only global address is still tentative
    EXPECT_FALSE(path.supportsIPv4);
    // The only usable default route runs over wired Ethernet, so the path is not expensive.
    EXPECT_FALSE(path.isExpensive);
    // With the second argument false, DNS support is false even on a satisfied path.
    EXPECT_FALSE(platform::pathFromTables(tables, false).supportsDNS);

    tables.addresses.push_back({AF_INET6, 2, RT_SCOPE_UNIVERSE, 0});
    tables.addresses.push_back({AF_INET, 3, RT_SCOPE_UNIVERSE, 0});
    tables.defaultRoutes.push_back({AF_INET, {9, 3}});  // multipath, one hop over the cellular link
    // eth0 now has a settled global IPv6 address and wwan0 a global IPv4 one. The cellular hop
    // makes the path expensive, while isConstrained stays false.
    path = platform::pathFromTables(tables, false);
    EXPECT_TRUE(path.supportsIPv6);
    EXPECT_TRUE(path.supportsIPv4);
    EXPECT_TRUE(path.isExpensive);
    EXPECT_FALSE(path.isConstrained);
}

}  // namespace
}  // namespace velto
