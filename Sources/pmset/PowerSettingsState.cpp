/*
 * Keeps the power settings in a JSON state file. The path comes from VELTO_PMSET_STATE or a fixed
 * default, a missing file reads as default settings, and writes replace the file atomically.
 * SettingsLock takes an exclusive flock on a sibling ".lock" file for its lifetime. The lock is
 * advisory and held on a separate file, so it orders changes only between processes that each hold
 * it around their read and write.
 */
#include "PowerSettingsState.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace velto::pmset {

bool PowerSettings::lowPowerMode(LowPowerModePowerSource source) const {
    switch (source) {
        case LowPowerModePowerSource::acPower:
            return lowPowerModeOnAC;
        case LowPowerModePowerSource::battery:
            return lowPowerModeOnBattery;
        case LowPowerModePowerSource::ups:
            return lowPowerModeOnUPS;
        // An unknown source reads as false, and setLowPowerMode leaves every field unchanged for
        // it.
        case LowPowerModePowerSource::unknown:
            break;
    }
    return false;
}

void PowerSettings::setLowPowerMode(LowPowerModePowerSource source, bool enabled) {
    switch (source) {
        case LowPowerModePowerSource::acPower:
            lowPowerModeOnAC = enabled;
            break;
        case LowPowerModePowerSource::battery:
            lowPowerModeOnBattery = enabled;
            break;
        case LowPowerModePowerSource::ups:
            lowPowerModeOnUPS = enabled;
            break;
        case LowPowerModePowerSource::unknown:
            break;
    }
}

Json PowerSettings::toJson() const {
    Json j = Json::object();
    j["sleepDisabled"] = sleepDisabled;
    Json lowPower = Json::object();
    lowPower["acPower"] = lowPowerModeOnAC;
    lowPower["battery"] = lowPowerModeOnBattery;
    lowPower["ups"] = lowPowerModeOnUPS;
    j["lowPowerMode"] = std::move(lowPower);
    return j;
}

PowerSettings PowerSettings::fromJson(const Json& j) {
    json::object(j, "settings");
    const Json& lowPower = json::object(j.at("lowPowerMode"), "lowPowerMode");
    // The braced list fills the fields in declaration order: sleepDisabled, then AC, battery and
    // UPS.
    return {json::required<bool>(j, "sleepDisabled"), json::required<bool>(lowPower, "acPower"),
            json::required<bool>(lowPower, "battery"), json::required<bool>(lowPower, "ups")};
}

std::string statePath() {
    return platform::environment("VELTO_PMSET_STATE", "/var/lib/velto/pmset.json");
}

PowerSettings readSettings(const std::string& path) {
    const auto text = fs::readFile(path);
    if (!text) {
        // errno is read right after the failed read. ENOENT gives default settings, so the first
        // run works without a file; any other error throws.
        if (errno == ENOENT) {
            return {};
        }
        throw fs::FileError(path, errno, "cannot read");
    }
    return json::decode<PowerSettings>(*text);
}

SettingsLock::SettingsLock(const std::string& statePath) {
    // For the default path the lock file is "/var/lib/velto/pmset.json.lock".
    const std::string path = statePath + ".lock";
    const auto slash = path.find_last_of('/');
    // slash > 0 skips a path directly under "/" as well as a bare relative name.
    if (slash != std::string::npos && slash > 0) {
        fs::createDirectories(path.substr(0, slash));
    }
    // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps the descriptor out
    // of child processes.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        throw fs::FileError(path, errno, "cannot open");
    }
    // Blocks until the exclusive lock is granted and retries when a signal interrupts the wait.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // errno is saved first because close can overwrite it.
            const int error = errno;
            ::close(fd_);
            throw fs::FileError(path, error, "cannot lock");
        }
    }
}

// Closing the descriptor releases the flock.
SettingsLock::~SettingsLock() {
    ::close(fd_);
}

void writeSettings(const std::string& path, const PowerSettings& settings) {
    fs::writeAtomically(path, json::encode(settings) + "\n", 0644);
}

}  // namespace velto::pmset
