#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VeltoSpikeCore/Json.hpp"

namespace velto {

// Who is responsible for the current sleep-disabled state.
enum class ClamshellSleepOwnership { none, velto, external };
constexpr std::array<std::pair<ClamshellSleepOwnership, std::string_view>, 3> rawValueTable(ClamshellSleepOwnership) {
    return {{{ClamshellSleepOwnership::none, "none"},
             {ClamshellSleepOwnership::velto, "velto"},
             {ClamshellSleepOwnership::external, "external"}}};
}

// One reading of the system-wide sleep-disabled setting.
struct ClamshellSleepSnapshot {
    bool isAvailable = false;
    bool isSleepDisabled = false;
    ClamshellSleepOwnership ownership = ClamshellSleepOwnership::none;
    std::string detail;

    static const ClamshellSleepSnapshot& unavailable();

    bool operator==(const ClamshellSleepSnapshot&) const = default;
    Json toJson() const;
    static ClamshellSleepSnapshot fromJson(const Json& json);
};

enum class ClamshellSleepTransitionState { activated, deactivated, externallyManaged, cancelled, failed };
constexpr std::array<std::pair<ClamshellSleepTransitionState, std::string_view>, 5> rawValueTable(
    ClamshellSleepTransitionState) {
    return {{{ClamshellSleepTransitionState::activated, "activated"},
             {ClamshellSleepTransitionState::deactivated, "deactivated"},
             {ClamshellSleepTransitionState::externallyManaged, "externallyManaged"},
             {ClamshellSleepTransitionState::cancelled, "cancelled"},
             {ClamshellSleepTransitionState::failed, "failed"}}};
}

// The result of every controller operation that changes (or declines to change) the setting.
struct ClamshellSleepTransition {
    ClamshellSleepTransitionState state = ClamshellSleepTransitionState::failed;
    ClamshellSleepSnapshot snapshot;
    std::optional<std::string> message;

    bool operator==(const ClamshellSleepTransition&) const = default;
};

// `pmset -g` ran but failed; the text is what it wrote to its error output.
class ClamshellSleepControllerError : public std::exception {
public:
    static ClamshellSleepControllerError commandFailed(std::string text) {
        return ClamshellSleepControllerError(std::move(text));
    }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override;
    bool operator==(const ClamshellSleepControllerError& other) const { return text_ == other.text_; }

private:
    explicit ClamshellSleepControllerError(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace ClamshellSleepOutputParser {
// Whether the complete output of `pmset -g` reports system sleep as disabled.
bool isSleepDisabled(std::string_view output);
}  // namespace ClamshellSleepOutputParser

}  // namespace velto
