/*
 * Converts a low-power-mode snapshot to and from JSON, and parses two tool outputs: a settings
 * listing, scanned line by line for the lowpowermode flag, and a battery report, searched for the
 * name of the power source. Neither parser keeps state. Both JSON directions use the same four
 * keys.
 */
#include "VeltoSpikeCore/LowPowerModeStatus.hpp"

#include "VeltoSpikeCore/Text.hpp"

namespace velto {

Json LowPowerModeSnapshot::toJson() const {
    Json j = Json::object();
    j["isAvailable"] = isAvailable;
    j["isEnabled"] = isEnabled;
    j["powerSource"] = json::from(powerSource);
    j["detail"] = detail;
    return j;
}

LowPowerModeSnapshot LowPowerModeSnapshot::fromJson(const Json& j) {
    // The braced values follow the order isAvailable, isEnabled, powerSource, detail, which is the
    // same order toJson writes them in.
    json::object(j, "LowPowerModeSnapshot");
    return {json::required<bool>(j, "isAvailable"), json::required<bool>(j, "isEnabled"),
            json::required<LowPowerModePowerSource>(j, "powerSource"), json::required<std::string>(j, "detail")};
}

const char* LowPowerModeControllerError::what() const noexcept {
    // An empty message falls back to the fixed text, so what() never returns an empty string.
    return text_.empty() ? "pmset 状态读取失败。" : text_.c_str();
}

std::optional<bool> LowPowerModeOutputParser::isEnabled(std::string_view settingsListing) {
    for (const auto& line : text::nonEmptyLines(settingsListing)) {
        const auto parts = text::fields(line);
        // The first line whose first field matches wins. The key is compared without regard to
        // case, but the value must be exactly "1": "lowpowermode 1" is true, while "0", "2" or
        // "true" read as false. With no such line the result is nullopt, which keeps "not listed"
        // apart from "off".
        if (parts.size() >= 2 && text::equalsIgnoringCase(parts[0], "lowpowermode")) {
            return parts[1] == "1";
        }
    }
    return std::nullopt;
}

LowPowerModePowerSource LowPowerModeOutputParser::powerSource(std::string_view batteryReport) {
    // Both sides are case-folded, so the search ignores case. The order of checks decides ties: a
    // report that names both battery and AC power counts as battery.
    const std::string folded = text::caseFolded(batteryReport);
    if (folded.find(text::caseFolded("Battery Power")) != std::string::npos) {
        return LowPowerModePowerSource::battery;
    }
    if (folded.find(text::caseFolded("AC Power")) != std::string::npos) {
        return LowPowerModePowerSource::acPower;
    }
    if (folded.find(text::caseFolded("UPS Power")) != std::string::npos) {
        return LowPowerModePowerSource::ups;
    }
    return LowPowerModePowerSource::unknown;
}

}  // namespace velto
