/*
 * Tests the system-state snapshot: how a ProcessInfo's platform thermal integer maps to a
 * ThermalStateLabel while the other values pass through, rough bounds on a live snapshot of this
 * machine, and the snapshot's JSON form. The sysfs readers run against temporary trees built by
 * zone(), so thermal state, platform profile and os-release parsing can be checked case by case.
 * The PrivateSystemBus fixture starts its own dbus-daemon and an in-process sd-bus service with an
 * ActiveProfile property. A monitor's low-power and thermal callbacks are counted as that profile
 * and a zone's temperature change. startBus must run before startProfilesDaemon, and TearDown
 * stops the service thread before it signals the bus daemon.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Linux/SystemFacts.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/SystemStateProbe.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// Platform values 0 to 3 map to the four named labels in order, and every other value in the
// table, including 4, -1 and INT64_MIN, must give unknown. The other five values are fixed and
// must reach the snapshot unchanged.
TEST(SystemStateProbe, MapsThePlatformThermalStateAndCopiesTheRest) {
    const std::vector<std::pair<std::int64_t, ThermalStateLabel>> labels = {
        {0, ThermalStateLabel::nominal},         {1, ThermalStateLabel::fair},
        {2, ThermalStateLabel::serious},         {3, ThermalStateLabel::critical},
        {4, ThermalStateLabel::unknown},         {-1, ThermalStateLabel::unknown},
        {INT64_MIN, ThermalStateLabel::unknown},
    };
    for (const auto& [platformState, label] : labels) {
        // The six callables are given in the same order as the snapshot fields they feed. The
        // init-capture copies the current table value into the thermal getter.
        const ProcessInfo info{[] { return true; },
                               [state = platformState] { return state; },
                               [] { return std::string("Test OS 2.1"); },
                               [] { return std::int64_t{12}; },
                               [] { return std::int64_t{10}; },
                               [] { return std::uint64_t{1} << 35; }};
        // Streaming platformState makes a failure name its table row.
        EXPECT_EQ(SystemStateProbe::snapshot(info),
                  (SystemStateSnapshot{true, label, "Test OS 2.1", 12, 10, std::uint64_t{1} << 35}))
            << platformState;
    }
}

// Live values can't be predicted, so only bounds are checked: at least one processor, active never
// above total, and the kernel release from uname somewhere in the version string.
TEST(SystemStateProbe, ReadsThisMachine) {
    const auto snapshot = SystemStateProbe::snapshot(ProcessInfo::shared());
    EXPECT_GE(snapshot.processorCount, 1);
    EXPECT_GE(snapshot.activeProcessorCount, 1);
    EXPECT_LE(snapshot.activeProcessorCount, snapshot.processorCount);
    // 64u << 20 is 67,108,864 bytes, which is 64 MiB.
    EXPECT_GT(snapshot.physicalMemoryBytes, 64u << 20);
    utsname kernel{};
    ASSERT_EQ(::uname(&kernel), 0);
    EXPECT_NE(snapshot.operatingSystemVersion.find(kernel.release), std::string::npos)
        << snapshot.operatingSystemVersion;
}

TEST(SystemStateSnapshot, JsonRoundTrips) {
    // The largest uint64_t is used as the memory value, so the round trip must keep every bit of
    // it.
    const SystemStateSnapshot snapshot{true,
                                       ThermalStateLabel::serious,
                                       "Debian GNU/Linux 13 (Linux 6.1)",
                                       8,
                                       6,
                                       std::numeric_limits<std::uint64_t>::max()};
    EXPECT_EQ(json::decode<SystemStateSnapshot>(json::encode(snapshot)), snapshot);
    // Pins the exact key names and their order in the encoded text.
    EXPECT_EQ(json::encode(SystemStateSnapshot{false, ThermalStateLabel::nominal, "x", 1, 1, 2}),
              R"({"lowPowerModeEnabled":false,"thermalState":"nominal","operatingSystemVersion":"x",)"
              R"("processorCount":1,"activeProcessorCount":1,"physicalMemoryBytes":2})");
    // Removing any one key from an otherwise valid document must make decoding throw, so none of
    // the six fields may be left out.
    for (const char* key : {"lowPowerModeEnabled", "thermalState", "operatingSystemVersion", "processorCount",
                            "activeProcessorCount", "physicalMemoryBytes"}) {
        Json missing = snapshot.toJson();
        missing.erase(key);
        EXPECT_THROW(SystemStateSnapshot::fromJson(missing), JsonDecodingError) << key;
    }
    // A string that names no label decodes to nullopt rather than to unknown.
    EXPECT_EQ(fromRawValue<ThermalStateLabel>("warm"), std::nullopt);
}

// Writes one thermal zone: its temperature and trip points (type, millidegrees).
void zone(const testing::TemporaryDirectory& root, const std::string& name, std::optional<int> temperature,
          const std::vector<std::pair<std::string, int>>& trips) {
    // The layout under root mirrors sysfs, with one class/thermal/<name>/ directory per zone.
    const std::string directory = "class/thermal/" + name + "/";
    if (temperature) {
        root.write(directory + "temp", std::to_string(*temperature) + "\n");
    } else {
        fs::createDirectories(root / (directory + "temp"));  // present but unreadable
    }
    // Trip points are numbered from 0 in vector order, and each becomes a _type file and a _temp
    // file.
    for (size_t i = 0; i < trips.size(); ++i) {
        root.write(directory + "trip_point_" + std::to_string(i) + "_type", trips[i].first + "\n");
        root.write(directory + "trip_point_" + std::to_string(i) + "_temp",
                   std::to_string(trips[i].second) + "\n");
    }
}

// The cases show the rule: 1 from the passive trip upward (80000 counts), 2 from hot, 3 from
// critical. Active trips alone leave 0. With no zones the result is 0, and it is -1 when zones
// exist but none can be read.
TEST(ThermalZones, StateFromTripPoints) {
    const std::vector<std::pair<std::string, int>> laptopTrips = {
        {"active", 60000}, {"passive", 80000}, {"hot", 95000}, {"critical", 105000}};
    struct Case {
        const char* name;
        std::function<void(const testing::TemporaryDirectory&)> build;
        std::int64_t expected;
    };
    // 70000 lies past the active trip (60000) but below passive, so it still gives 0. 96000 passes
    // hot (95000) for 2, and 110000 passes critical (105000) for 3.
    const std::vector<Case> cases = {
        {"no thermal class", [](auto&) {}, 0},
        {"no zones", [](auto& r) { fs::createDirectories(r / "class/thermal/cooling_device0"); }, 0},
        {"cool", [&](auto& r) { zone(r, "thermal_zone0", 40000, laptopTrips); }, 0},
        {"fans only", [&](auto& r) { zone(r, "thermal_zone0", 70000, laptopTrips); }, 0},
        {"passive", [&](auto& r) { zone(r, "thermal_zone0", 80000, laptopTrips); }, 1},
        {"hot", [&](auto& r) { zone(r, "thermal_zone0", 96000, laptopTrips); }, 2},
        {"critical", [&](auto& r) { zone(r, "thermal_zone0", 110000, laptopTrips); }, 3},
        {"hottest zone counts",
         [&](auto& r) {
             // These three zones would give 1 (85000), 2 (99000) and 0 (20000) alone. The expected
             // 2 is the maximum over the zones.
             zone(r, "thermal_zone0", 85000, laptopTrips);
             zone(r, "thermal_zone1", 99000, laptopTrips);
             zone(r, "thermal_zone2", 20000, laptopTrips);
         },
         2},
        {"placeholder trip",
         [](auto& r) {
             // 30000 is above both of these trip values, yet the result is 0, so trips with these
             // values are not counted.
             zone(r, "thermal_zone0", 30000, {{"passive", 0}, {"critical", -273000}});
         },
         0},
        {"no trips", [](auto& r) { zone(r, "thermal_zone0", 120000, {}); }, 0},
        {"unreadable only", [&](auto& r) { zone(r, "thermal_zone0", std::nullopt, laptopTrips); }, -1},
        {"unreadable beside a readable one",
         [&](auto& r) {
             // The unreadable zone is skipped, and 81000 in the other zone passes passive for 1.
             zone(r, "thermal_zone0", std::nullopt, laptopTrips);
             zone(r, "thermal_zone1", 81000, laptopTrips);
         },
         1},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps one case's zones out of the next.
        testing::TemporaryDirectory root;
        c.build(root);
        EXPECT_EQ(platform::thermalState(root.path()), c.expected) << c.name;
    }
}

// A missing profile file or "balanced" is not low power, and "low-power" is, in both the ACPI
// firmware path and the class/platform-profile path.
TEST(SystemFacts, PlatformProfileAndOsRelease) {
    testing::TemporaryDirectory root;
    EXPECT_FALSE(platform::platformProfileIsLowPower(root.path()));
    root.write("firmware/acpi/platform_profile", "balanced\n");
    EXPECT_FALSE(platform::platformProfileIsLowPower(root.path()));
    root.write("firmware/acpi/platform_profile", "low-power\n");
    EXPECT_TRUE(platform::platformProfileIsLowPower(root.path()));
    // With no bus service in this test, lowPowerModeEnabled still reports true from the sysfs
    // profile alone.
    EXPECT_TRUE(platform::lowPowerModeEnabled(root.path()));

    testing::TemporaryDirectory newer;
    newer.write("class/platform-profile/platform-profile-0/profile", "low-power\n");
    EXPECT_TRUE(platform::platformProfileIsLowPower(newer.path()));

    utsname kernel{};
    ASSERT_EQ(::uname(&kernel), 0);
    // The kernel part of every expected string is sysname, a space, then release.
    const std::string kernelText = std::string(kernel.sysname) + " " + kernel.release;
    // With PRETTY_NAME present it is used with its quotes stripped, and the kernel text follows in
    // parentheses.
    const auto release = root.write("os-release",
                                    "NAME=\"Debian GNU/Linux\"\nVERSION='13 (trixie)'\n"
                                    "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nID=debian\n");
    EXPECT_EQ(platform::operatingSystemVersionString(release),
              "Debian GNU/Linux 13 (trixie) (" + kernelText + ")");
    // Without PRETTY_NAME, NAME and VERSION are joined by a space.
    const auto noPretty = root.write("os-release-2", "NAME=Fedora\nVERSION=\"41\"\n");
    EXPECT_EQ(platform::operatingSystemVersionString(noPretty), "Fedora 41 (" + kernelText + ")");
    // A missing file gives the kernel text alone, with no parentheses.
    EXPECT_EQ(platform::operatingSystemVersionString(root / "missing"), kernelText);
}

// A private system bus (dbus-daemon) and a stand-in for power-profiles-daemon on it.
class PrivateSystemBus : public ::testing::Test {
  protected:
    // The socket lives in the temporary directory. The config lets any user own any name and send
    // anywhere. Setting DBUS_SYSTEM_BUS_ADDRESS makes every system-bus connection in this process,
    // the service thread's included, reach this daemon instead of the machine's.
    void SetUp() override {
        address_ = "unix:path=" + (directory_ / "system_bus_socket");
        const auto config = directory_.write(
            "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>" +
                address_ +
                "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
                "eavesdrop=\"true\"/></policy></busconfig>\n");
        config_ = config;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    // The service thread is stopped first, while its bus is still up. daemon_ stays -1 unless
    // startBus ran, so no signal goes out otherwise.
    void TearDown() override {
        stopProfilesDaemon();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // The daemon runs in the foreground as a detached child. Clients can't connect until the
    // socket file exists, so this waits for it.
    void startBus() {
        ProcessLaunchRequest request;
        request.executable = "/usr/bin/dbus-daemon";
        request.arguments = {"--nofork", "--nopidfile", "--config-file=" + config_};
        daemon_ = ProcessLauncher::spawnDetached(request);
        ASSERT_TRUE(testing::waitUntil(
            [&] { return ::access((directory_ / "system_bus_socket").c_str(), F_OK) == 0; }));
    }

    // The stand-in owns the legacy name only, so that readers must find it under either name.
    void startProfilesDaemon(std::string profile) {
        {
            // profile_ is set before the thread starts, so the first read of the property already
            // sees it.
            std::lock_guard guard(lock_);
            profile_ = std::move(profile);
        }
        // running_ must be true before the thread starts, or its loop would exit at once.
        running_ = true;
        // The thread sets ready after registration, or at once if no connection is possible, so
        // the wait below doesn't hang.
        std::atomic<bool> ready{false};
        service_ = std::thread([this, &ready] {
            sd_bus* bus = nullptr;
            sd_bus_slot* slot = nullptr;
            if (sd_bus_open_system(&bus) < 0) {
                ready = true;
                return;
            }
            // this is passed as userdata, so activeProfileProperty can reach profile_.
            sd_bus_add_object_vtable(bus, &slot, "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
                                     vtable, this);
            sd_bus_request_name(bus, "net.hadess.PowerProfiles", 0);
            ready = true;
            // announced holds the last profile a signal went out for, so a signal is emitted only
            // when the value really changed.
            std::string announced = currentProfile();
            while (running_) {
                // sd_bus_process returns a positive value while it handled something, so this
                // drains every pending message.
                while (sd_bus_process(bus, nullptr) > 0) {
                }
                if (const std::string now = currentProfile(); now != announced) {
                    announced = now;
                    // After a signal, continue skips the wait, so a change made meanwhile is
                    // announced without delay.
                    sd_bus_emit_properties_changed(bus, "/net/hadess/PowerProfiles",
                                                   "net.hadess.PowerProfiles", "ActiveProfile", nullptr);
                    continue;
                }
                // The timeout is in microseconds: 20'000 is 20 ms. setProfile and running_ are
                // seen within about that long even with no bus traffic.
                sd_bus_wait(bus, 20'000);
            }
            // The slot is released before the connection is flushed and closed, so the object
            // leaves the bus with it.
            sd_bus_slot_unref(slot);
            sd_bus_flush_close_unref(bus);
        });
        ASSERT_TRUE(testing::waitUntil([&] { return ready.load(); }));
    }
    // TearDown calls this again. The joinable check makes a second call, or a call with no thread,
    // do nothing.
    void stopProfilesDaemon() {
        running_ = false;
        if (service_.joinable()) {
            service_.join();
        }
    }
    // lock_ guards profile_, which is shared between the test thread and the service thread that
    // runs the property getter.
    void setProfile(std::string profile) {
        std::lock_guard guard(lock_);
        profile_ = std::move(profile);
    }
    std::string currentProfile() {
        std::lock_guard guard(lock_);
        return profile_;
    }

    // Property getter: it appends the current profile to the reply as a single string of type "s".
    static int activeProfileProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                     void* userdata, sd_bus_error*) {
        return sd_bus_message_append(reply, "s",
                                     static_cast<PrivateSystemBus*>(userdata)->currentProfile().c_str());
    }
    static const sd_bus_vtable vtable[];

    testing::TemporaryDirectory directory_;
    std::string address_;
    std::string config_;
    pid_t daemon_ = -1;
    std::thread service_;
    std::atomic<bool> running_{false};
    std::mutex lock_;
    std::string profile_;
};

// A single read-only ActiveProfile property, flagged to emit PropertiesChanged when the service
// announces it.
const sd_bus_vtable PrivateSystemBus::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveProfile", "s", PrivateSystemBus::activeProfileProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

// Event counts trace the run: the daemon appearing with power-saver is 1, balanced is 2,
// performance adds none, power-saver is 3 and the daemon leaving is 4. The zone starts at 40000
// (state 0), so the only thermal event is the rise to 90000.
TEST_F(PrivateSystemBus, LowPowerModeFromPowerProfilesDaemonAndItsSignals) {
    testing::TemporaryDirectory sysfs;
    zone(sysfs, "thermal_zone0", 40000, {{"passive", 80000}, {"critical", 105000}});

    std::atomic<int> lowPowerModeEvents{0};
    std::atomic<int> thermalEvents{0};
    platform::ProcessInfoMonitorOptions options;
    options.sysfsRoot = sysfs.path();
    // A 100 ms interval means each 300 ms sleep below spans about three thermal reads.
    options.thermalInterval = 100ms;
    // Started before the bus exists: it must find the bus later by itself.
    auto subscription =
        platform::startProcessInfoMonitor([&] { ++lowPowerModeEvents; }, [&] { ++thermalEvents; }, options);
    // A subscription is returned even though no bus exists yet.
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(platform::powerProfilesActiveProfile(), std::nullopt);

    startBus();
    EXPECT_EQ(platform::powerProfilesActiveProfile(), std::nullopt);  // no daemon on the bus yet
    startProfilesDaemon("power-saver");
    EXPECT_EQ(platform::powerProfilesActiveProfile(), std::optional<std::string>("power-saver"));
    // The sysfs tree has no platform-profile file, so this true can only come from the profile on
    // the bus.
    EXPECT_TRUE(platform::lowPowerModeEnabled(sysfs.path()));
    ASSERT_TRUE(testing::waitUntil([&] { return lowPowerModeEvents.load() == 1; }));

    setProfile("balanced");
    ASSERT_TRUE(testing::waitUntil([&] { return lowPowerModeEvents.load() == 2; }));
    // A change between two profiles that are not power-saver is no Low Power Mode change.
    setProfile("performance");
    // 300 ms is long enough for an unwanted event to arrive, so the count staying at 2 shows none
    // was sent.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lowPowerModeEvents.load(), 2);
    setProfile("power-saver");
    ASSERT_TRUE(testing::waitUntil([&] { return lowPowerModeEvents.load() == 3; }));
    // The daemon going away ends Low Power Mode as far as anyone can tell.
    stopProfilesDaemon();
    // The fourth event comes from the daemon leaving the bus, not from a property change.
    ASSERT_TRUE(testing::waitUntil([&] { return lowPowerModeEvents.load() == 4; }));
    EXPECT_FALSE(platform::lowPowerModeEnabled(sysfs.path()));

    EXPECT_EQ(thermalEvents.load(), 0);
    // 90000 passes the passive trip (80000), so the state moves from 0 to 1 and is announced once.
    zone(sysfs, "thermal_zone0", 90000, {{"passive", 80000}, {"critical", 105000}});
    ASSERT_TRUE(testing::waitUntil([&] { return thermalEvents.load() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(thermalEvents.load(), 1);  // read again at every interval, announced only when it changed

    // After cancel, the rise to 110000, which would be critical, must bring no callback.
    subscription->cancel();
    zone(sysfs, "thermal_zone0", 110000, {{"passive", 80000}, {"critical", 105000}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(thermalEvents.load(), 1);
}

}  // namespace
}  // namespace velto
