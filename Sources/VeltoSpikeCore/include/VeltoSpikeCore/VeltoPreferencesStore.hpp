#pragma once

#include <string>

#include "VeltoSpikeCore/UserDefaults.hpp"
#include "VeltoSpikeCore/VeltoPreferences.hpp"

namespace velto {

// Keeps one preferences record as a JSON document under one key of the user-defaults database.
class VeltoPreferencesStore {
public:
    // The development host bundle identifier.
    static std::string defaultSuiteName();
    static constexpr const char* defaultKey = "preferences.v1";

    // The running application's own database when its identifier equals the suite name, otherwise
    // the suite's database (the application's own when the suite cannot be opened).
    VeltoPreferencesStore(const std::string& suiteName = defaultSuiteName(), std::string key = defaultKey);
    VeltoPreferencesStore(UserDefaults defaults, std::string key);

    // Never fails: a missing or undecodable document gives the defaults and is left as it is; a
    // document that decodes to a different form is written back in the current form.
    VeltoPreferences load() const;
    // Writes the record unchanged. Throws UserDefaultsKeyError or fs::FileError when it cannot.
    void save(const VeltoPreferences& preferences) const;

    const UserDefaults& defaults() const { return defaults_; }
    const std::string& key() const { return key_; }

private:
    UserDefaults defaults_;
    std::string key_;
};

}  // namespace velto
