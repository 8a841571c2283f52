/*
 * Summarises the machine's power sources from the sysfs power_supply class and watches for changes
 * to that subsystem. readPowerSources lists the class directory in sorted order and reads each
 * supply's type and scope. It collects UPS and battery descriptions through batteryDescription,
 * then picks the providing kind from what it found. startPowerSupplyMonitor opens a netlink
 * monitor filtered to power_supply, and an EventThread drains it and calls the callback once per
 * batch. The UdevMonitor is shared with the thread's lambda, so both handles live as long as the
 * thread does.
 */
#include "VeltoSpikeCore/Linux/PowerSupply.hpp"

#include <dirent.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "VeltoSpikeCore/Linux/EventThread.hpp"
#include "VeltoSpikeCore/Linux/SysfsAttribute.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace velto::platform {

namespace {

std::optional<std::string> attribute(const std::string& directory, const char* name) {
    return readAttribute(joinPath(directory, name));
}

std::optional<std::int64_t> integerAttribute(const std::string& directory, const char* name) {
    return readIntegerAttribute(joinPath(directory, name));
}

// Maps the sysfs status text to a charging flag: "Charging" gives true, and "Discharging", "Not
// charging" or "Full" give false. A missing status or any other text, such as "Unknown", gives no
// answer.
std::optional<bool> chargingFromStatus(const std::optional<std::string>& status) {
    if (!status) {
        return std::nullopt;
    }
    if (*status == "Charging") {
        return true;
    }
    if (*status == "Discharging" || *status == "Not charging" || *status == "Full") {
        return false;
    }
    return std::nullopt;
}

// The first pair where both values read wins, so energy (now/full) is preferred over charge.
// Without either pair, the percentage in "capacity" is used against a maximum of 100; for example,
// capacity 57 gives 57 of 100. With none of these, both capacities stay at their defaults.
PowerSourceDescription batteryDescription(const std::string& directory) {
    PowerSourceDescription description;
    description.type = std::string(PowerSourceProbe::internalBatteryType);
    const std::pair<const char*, const char*> pairs[] = {{"energy_now", "energy_full"},
                                                         {"charge_now", "charge_full"}};
    bool found = false;
    for (const auto& [now, full] : pairs) {
        auto current = integerAttribute(directory, now);
        auto maximum = integerAttribute(directory, full);
        if (current && maximum) {
            description.currentCapacity = current;
            description.maxCapacity = maximum;
            found = true;
            break;
        }
    }
    if (!found) {
        if (const auto capacity = integerAttribute(directory, "capacity")) {
            description.currentCapacity = capacity;
            description.maxCapacity = 100;
        }
    }
    description.isCharging = chargingFromStatus(attribute(directory, "status"));
    return description;
}

// Mains, Wireless and any type starting with "USB" count as external; rfind at position 0 is a
// prefix test, so "USB_PD" also matches.
bool isExternalSupplyType(const std::string& type) {
    return type == "Mains" || type == "Wireless" || type.rfind("USB", 0) == 0;
}

}  // namespace

// Returns nullopt only when the class directory exists but cannot be opened. A missing directory
// means the machine has no power_supply class, which is reported as AC Power with no sources.
std::optional<PowerSourcesInfo> readPowerSources(const std::string& sysfsRoot) {
    const std::string classDirectory = joinPath(sysfsRoot, "class/power_supply");
    DIR* dir = ::opendir(classDirectory.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) {
            return PowerSourcesInfo{std::string("AC Power"), std::vector<PowerSourceDescription>{}};
        }
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    // readdir order is unspecified; sorting keeps the order of the sources stable between calls.
    std::sort(names.begin(), names.end());

    bool externalOnline = false;
    bool upsPresent = false;
    bool internalBatteryPresent = false;
    std::vector<PowerSourceDescription> sources;
    for (const auto& name : names) {
        const std::string directory = joinPath(classDirectory, name);
        const auto type = attribute(directory, "type");
        if (!type) {
            continue;
        }
        // A supply with scope "Device" belongs to a peripheral and is kept out of the UPS and
        // battery lists. A missing scope compares unequal, so it counts as a system supply.
        const bool deviceScope = attribute(directory, "scope") == std::optional<std::string>("Device");
        if (isExternalSupplyType(*type)) {
            // A missing or unreadable "online" counts as 0; any single external supply reading 1
            // marks AC as online.
            externalOnline = externalOnline || integerAttribute(directory, "online").value_or(0) == 1;
        } else if (*type == "UPS" && !deviceScope) {
            upsPresent = true;
            PowerSourceDescription ups = batteryDescription(directory);
            ups.type = std::string("UPS");
            sources.push_back(std::move(ups));
        } else if (*type == "Battery" && !deviceScope) {
            internalBatteryPresent = true;
            sources.push_back(batteryDescription(directory));
        }
    }

    PowerSourcesInfo info;
    // Precedence is online external supply, then UPS, then internal battery, then AC as the
    // fallback. For example, a laptop with its adapter offline gives Battery Power, and a desktop
    // with no supplies at all gives AC Power.
    if (externalOnline) {
        info.providingSourceType = "AC Power";
    } else if (upsPresent) {
        info.providingSourceType = "UPS Power";
    } else if (internalBatteryPresent) {
        info.providingSourceType = "Battery Power";
    } else {
        info.providingSourceType = "AC Power";
    }
    info.sources = std::move(sources);
    return info;
}

namespace {

// Owns the udev context and monitor; the monitor is released before the context it was created
// from.
struct UdevMonitor {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    ~UdevMonitor() {
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        if (context != nullptr) {
            udev_unref(context);
        }
    }
};

}  // namespace

// Returns nullptr on any setup failure; otherwise the running EventThread itself is the
// subscription, and the watch lasts as long as it does.
std::unique_ptr<ChangeSubscription> startPowerSupplyMonitor(std::function<void()> changed) {
    // Shared so that the thread's lambda keeps the udev handles alive for as long as it runs.
    auto source = std::make_shared<UdevMonitor>();
    source->context = udev_new();
    if (source->context == nullptr) {
        return nullptr;
    }
    // Without udevd nobody forwards processed events; the kernel's own uevents carry the same news.
    const char* group = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    source->monitor = udev_monitor_new_from_netlink(source->context, group);
    if (source->monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(source->monitor, "power_supply", nullptr) < 0 ||
        udev_monitor_enable_receiving(source->monitor) < 0) {
        return nullptr;
    }
    auto thread = std::make_unique<EventThread>();
    const bool started =
        thread->start([source, changed = std::move(changed)](const std::atomic<bool>& stopping, int wakeFd) {
            const int fd = udev_monitor_get_fd(source->monitor);
            while (!stopping.load()) {
                const short revents = waitForEvents(fd, POLLIN, wakeFd);
                // A zero result only loops back to check stopping again.
                if (revents == 0) {
                    continue;
                }
                // An invalid or hung-up descriptor ends the thread without a final callback.
                if ((revents & (POLLNVAL | POLLHUP)) != 0) {
                    return;
                }
                // An overrun (POLLERR) means events were lost: announce a change for them too.
                bool any = (revents & POLLERR) != 0;
                // Drain what has queued up, then announce one change for the lot.
                while (udev_device* device = udev_monitor_receive_device(source->monitor)) {
                    udev_device_unref(device);
                    any = true;
                }
                // No callback is made once stopping has been requested, even if events were
                // drained.
                if (any && !stopping.load()) {
                    changed();
                }
            }
        });
    if (!started) {
        return nullptr;
    }
    return thread;
}

}  // namespace velto::platform
