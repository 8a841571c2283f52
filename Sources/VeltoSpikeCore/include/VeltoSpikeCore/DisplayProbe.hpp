#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoSpikeCore/Json.hpp"
#include "VeltoSpikeCore/Linux/Backlight.hpp"

namespace velto {

// One brightness reading of one display service.
struct DisplayBrightnessSnapshot {
    std::uint64_t registryEntryID = 0;
    std::string serviceClass;
    std::string source;
    std::optional<float> brightness;
    std::int32_t ioResult = 0;

    bool operator==(const DisplayBrightnessSnapshot&) const = default;
    Json toJson() const;
    static DisplayBrightnessSnapshot fromJson(const Json& json);
};

// A read-only brightness report per display.
//
// The display services are the devices of <sysfs>/class/backlight. A device whose type is
// "firmware" or "platform" is driven through the display's own interface (ACPI video, a platform
// driver) and stands for a display connection ("IODisplayConnect"): its brightness is read as a
// supported parameter, actual_brightness / max_brightness. Any other device ("raw": a register of
// the panel, as on Apple silicon built-in panels) stands for the panel backlight
// ("AppleARMBacklight"): it is only observed through its properties, a "brightness" dictionary of
// value (brightness), min (0) and max (max_brightness). The registry entry id of a device is the
// kernfs node id of its sysfs directory, unique and growing in creation order like an I/O registry
// entry id; registry order is the order of those ids.
namespace DisplayProbe {

inline constexpr const char* displayConnectClass = "IODisplayConnect";
inline constexpr const char* backlightClass = "AppleARMBacklight";
inline constexpr const char* parameterSource = "IODisplayGetFloatParameter";
inline constexpr const char* observationSource = "IORegistry observation; not a supported setter";
// I/O Kit return codes, as signed 32-bit values.
inline constexpr std::int32_t kIOReturnSuccess = 0;
inline constexpr std::int32_t kIOReturnError = static_cast<std::int32_t>(0xE00002BCu);
inline constexpr std::int32_t kIOReturnUnsupported = static_cast<std::int32_t>(0xE00002C7u);
inline constexpr std::int32_t kIOReturnIOError = static_cast<std::int32_t>(0xE00002CAu);

// Every display service, ascending by registry entry id; never fails.
std::vector<DisplayBrightnessSnapshot> brightnessSnapshots();
// The first backlight service in registry order, observed; nothing when there is none.
std::optional<DisplayBrightnessSnapshot> appleSiliconRegistryObservation();

// The same over a given sysfs root.
std::vector<DisplayBrightnessSnapshot> brightnessSnapshots(const std::string& sysfsRoot);
std::optional<DisplayBrightnessSnapshot> appleSiliconRegistryObservation(const std::string& sysfsRoot);

// ---- the logic, over hand-made inputs ----

// The whole report from a device listing (nullopt: the enumeration failed, which gives no report).
std::vector<DisplayBrightnessSnapshot> snapshotsFromDevices(
    const std::optional<std::vector<backlight::BacklightDevice>>& devices);
bool isDisplayConnection(const backlight::BacklightDevice& device);
// The parameter read of a display connection.
DisplayBrightnessSnapshot displayConnectionSnapshot(const backlight::BacklightDevice& device);
// The "IODisplayParameters" property of a backlight device.
Json displayParameters(const backlight::BacklightDevice& device);
// (value - min) / (max - min) in 32-bit floats, unclamped, when the property is a dictionary whose
// "brightness" dictionary holds three numbers with min below max; absent otherwise.
std::optional<float> observedBrightness(const Json& displayParameters);
DisplayBrightnessSnapshot registryObservation(std::uint64_t registryEntryID, const Json& displayParameters);
// Ascending by registry entry id; equal ids keep their order.
void sortByRegistryEntryID(std::vector<DisplayBrightnessSnapshot>& snapshots);

}  // namespace DisplayProbe
}  // namespace velto
