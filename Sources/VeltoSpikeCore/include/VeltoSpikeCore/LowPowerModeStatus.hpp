/*
 * Plain records for Low Power Mode: the power source in use, the state read for it, and the
 * outcome of a request to change it. Each enum has a rawValueTable that pairs every case with its
 * text. LowPowerModeOutputParser turns the settings listing and the battery report into the
 * enabled flag and the source. A failed run of the power-settings tool is reported as
 * LowPowerModeControllerError.
 */
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VeltoSpikeCore/Json.hpp"

namespace velto {

enum class LowPowerModePowerSource { acPower, battery, ups, unknown };
// The array size is fixed at 4, so adding a case to the enum means growing both the size and the
// list.
constexpr std::array<std::pair<LowPowerModePowerSource, std::string_view>, 4> rawValueTable(LowPowerModePowerSource) {
    return {{{LowPowerModePowerSource::acPower, "acPower"},
             {LowPowerModePowerSource::battery, "battery"},
             {LowPowerModePowerSource::ups, "ups"},
             {LowPowerModePowerSource::unknown, "unknown"}}};
}

struct LowPowerModeSnapshot {
    bool isAvailable = false;
    bool isEnabled = false;
    LowPowerModePowerSource powerSource = LowPowerModePowerSource::unknown;
    std::string detail;

    bool operator==(const LowPowerModeSnapshot&) const = default;
    Json toJson() const;
    static LowPowerModeSnapshot fromJson(const Json& json);
};

enum class LowPowerModeTransitionState { updated, unchanged, cancelled, failed };
constexpr std::array<std::pair<LowPowerModeTransitionState, std::string_view>, 4> rawValueTable(
    LowPowerModeTransitionState) {
    return {{{LowPowerModeTransitionState::updated, "updated"},
             {LowPowerModeTransitionState::unchanged, "unchanged"},
             {LowPowerModeTransitionState::cancelled, "cancelled"},
             {LowPowerModeTransitionState::failed, "failed"}}};
}

struct LowPowerModeTransition {
    // The state defaults to failed, so a transition built with no state set reports a failure, not
    // an update.
    LowPowerModeTransitionState state = LowPowerModeTransitionState::failed;
    LowPowerModeSnapshot snapshot;
    std::optional<std::string> message;

    bool operator==(const LowPowerModeTransition&) const = default;
};

// The power-settings tool ran but failed; the text is its error output.
class LowPowerModeControllerError : public std::exception {
public:
    // The constructor is private, so outside the class this factory is the only way to build the
    // error.
    static LowPowerModeControllerError commandFailed(std::string text) {
        return LowPowerModeControllerError(std::move(text));
    }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override;
    // Two errors are equal when their texts are equal; nothing else is compared.
    bool operator==(const LowPowerModeControllerError& other) const { return text_ == other.text_; }

private:
    explicit LowPowerModeControllerError(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace LowPowerModeOutputParser {
// The lowpowermode line of the settings listing (`pmset -g`); absent when there is none.
std::optional<bool> isEnabled(std::string_view settingsListing);
// The power source named by the battery report (`pmset -g batt`).
LowPowerModePowerSource powerSource(std::string_view batteryReport);
}  // namespace LowPowerModeOutputParser

}  // namespace velto
