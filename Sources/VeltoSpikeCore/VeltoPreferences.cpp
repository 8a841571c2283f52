/*
 * Defines the user preferences record and its JSON form: the sleep controls, the list of watched
 * applications and a schema version. Every constructor and fromJson ends in normalize. That step
 * clamps the clamshell limits, pins the version to schemaVersion and drops empty or repeated
 * application ids, so a record built from any input keeps those rules. VeltoPreferences::fromJson
 * also reads the older profile-based form: when a selected profile is named, only the applications
 * that profile listed are kept. The profile fields are never written back.
 */
#include "VeltoSpikeCore/VeltoPreferences.hpp"

#include <algorithm>
#include <set>

#include "VeltoSpikeCore/Uuid.hpp"

namespace velto {
namespace {

// One profile of the older settings form: read while decoding, never written.
struct LegacyVeltoProfile {
    Uuid id;
    std::vector<std::string> watchedApplicationIDs;

    static LegacyVeltoProfile fromJson(const Json& j) {
        json::object(j, "profiles");
        const auto idText = json::required<std::string>(j, "id");
        const auto id = Uuid::parse(idText);
        // A malformed id fails the whole decode, not just this one profile.
        if (!id) {
            throw JsonDecodingError("value of \"id\" is not a UUID");
        }
        // A profile without a watchedApplicationIDs list keeps no applications once it is
        // selected.
        return {*id, json::optional<std::vector<std::string>>(j, "watchedApplicationIDs").value_or(std::vector<std::string>{})};
    }
};

}  // namespace

AtomicControlPreferences::AtomicControlPreferences(bool preventDisplayIdleSleep, bool preventSystemIdleSleep,
                                                   bool requestClamshellProtection,
                                                   std::int64_t clamshellMaximumDurationMinutes,
                                                   std::int64_t clamshellBatteryFloorPercent, bool preferLowPowerMode)
    : preventDisplayIdleSleep(preventDisplayIdleSleep),
      preventSystemIdleSleep(preventSystemIdleSleep),
      requestClamshellProtection(requestClamshellProtection),
      clamshellMaximumDurationMinutes(clamshellMaximumDurationMinutes),
      clamshellBatteryFloorPercent(clamshellBatteryFloorPercent),
      preferLowPowerMode(preferLowPowerMode) {
    // Clamping in the constructor means every instance, whether default or decoded, holds its
    // limits inside the allowed ranges.
    normalize();
}

void AtomicControlPreferences::normalize() {
    // Out-of-range values are pulled to the nearest bound rather than rejected.
    clamshellMaximumDurationMinutes =
        std::clamp(clamshellMaximumDurationMinutes, minimumDurationMinutes, maximumDurationMinutes);
    clamshellBatteryFloorPercent =
        std::clamp(clamshellBatteryFloorPercent, minimumBatteryFloorPercent, maximumBatteryFloorPercent);
}

Json AtomicControlPreferences::toJson() const {
    Json j = Json::object();
    j["preventDisplayIdleSleep"] = preventDisplayIdleSleep;
    j["preventSystemIdleSleep"] = preventSystemIdleSleep;
    j["requestClamshellProtection"] = requestClamshellProtection;
    j["clamshellMaximumDurationMinutes"] = clamshellMaximumDurationMinutes;
    j["clamshellBatteryFloorPercent"] = clamshellBatteryFloorPercent;
    j["preferLowPowerMode"] = preferLowPowerMode;
    return j;
}

AtomicControlPreferences AtomicControlPreferences::fromJson(const Json& j) {
    json::object(j, "activeControls");
    return AtomicControlPreferences(
        json::required<bool>(j, "preventDisplayIdleSleep"), json::required<bool>(j, "preventSystemIdleSleep"),
        json::required<bool>(j, "requestClamshellProtection"),
        json::optional<std::int64_t>(j, "clamshellMaximumDurationMinutes").value_or(120),
        json::optional<std::int64_t>(j, "clamshellBatteryFloorPercent").value_or(20),
        json::required<bool>(j, "preferLowPowerMode"));
}

Json WatchedApplication::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["displayName"] = displayName;
    json::putOptional(j, "executablePath", executablePath);
    return j;
}

WatchedApplication WatchedApplication::fromJson(const Json& j) {
    json::object(j, "watchedApplications");
    return {json::required<std::string>(j, "id"), json::required<std::string>(j, "displayName"),
            json::optional<std::string>(j, "executablePath")};
}

const AtomicControlPreferences& VeltoPreferences::defaultControls() {
    // Built once on first use, and every caller gets a reference to the same object.
    static const AtomicControlPreferences value{};
    return value;
}

const VeltoPreferences& VeltoPreferences::defaults() {
    static const VeltoPreferences value{};
    return value;
}

VeltoPreferences::VeltoPreferences(int version, AtomicControlPreferences activeControls,
                                   std::vector<WatchedApplication> watchedApplications)
    : version(version), activeControls(activeControls), watchedApplications(std::move(watchedApplications)) {
    normalize();
}

void VeltoPreferences::normalize() {
    // Whatever version was passed in or stored is overwritten, so the value in memory always
    // matches what toJson writes.
    version = schemaVersion;
    activeControls.normalize();
    std::set<std::string> seen;
    std::vector<WatchedApplication> kept;
    kept.reserve(watchedApplications.size());
    for (auto& application : watchedApplications) {
        // The first application with a given id wins, entries with an empty id are dropped, and
        // the order is kept. For ids a, empty, a, b the result is a, b.
        if (application.id.empty() || !seen.insert(application.id).second) {
            continue;
        }
        kept.push_back(std::move(application));
    }
    watchedApplications = std::move(kept);
}

Json VeltoPreferences::toJson() const {
    Json j = Json::object();
    j["version"] = schemaVersion;
    j["activeControls"] = activeControls.toJson();
    j["watchedApplications"] = json::from(watchedApplications);
    return j;
}

VeltoPreferences VeltoPreferences::fromJson(const Json& j) {
    json::object(j, "preferences");
    VeltoPreferences result;
    // Missing sections fall back to the defaults rather than failing, and the stored version key
    // is not read at all.
    result.activeControls = json::optional<AtomicControlPreferences>(j, "activeControls").value_or(defaultControls());
    result.watchedApplications =
        json::optional<std::vector<WatchedApplication>>(j, "watchedApplications").value_or(std::vector<WatchedApplication>{});

    // A selectedProfileID that is present must be a UUID, and its presence also makes profiles get
    // decoded, so a single malformed profile fails the whole decode.
    if (const auto selectedText = json::optional<std::string>(j, "selectedProfileID")) {
        const auto selected = Uuid::parse(*selectedText);
        if (!selected) {
            throw JsonDecodingError("value of \"selectedProfileID\" is not a UUID");
        }
        const auto profiles = json::optional<std::vector<LegacyVeltoProfile>>(j, "profiles");
        if (profiles) {
            const auto profile = std::find_if(profiles->begin(), profiles->end(),
                                              [&](const LegacyVeltoProfile& p) { return p.id == *selected; });
            // When no profile matches, or there is no profiles array, every watched application is
            // kept.
            if (profile != profiles->end()) {
                const std::set<std::string> picked(profile->watchedApplicationIDs.begin(),
                                                   profile->watchedApplicationIDs.end());
                // Applications are kept only if their id appears in the selected profile. For
                // example, ids a, b, c with a profile list of c, a keep a and c, in their original
                // order.
                std::erase_if(result.watchedApplications,
                              [&](const WatchedApplication& application) { return !picked.contains(application.id); });
            }
        }
    }
    // Filtering runs before normalize, so duplicates are then removed from whatever the profile
    // kept.
    result.normalize();
    return result;
}

}  // namespace velto
