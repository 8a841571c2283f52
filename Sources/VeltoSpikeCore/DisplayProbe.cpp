/*
 * Turns Linux backlight devices read from sysfs into brightness snapshots. Each device whose type
 * is firmware or platform gives a snapshot scaled to 0–1 from its own attributes. Only when there
 * is no such device is one fallback snapshot made from the other device with the smallest entry
 * identifier: its attributes are rendered as a parameters object and read back through
 * observedBrightness. Results are sorted by registry entry identifier, and the overloads without a
 * root use platform::sysfsRoot().
 */
#include "VeltoSpikeCore/DisplayProbe.hpp"

#include <algorithm>

#include "VeltoSpikeCore/Platform.hpp"

namespace velto {

Json DisplayBrightnessSnapshot::toJson() const {
    Json j = Json::object();
    j["registryEntryID"] = registryEntryID;
    j["serviceClass"] = serviceClass;
    j["source"] = source;
    json::putOptional(j, "brightness", brightness);
    j["ioResult"] = ioResult;
    return j;
}

// The braced values follow the member order of DisplayBrightnessSnapshot; brightness is the only
// key that may be absent.
DisplayBrightnessSnapshot DisplayBrightnessSnapshot::fromJson(const Json& j) {
    json::object(j, "DisplayBrightnessSnapshot");
    return {json::required<std::uint64_t>(j, "registryEntryID"),
            json::required<std::string>(j, "serviceClass"), json::required<std::string>(j, "source"),
            json::optional<float>(j, "brightness"), json::required<std::int32_t>(j, "ioResult")};
}

namespace DisplayProbe {

bool isDisplayConnection(const backlight::BacklightDevice& device) {
    return device.type == "firmware" || device.type == "platform";
}

// Starts as success with no brightness, and actual_brightness is preferred over brightness
// whenever it was read. Example: level 120 with max 480 gives 0.25. A missing level or max gives
// kIOReturnIOError, and a max of 0 or less or a negative level gives kIOReturnError, which also
// avoids dividing by zero.
DisplayBrightnessSnapshot displayConnectionSnapshot(const backlight::BacklightDevice& device) {
    DisplayBrightnessSnapshot snapshot{device.entryID, displayConnectClass, parameterSource, std::nullopt,
                                       kIOReturnSuccess};
    const auto level = device.actualBrightness ? device.actualBrightness : device.brightness;
    if (!level || !device.maxBrightness) {
        snapshot.ioResult = kIOReturnIOError;  // an attribute could not be read
    } else if (*device.maxBrightness <= 0 || *level < 0) {
        snapshot.ioResult = kIOReturnError;  // read, but not a usable scale
    } else {
        snapshot.brightness =
            static_cast<float>(static_cast<double>(*level) / static_cast<double>(*device.maxBrightness));
    }
    return snapshot;
}

// min is always 0, but value and max appear only when they were read, so observedBrightness yields
// nullopt for a device missing either one.
Json displayParameters(const backlight::BacklightDevice& device) {
    Json brightness = Json::object();
    if (device.brightness) {
        brightness["value"] = *device.brightness;
    }
    brightness["min"] = 0;
    if (device.maxBrightness) {
        brightness["max"] = *device.maxBrightness;
    }
    Json parameters = Json::object();
    parameters["brightness"] = std::move(brightness);
    return parameters;
}

// Maps value onto the min–max range: value 30, min 0 and max 120 give 0.25. Missing or non-numeric
// keys, or a max not above min, give nullopt. The result is not clamped, so a value outside the
// range lands below 0 or above 1.
std::optional<float> observedBrightness(const Json& parameters) {
    if (!parameters.is_object()) {
        return std::nullopt;
    }
    const auto entry = parameters.find("brightness");
    if (entry == parameters.end() || !entry->is_object()) {
        return std::nullopt;
    }
    const auto number = [&](const char* key) -> std::optional<float> {
        const auto it = entry->find(key);
        if (it == entry->end() || !it->is_number()) {
            return std::nullopt;
        }
        return it->get<float>();
    };
    const auto value = number("value");
    const auto min = number("min");
    const auto max = number("max");
    if (!value || !min || !max || !(*min < *max)) {
        return std::nullopt;
    }
    const float range = *max - *min;
    return (*value - *min) / range;
}

// A fallback snapshot reports kIOReturnUnsupported even when a brightness was observed.
DisplayBrightnessSnapshot registryObservation(std::uint64_t registryEntryID, const Json& parameters) {
    return {registryEntryID, backlightClass, observationSource, observedBrightness(parameters),
            kIOReturnUnsupported};
}

// stable_sort keeps entries with equal identifiers, such as several unreadable devices with
// identifier 0, in their listing order.
void sortByRegistryEntryID(std::vector<DisplayBrightnessSnapshot>& snapshots) {
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const auto& a, const auto& b) { return a.registryEntryID < b.registryEntryID; });
}

namespace {

std::optional<DisplayBrightnessSnapshot> firstBacklightObservation(
    const std::vector<backlight::BacklightDevice>& devices) {
    const backlight::BacklightDevice* first = nullptr;
    for (const auto& device : devices) {
        // The strict comparison means that, on a tie, the earliest device in the list is chosen.
        if (!isDisplayConnection(device) && (first == nullptr || device.entryID < first->entryID)) {
            first = &device;
        }
    }
    if (first == nullptr) {
        return std::nullopt;
    }
    return registryObservation(first->entryID, displayParameters(*first));
}

}  // namespace

// nullopt, which means the class directory could not be opened, gives an empty list, as does a
// listing with no devices at all.
std::vector<DisplayBrightnessSnapshot> snapshotsFromDevices(
    const std::optional<std::vector<backlight::BacklightDevice>>& devices) {
    std::vector<DisplayBrightnessSnapshot> snapshots;
    if (!devices) {
        return snapshots;
    }
    for (const auto& device : *devices) {
        if (isDisplayConnection(device)) {
            snapshots.push_back(displayConnectionSnapshot(device));
        }
    }
    if (snapshots.empty()) {
        if (auto observation = firstBacklightObservation(*devices)) {
            snapshots.push_back(std::move(*observation));
        }
    }
    sortByRegistryEntryID(snapshots);
    return snapshots;
}

std::vector<DisplayBrightnessSnapshot> brightnessSnapshots(const std::string& sysfsRoot) {
    return snapshotsFromDevices(backlight::readDevices(sysfsRoot));
}

std::optional<DisplayBrightnessSnapshot> appleSiliconRegistryObservation(const std::string& sysfsRoot) {
    const auto devices = backlight::readDevices(sysfsRoot);
    return devices ? firstBacklightObservation(*devices) : std::nullopt;
}

std::vector<DisplayBrightnessSnapshot> brightnessSnapshots() {
    return brightnessSnapshots(platform::sysfsRoot());
}

std::optional<DisplayBrightnessSnapshot> appleSiliconRegistryObservation() {
    return appleSiliconRegistryObservation(platform::sysfsRoot());
}

}  // namespace DisplayProbe
}  // namespace velto
