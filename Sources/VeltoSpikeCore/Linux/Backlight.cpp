/*
 * Lists the entries under class/backlight of a sysfs root and reads each device's type and
 * brightness attributes. Each attribute is optional: an unreadable or non-numeric file gives
 * nullopt for that field without failing the listing. Only a class directory that cannot be opened
 * makes the whole result nullopt.
 */
#include "VeltoSpikeCore/Linux/Backlight.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <charconv>
#include <memory>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::backlight {
namespace {

std::optional<std::int64_t> readNumber(const std::string& directory, const char* attribute) {
    const auto content = fs::readSmallFile(platform::joinPath(directory, attribute), 64);
    return content ? parseAttributeNumber(*content) : std::nullopt;
}

}  // namespace

// Surrounding whitespace is trimmed, then all of the rest must be a base-10 integer. For example,
// "255\n" gives 255, while "12abc" and an empty file give nullopt.
std::optional<std::int64_t> parseAttributeNumber(const std::string& content) {
    const std::string value = text::trimmed(content);
    std::int64_t number = 0;
    const auto* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    if (value.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::vector<BacklightDevice>> readDevices(const std::string& sysfsRoot) {
    const std::string classDirectory = platform::joinPath(sysfsRoot, "class/backlight");
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(classDirectory.c_str()), ::closedir);
    if (!listing) {
        return std::nullopt;
    }
    std::vector<BacklightDevice> devices;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string directory = platform::joinPath(classDirectory, name);
        struct stat info {};
        const bool examined = ::stat(directory.c_str(), &info) == 0;  // follows the class link
        if (examined && !S_ISDIR(info.st_mode)) {
            continue;  // a stray file, not a device
        }
        BacklightDevice device;
        device.name = name;
        // The inode of the device directory serves as its identifier. When stat fails, the entry
        // is still listed, with entryID 0.
        device.entryID = examined ? static_cast<std::uint64_t>(info.st_ino) : 0;
        device.type =
            text::trimmed(fs::readSmallFile(platform::joinPath(directory, "type"), 64).value_or(""));
        device.brightness = readNumber(directory, "brightness");
        device.actualBrightness = readNumber(directory, "actual_brightness");
        device.maxBrightness = readNumber(directory, "max_brightness");
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace velto::backlight
