/*
 * Defines the fixed snapshot for an unreadable state, the JSON form of snapshots, the fallback
 * text of pmset read errors, and the parser that finds SleepDisabled in pmset -g output.
 */
#include "VeltoSpikeCore/ClamshellSleepStatus.hpp"

#include "VeltoSpikeCore/Text.hpp"

namespace velto {

// A function-local static, built on first use; every caller gets a reference to the same value.
const ClamshellSleepSnapshot& ClamshellSleepSnapshot::unavailable() {
    static const ClamshellSleepSnapshot value{false, false, ClamshellSleepOwnership::none,
                                              "无法读取 macOS 的 SleepDisabled 状态。"};
    return value;
}

Json ClamshellSleepSnapshot::toJson() const {
    Json j = Json::object();
    j["isAvailable"] = isAvailable;
    j["isSleepDisabled"] = isSleepDisabled;
    j["ownership"] = json::from(ownership);
    j["detail"] = detail;
    return j;
}

ClamshellSleepSnapshot ClamshellSleepSnapshot::fromJson(const Json& j) {
    json::object(j, "ClamshellSleepSnapshot");
    return {json::required<bool>(j, "isAvailable"), json::required<bool>(j, "isSleepDisabled"),
            json::required<ClamshellSleepOwnership>(j, "ownership"), json::required<std::string>(j, "detail")};
}

const char* ClamshellSleepControllerError::what() const noexcept {
    // An error built with empty text still yields a fixed non-empty message.
    return text_.empty() ? "pmset 状态读取失败。" : text_.c_str();
}

// The first non-empty line whose first field equals SleepDisabled, ignoring case, decides the
// result. Example: "SleepDisabled 1" and "sleepdisabled YES" give true, "SleepDisabled 0" gives
// false, and output with no such line gives false.
bool ClamshellSleepOutputParser::isSleepDisabled(std::string_view output) {
    for (const auto& line : text::nonEmptyLines(output)) {
        const auto parts = text::fields(line);
        if (parts.size() < 2 || !text::equalsIgnoringCase(parts[0], "SleepDisabled")) {
            continue;
        }
        return parts[1] == "1" || text::equalsIgnoringCase(parts[1], "yes");
    }
    return false;
}

}  // namespace velto
