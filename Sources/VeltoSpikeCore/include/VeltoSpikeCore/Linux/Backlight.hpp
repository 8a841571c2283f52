#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The backlight class of sysfs: <root>/class/backlight/<name>/{type,brightness,actual_brightness,
// max_brightness}. Read-only.
namespace velto::backlight {

struct BacklightDevice {
    std::string name;
    // The kernfs node id of the device's directory (its inode number once the class link is
    // followed): unique and assigned in creation order. 0 when the directory cannot be examined.
    std::uint64_t entryID = 0;
    std::string type;  // "raw", "platform", "firmware"; empty when unreadable
    std::optional<std::int64_t> brightness;
    std::optional<std::int64_t> actualBrightness;
    std::optional<std::int64_t> maxBrightness;

    bool operator==(const BacklightDevice&) const = default;
};

// Every device of <sysfsRoot>/class/backlight in directory order; nullopt when the class directory
// cannot be listed. An attribute that is missing, unreadable or not a whole number reads as absent.
std::optional<std::vector<BacklightDevice>> readDevices(const std::string& sysfsRoot);

// A sysfs attribute holding one whole number ("512\n"); absent for anything else.
std::optional<std::int64_t> parseAttributeNumber(const std::string& content);

}  // namespace velto::backlight
