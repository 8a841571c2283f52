// Decodes arbitrary bytes as a preferences document. Whatever decodes must come out normalised, and
// its encoding must be a fixed point: decoding it gives the same record and encoding that gives the
// same bytes (the store compares bytes to decide whether to write back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "VeltoSpikeCore/VeltoPreferences.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velto::VeltoPreferences;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    VeltoPreferences preferences;
    try {
        preferences = velto::json::decode<VeltoPreferences>(input);
    } catch (const velto::JsonDecodingError&) {
        return 0;
    }
    const auto& controls = preferences.activeControls;
    if (preferences.version != VeltoPreferences::schemaVersion ||
        controls.clamshellMaximumDurationMinutes < 15 || controls.clamshellMaximumDurationMinutes > 480 ||
        controls.clamshellBatteryFloorPercent < 10 || controls.clamshellBatteryFloorPercent > 50) {
        std::abort();
    }
    std::set<std::string> seen;
    for (const auto& application : preferences.watchedApplications) {
        if (application.id.empty() || !seen.insert(application.id).second) {
            std::abort();
        }
    }
    const std::string encoded = velto::json::encode(preferences);
    const auto again = velto::json::decode<VeltoPreferences>(encoded);
    if (!(again == preferences) || velto::json::encode(again) != encoded) {
        std::abort();
    }
    return 0;
}
