#pragma once

#include <string>

#include "VeltoSpikeCore/Json.hpp"
#include "VeltoSpikeCore/LowPowerModeStatus.hpp"

namespace velto::pmset {

// The settings the tool keeps: system-wide sleep disabled, and Low Power Mode per power source.
struct PowerSettings {
    bool sleepDisabled = false;
    bool lowPowerModeOnAC = false;
    bool lowPowerModeOnBattery = false;
    bool lowPowerModeOnUPS = false;

    bool lowPowerMode(LowPowerModePowerSource source) const;
    void setLowPowerMode(LowPowerModePowerSource source, bool enabled);

    bool operator==(const PowerSettings&) const = default;
    Json toJson() const;
    static PowerSettings fromJson(const Json& json);
};

// VELTO_PMSET_STATE, default /var/lib/velto/pmset.json
std::string statePath();

// The stored settings; defaults when there is no file yet. Throws when the file cannot be read or
// decoded, so that a damaged file is never reported as "sleep enabled".
PowerSettings readSettings(const std::string& path);

// Holds an exclusive lock on "<state>.lock" for one read-modify-write of the settings, so that two
// changes at the same time never lose one of them.
class SettingsLock {
  public:
    explicit SettingsLock(const std::string& statePath);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

  private:
    int fd_ = -1;
};

// Writes the settings atomically (a reader sees the old or the new file, never a torn one).
void writeSettings(const std::string& path, const PowerSettings& settings);

}  // namespace velto::pmset
