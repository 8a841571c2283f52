/*
 * Loads and saves the preferences record as one JSON value under a single key of a UserDefaults
 * database. load also repairs what it reads. Anything absent or undecodable yields the defaults,
 * and a decoded record whose normalized encoding differs from the stored bytes is written back.
 */
#include "VeltoSpikeCore/VeltoPreferencesStore.hpp"

#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace velto {
namespace {

UserDefaults databaseForSuite(const std::string& suiteName) {
    // The app's own identifier maps to the standard database, and a suite name that is not a plain
    // name falls back to it as well.
    if (platform::mainBundleIdentifier() == suiteName) {
        return UserDefaults::standard();
    }
    if (auto suite = UserDefaults::suite(suiteName)) {
        return *suite;
    }
    return UserDefaults::standard();
}

}  // namespace

std::string VeltoPreferencesStore::defaultSuiteName() {
    // Uses the development configuration, whose host identifier carries the .dev suffix.
    return VeltoPrivilegedService::development().hostBundleIdentifier;
}

VeltoPreferencesStore::VeltoPreferencesStore(const std::string& suiteName, std::string key)
    : defaults_(databaseForSuite(suiteName)), key_(std::move(key)) {}

VeltoPreferencesStore::VeltoPreferencesStore(UserDefaults defaults, std::string key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

VeltoPreferences VeltoPreferencesStore::load() const {
    const auto stored = defaults_.dataForKey(key_);
    if (!stored) {
        return VeltoPreferences::defaults();
    }
    VeltoPreferences preferences;
    try {
        preferences = json::decode<VeltoPreferences>(*stored);
    } catch (const JsonDecodingError&) {
        return VeltoPreferences::defaults();
    }
    preferences.normalize();
    const std::string bytes = json::encode(preferences);
    // Any difference in bytes triggers the write-back. A legacy record carrying selectedProfileID
    // is therefore replaced by the current form on its first load, because toJson never writes
    // that key.
    if (bytes != *stored) {
        try {
            defaults_.setData(key_, bytes);
        } catch (const std::exception&) {
            // The record in hand is still right; the write-back is tried again on the next load.
        }
    }
    return preferences;
}

void VeltoPreferencesStore::save(const VeltoPreferences& preferences) const {
    // Unlike load, failures to write here reach the caller, including UserDefaultsKeyError for a
    // key that is not a plain name.
    defaults_.setData(key_, json::encode(preferences));
}

}  // namespace velto
