#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoSpikeCore/Json.hpp"

namespace velto {

// The six control settings.
struct AtomicControlPreferences {
    static constexpr std::int64_t minimumDurationMinutes = 15;
    static constexpr std::int64_t maximumDurationMinutes = 480;
    static constexpr std::int64_t minimumBatteryFloorPercent = 10;
    static constexpr std::int64_t maximumBatteryFloorPercent = 50;

    bool preventDisplayIdleSleep = false;
    bool preventSystemIdleSleep = true;
    bool requestClamshellProtection = false;
    std::int64_t clamshellMaximumDurationMinutes = 120;
    std::int64_t clamshellBatteryFloorPercent = 20;
    bool preferLowPowerMode = true;

    AtomicControlPreferences() = default;
    // Stores the fields with the two limits clamped.
    AtomicControlPreferences(bool preventDisplayIdleSleep, bool preventSystemIdleSleep, bool requestClamshellProtection,
                             std::int64_t clamshellMaximumDurationMinutes, std::int64_t clamshellBatteryFloorPercent,
                             bool preferLowPowerMode);

    // Clamps the two limits into their bounds.
    void normalize();

    bool operator==(const AtomicControlPreferences&) const = default;
    Json toJson() const;
    static AtomicControlPreferences fromJson(const Json& json);
};

// One application that the user watches.
struct WatchedApplication {
    std::string id;
    std::string displayName;
    std::optional<std::string> executablePath;

    bool operator==(const WatchedApplication&) const = default;
    Json toJson() const;
    static WatchedApplication fromJson(const Json& json);
};

// The whole settings record.
struct VeltoPreferences {
    static constexpr int schemaVersion = 5;
    static const AtomicControlPreferences& defaultControls();
    static const VeltoPreferences& defaults();

    int version = schemaVersion;
    AtomicControlPreferences activeControls;
    std::vector<WatchedApplication> watchedApplications;

    VeltoPreferences() = default;
    // Stores the fields and normalises the whole record.
    VeltoPreferences(int version, AtomicControlPreferences activeControls,
                     std::vector<WatchedApplication> watchedApplications);

    // Sets the schema version, clamps the limits, drops watched applications with an empty or an
    // already seen identifier (the first of each identifier wins). Idempotent.
    void normalize();

    bool operator==(const VeltoPreferences&) const = default;
    // The preferences document. Keys in a fixed order, so the same record always gives the same bytes.
    Json toJson() const;
    // Decodes the document, folding the older profile-based form into the current one, and
    // normalises. Throws JsonDecodingError.
    static VeltoPreferences fromJson(const Json& json);
};

}  // namespace velto
