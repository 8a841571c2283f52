#pragma once

#include <cstdint>
#include <string>

#include "VeltoSpikeCore/Json.hpp"

namespace velto {

// Everything one run of the display sleep command said.
struct DisplaySleepResult {
    std::string executable;
    std::int32_t terminationStatus = 0;  // exit status; 128 + signal number for a signalled tool
    std::string standardOutput;
    std::string standardError;

    bool operator==(const DisplaySleepResult&) const = default;
    Json toJson() const;
    static DisplaySleepResult fromJson(const Json& json);
};

// Puts the displays to sleep at once with the power-settings tool (`pmset displaysleepnow`), run
// with the caller's own rights.
namespace DisplaySleepProbe {

// The power-settings tool (build setting VELTO_PMSET_PATH).
std::string executable();
// A regular file at the path that the current user may execute.
bool isAvailable();
bool isAvailable(const std::string& executable);

// Runs `<executable> displaysleepnow` with standard input and the environment inherited, and returns
// its exit status and both outputs decoded as UTF-8 (invalid sequences become U+FFFD). A non-zero
// status is a result, not a failure. Both pipes are drained while the tool runs, so a tool that
// writes more than a pipe holds still finishes. Throws ProcessLaunchError when it cannot be started.
DisplaySleepResult sleepNow();
DisplaySleepResult sleepNow(const std::string& executable);

}  // namespace DisplaySleepProbe
}  // namespace velto
