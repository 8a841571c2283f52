/*
 * Gathers Linux system facts. It derives a thermal level from the trip points of sysfs thermal
 * zones, and decides whether low-power mode is on from platform-profile files or the
 * power-profiles daemon's ActiveProfile over the system D-Bus. It also builds a
 * distribution-plus-kernel version string from os-release and uname. startProcessInfoMonitor runs
 * ProcessInfoWatch::run on an EventThread, which polls a wake fd, a periodic timerfd, the
 * platform_profile file and the bus connection together. Timer ticks reread the thermal level and
 * retry the bus connection, while D-Bus signals, profile-file notifications and bus loss only mark
 * low-power mode dirty. A single reread at the end of each pass then fires the matching callback
 * on that thread when the value changed.
 */
#include "VeltoSpikeCore/Linux/SystemFacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <sys/utsname.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Linux/EventThread.hpp"
#include "VeltoSpikeCore/Linux/SysfsAttribute.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::platform {

namespace {

// F_OK tests existence only; thermalState uses this to find where the trip-point list ends.
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Entry names of a directory that start with `prefix`, in name order; absent when it cannot be read.
std::optional<std::vector<std::string>> entries(const std::string& directory, std::string_view prefix,
                                                int& error) {
    // `error` is written only on this failure, so callers can tell a missing directory (ENOENT)
    // from one that cannot be read.
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        error = errno;
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        // With an empty prefix, substr(0, 0) equals "", so every entry except . and .. is kept.
        if (name.substr(0, prefix.size()) == prefix && name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    // readdir order is unspecified; sorting is plain string order, so thermal_zone10 comes before
    // thermal_zone2, which does not change the maximum taken by thermalState.
    std::sort(names.begin(), names.end());
    return names;
}

// Severity scale used by thermalState: passive 1, hot 2, critical 3, and any other type 0.
std::int64_t tripLevel(const std::string& type) {
    if (type == "passive") {
        return 1;
    }
    if (type == "hot") {
        return 2;
    }
    if (type == "critical") {
        return 3;
    }
    return 0;  // active trips run fans; they say nothing about trouble
}

// One second, given in microseconds as sd_bus_call takes its timeout.
constexpr std::uint64_t busCallTimeoutMicroseconds = 1'000'000;

struct PowerProfilesName {
    const char* service;
    const char* path;
};
// Service names tried in this order by activeProfile, each paired with its object path; the first
// one that answers wins.
constexpr PowerProfilesName powerProfilesNames[] = {
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
};

// Calls Properties.Get(service, "ActiveProfile") on each name, using the service name as the
// interface name. Auto-start is turned off, so a daemon that is not running fails the call and the
// next name is tried instead of being launched.
std::optional<std::string> activeProfile(sd_bus* bus) {
    for (const auto& name : powerProfilesNames) {
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::optional<std::string> result;
        if (sd_bus_message_new_method_call(bus, &call, name.service, name.path,
                                           "org.freedesktop.DBus.Properties", "Get") >= 0 &&
            sd_bus_message_set_auto_start(call, 0) >= 0 &&
            sd_bus_message_append(call, "ss", name.service, "ActiveProfile") >= 0 &&
            sd_bus_call(bus, call, busCallTimeoutMicroseconds, &error, &reply) >= 0) {
            const char* value = nullptr;
            // The reply is a variant holding a string; `value` points into the reply, so it is
            // copied into `result` before the reply is released below.
            if (sd_bus_message_read(reply, "v", "s", &value) >= 0 && value != nullptr) {
                result = std::string(value);
            }
        }
        // The error and both messages are released on every iteration, whether the call succeeded
        // or not.
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        if (result) {
            return result;
        }
    }
    return std::nullopt;
}

}  // namespace

// Returns 0 when class/thermal is missing or has no thermal_zone entries, and -1 when it cannot be
// read or no zone has a readable temp. Otherwise it returns the highest trip level reached across
// zones. Example: temp 85000 with trip_point_0 passive at 80000 and trip_point_1 critical at
// 100000 gives 1.
std::int64_t thermalState(const std::string& sysfsRoot) {
    const std::string classDirectory = joinPath(sysfsRoot, "class/thermal");
    int error = 0;
    const auto zones = entries(classDirectory, "thermal_zone", error);
    if (!zones) {
        return error == ENOENT ? 0 : -1;
    }
    if (zones->empty()) {
        return 0;
    }
    // Starting at -1 keeps that value only when every zone was skipped for lacking a temperature.
    std::int64_t level = -1;
    for (const auto& zoneName : *zones) {
        const std::string zone = joinPath(classDirectory, zoneName);
        const auto temperature = readIntegerAttribute(joinPath(zone, "temp"));
        if (!temperature) {
            continue;
        }
        std::int64_t zoneLevel = 0;
        // Trip points are numbered from 0 and scanned until the first index with no _type file, so
        // a gap ends the scan.
        for (int index = 0;; ++index) {
            const std::string prefix = joinPath(zone, "trip_point_" + std::to_string(index));
            if (!exists(prefix + "_type")) {
                break;
            }
            const auto type = readAttribute(prefix + "_type");
            const auto tripTemperature = readIntegerAttribute(prefix + "_temp");
            // A trip temperature of zero or below never counts, and neither does a trip whose type
            // or temperature cannot be read.
            if (type && tripTemperature && *tripTemperature > 0 && *temperature >= *tripTemperature) {
                zoneLevel = std::max(zoneLevel, tripLevel(*type));
            }
        }
        level = std::max(level, zoneLevel);
    }
    return level;
}

// True when the ACPI platform_profile file reads exactly low-power, or when any entry under
// class/platform-profile has a profile file reading low-power. An unreadable file gives nullopt,
// which never compares equal.
bool platformProfileIsLowPower(const std::string& sysfsRoot) {
    if (readAttribute(joinPath(sysfsRoot, "firmware/acpi/platform_profile")) ==
        std::optional<std::string>("low-power")) {
        return true;
    }
    const std::string classDirectory = joinPath(sysfsRoot, "class/platform-profile");
    int error = 0;
    const auto profiles = entries(classDirectory, "", error);
    if (!profiles) {
        return false;
    }
    return std::any_of(profiles->begin(), profiles->end(), [&](const std::string& name) {
        return readAttribute(joinPath(joinPath(classDirectory, name), "profile")) ==
               std::optional<std::string>("low-power");
    });
}

// Opens a fresh system-bus connection on each call; returns nullopt when the bus cannot be opened
// or neither service name answers.
std::optional<std::string> powerProfilesActiveProfile() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return std::nullopt;
    }
    auto result = activeProfile(bus);
    sd_bus_flush_close_unref(bus);
    return result;
}

// Short-circuit: the D-Bus query is made only when sysfs does not already report low-power.
bool lowPowerModeEnabled(const std::string& sysfsRoot) {
    return platformProfileIsLowPower(sysfsRoot) ||
           powerProfilesActiveProfile() == std::optional<std::string>("power-saver");
}

// Parses KEY=VALUE lines of an os-release file read up to 64 KiB; lines without '=' are skipped,
// and for a repeated key the last value wins.
std::string operatingSystemVersionString(const std::string& osReleasePath) {
    std::optional<std::string> prettyName;
    std::optional<std::string> name;
    std::optional<std::string> version;
    if (const auto content = fs::readSmallFile(osReleasePath, 64 * 1024)) {
        for (const auto& line : text::nonEmptyLines(*content)) {
            const auto equals = line.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            const std::string key = line.substr(0, equals);
            std::string value = line.substr(equals + 1);
            // Strips one pair of matching outer quotes, for example NAME="Example OS" becomes
            // Example OS; quotes inside the value are left alone.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            if (key == "PRETTY_NAME") {
                prettyName = value;
            } else if (key == "NAME") {
                name = value;
            } else if (key == "VERSION") {
                version = value;
            }
        }
    }
    std::string distribution;
    // A non-empty PRETTY_NAME is preferred, then NAME followed by VERSION when present, and
    // otherwise no distribution text.
    if (prettyName && !prettyName->empty()) {
        distribution = *prettyName;
    } else if (name) {
        distribution = version ? *name + " " + *version : *name;
    }
    utsname kernel{};
    std::string kernelText = "Linux";
    if (::uname(&kernel) == 0) {
        kernelText = std::string(kernel.sysname) + " " + kernel.release;
    }
    // Example: PRETTY_NAME "Example OS 1" with uname giving Linux and release R yields "Example OS
    // 1 (Linux R)". Without a distribution only the kernel text is returned, and that text is just
    // "Linux" when uname fails.
    return distribution.empty() ? kernelText : distribution + " (" + kernelText + ")";
}

namespace {

// State of the process-information thread; lives on that thread only.
struct ProcessInfoWatch {
    ProcessInfoMonitorOptions options;
    std::function<void()> lowPowerModeChanged;
    std::function<void()> thermalStateChanged;
    // Null whenever not connected; run retries connectBus on each timer tick while it stays null.
    sd_bus* bus = nullptr;
    // Set by bus signals, profile-file notifications, bus loss and reconnects, and cleared by the
    // single reread at the end of each loop pass.
    bool lowPowerModeDirty = false;

    ~ProcessInfoWatch() { dropBus(); }

    // Resetting to null is what makes run treat the watch as disconnected and lets connectBus open
    // a new connection.
    void dropBus() {
        if (bus != nullptr) {
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
        }
    }

    // The message itself is not inspected; any matched signal only marks low-power mode for a
    // reread, and returning 0 lets other handlers still see it.
    static int onSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
        static_cast<ProcessInfoWatch*>(userdata)->lowPowerModeDirty = true;
        return 0;
    }

    // Subscribes to the daemon's property changes and to its name changing owner.
    bool connectBus() {
        // A failed open can leave `bus` unset, so it is cleared explicitly to keep the
        // null-means-disconnected rule.
        if (sd_bus_open_system(&bus) < 0) {
            bus = nullptr;
            return false;
        }
        bool ok = true;
        for (const auto& name : powerProfilesNames) {
            const std::string properties = std::string(
                                               "type='signal',interface='org.freedesktop.DBus.Properties',"
                                               "member='PropertiesChanged',path='") +
                                           name.path + "'";
            const std::string owner =
                std::string(
                    "type='signal',sender='org.freedesktop.DBus',"
                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                name.service + "'";
            // For each name, two matches are added: PropertiesChanged on the daemon's path and
            // NameOwnerChanged for its service name. The && chain stops adding matches after the
            // first failure, and any failure drops the whole connection, so `bus` is either fully
            // subscribed or null. With a null slot, the matches live as long as the bus.
            ok = ok &&
                 sd_bus_add_match(bus, nullptr, properties.c_str(), &ProcessInfoWatch::onSignal, this) >= 0 &&
                 sd_bus_add_match(bus, nullptr, owner.c_str(), &ProcessInfoWatch::onSignal, this) >= 0;
        }
        if (!ok) {
            dropBus();
        }
        return ok;
    }

    void run(const std::atomic<bool>& stopping, int wakeFd) {
        // Initial values are read before the loop starts, so the callbacks fire only for later
        // changes.
        bool lastLowPowerMode = options.lowPowerModeReader();
        std::int64_t lastThermal = options.thermalReader();
        connectBus();

        // If timer creation fails the fd stays -1, which poll ignores, and thermal rereads and bus
        // reconnects then never happen.
        const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (timerFd >= 0) {
            // The interval is clamped to at least 1 ms, because an all-zero itimerspec would
            // disarm the timer. Example: 1500 ms becomes 1 s plus 500000000 ns, and the first
            // expiry comes one interval after start.
            const auto interval =
                std::max<std::chrono::milliseconds>(options.thermalInterval, std::chrono::milliseconds(1));
            itimerspec spec{};
            spec.it_interval.tv_sec = static_cast<time_t>(interval.count() / 1000);
            spec.it_interval.tv_nsec = static_cast<long>(interval.count() % 1000) * 1'000'000L;
            spec.it_value = spec.it_interval;
            ::timerfd_settime(timerFd, 0, &spec, nullptr);
        }
        // sysfs announces a new platform profile as an exceptional condition once the file was read.
        const int profileFd = ::open(joinPath(options.sysfsRoot, "firmware/acpi/platform_profile").c_str(),
                                     O_RDONLY | O_CLOEXEC);
        char scratch[64];
        if (profileFd >= 0) {
            // The bytes read are discarded; only the read itself matters.
            [[maybe_unused]] const auto n = ::read(profileFd, scratch, sizeof scratch);
        }

        while (!stopping.load()) {
            // Fixed slots: 0 wake fd, 1 timer, 2 profile file, 3 bus (left at -1 and ignored while
            // disconnected).
            pollfd fds[4] = {{wakeFd, POLLIN, 0}, {timerFd, POLLIN, 0}, {profileFd, POLLPRI, 0}, {-1, 0, 0}};
            int timeout = -1;
            if (bus != nullptr) {
                fds[3].fd = sd_bus_get_fd(bus);
                fds[3].events = static_cast<short>(sd_bus_get_events(bus));
                std::uint64_t until = 0;
                // The sd-bus timeout is an absolute CLOCK_MONOTONIC time in microseconds, and
                // UINT64_MAX means there is none. It is turned into poll milliseconds rounded up
                // and capped at 60 s; for example, 2500 us ahead gives (2500 + 999) / 1000 = 3 ms.
                if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                    timespec now{};
                    ::clock_gettime(CLOCK_MONOTONIC, &now);
                    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                                static_cast<std::uint64_t>(now.tv_nsec) / 1000;
                    timeout =
                        until <= nowUs
                            ? 0
                            : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60'000));
                }
            }
            // An interrupted poll just starts another pass; any other poll error ends the thread.
            if (::poll(fds, 4, timeout) < 0 && errno != EINTR) {
                break;
            }
            // A stop request is checked before any other event is handled, so no callback runs
            // after it.
            if ((fds[0].revents & POLLIN) != 0 || stopping.load()) {
                break;
            }
            if (bus != nullptr) {
                int r = 0;
                // Dispatches until nothing more is queued; the onSignal handlers run inside this
                // loop.
                while ((r = sd_bus_process(bus, nullptr)) > 0) {
                }
                // After a bus error the daemon's state is no longer followed, so low-power mode is
                // reread now, and reconnection waits for the next timer tick.
                if (r < 0) {
                    dropBus();
                    lowPowerModeDirty = true;
                }
            }
            // POLLERR counts too; seeking back and reading again rearms the sysfs notification.
            if ((fds[2].revents & (POLLPRI | POLLERR)) != 0) {
                ::lseek(profileFd, 0, SEEK_SET);
                [[maybe_unused]] const auto n = ::read(profileFd, scratch, sizeof scratch);
                lowPowerModeDirty = true;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t expirations = 0;
                // Reading the expiration count clears the timer's readiness; the count itself is
                // unused.
                [[maybe_unused]] const auto n = ::read(timerFd, &expirations, sizeof expirations);
                // A successful reconnect marks low-power mode dirty, because changes may have been
                // missed while disconnected.
                if (bus == nullptr && connectBus()) {
                    lowPowerModeDirty = true;
                }
                const std::int64_t thermal = options.thermalReader();
                if (thermal != lastThermal) {
                    lastThermal = thermal;
                    if (!stopping.load()) {
                        thermalStateChanged();
                    }
                }
            }
            // However many triggers arrived in this pass, low-power mode is reread only once.
            if (lowPowerModeDirty) {
                lowPowerModeDirty = false;
                const bool lowPowerMode = options.lowPowerModeReader();
                if (lowPowerMode != lastLowPowerMode) {
                    lastLowPowerMode = lowPowerMode;
                    if (!stopping.load()) {
                        lowPowerModeChanged();
                    }
                }
            }
        }
        if (profileFd >= 0) {
            ::close(profileFd);
        }
        if (timerFd >= 0) {
            ::close(timerFd);
        }
    }
};

}  // namespace

// Missing readers are filled with the sysfs-based defaults for options.sysfsRoot. The watch is
// shared with the thread's function, so its state lives as long as that function holds it. Returns
// nullptr when the thread cannot start; otherwise the EventThread itself is the returned
// subscription.
std::unique_ptr<ChangeSubscription> startProcessInfoMonitor(std::function<void()> lowPowerModeChanged,
                                                            std::function<void()> thermalStateChanged,
                                                            ProcessInfoMonitorOptions options) {
    if (!options.lowPowerModeReader) {
        // sysfsRoot is copied into the lambda now, because `options` is moved into the watch
        // below.
        options.lowPowerModeReader = [root = options.sysfsRoot] { return lowPowerModeEnabled(root); };
    }
    if (!options.thermalReader) {
        options.thermalReader = [root = options.sysfsRoot] { return thermalState(root); };
    }
    auto watch = std::make_shared<ProcessInfoWatch>();
    watch->options = std::move(options);
    watch->lowPowerModeChanged = std::move(lowPowerModeChanged);
    watch->thermalStateChanged = std::move(thermalStateChanged);
    auto thread = std::make_unique<EventThread>();
    if (!thread->start(
            [watch](const std::atomic<bool>& stopping, int wakeFd) { watch->run(stopping, wakeFd); })) {
        return nullptr;
    }
    return thread;
}

}  // namespace velto::platform
