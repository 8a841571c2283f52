#pragma once

// Shared by the two controllers that read the power-settings tool and confirm their changes by
// reading the state back.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::readback {

inline constexpr double pollInterval = 0.1;

// Takes a reading, then every 0.1 seconds another, until `settled` holds for it or the time limit
// has passed; returns the last reading. The limit is measured on a steady clock, so that setting the
// wall clock back cannot stretch the wait.
template <typename Read, typename Settled, typename Sleeper>
auto pollUntilSettled(const Read& read, const Settled& settled, const Sleeper& sleeper,
                      double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::clamp(timeoutSeconds, 0.0, 3600.0)));
    auto current = read();
    while (!settled(current) && std::chrono::steady_clock::now() < deadline) {
        sleeper(pollInterval);
        current = read();
    }
    return current;
}

// Runs the tool as the user and returns its standard output decoded as UTF-8 (untrimmed). A non-zero
// exit throws `Error::commandFailed` with the error output decoded the same way; a launch failure
// throws ProcessLaunchError. Both pipes are drained at once, so a tool that fills its error pipe
// first cannot stall the read.
template <typename Error>
std::string runTool(const std::string& path, const std::vector<std::string>& arguments) {
    ProcessLaunchRequest request;
    request.executable = path;
    request.arguments = arguments;
    request.standardInput = StreamDisposition::inherit;
    const ProcessOutcome outcome = ProcessLauncher::run(request);
    if (outcome.exitStatus != 0) {
        throw Error::commandFailed(text::decodeUtf8Lossy(outcome.standardError));
    }
    return text::decodeUtf8Lossy(outcome.standardOutput);
}

}  // namespace velto::readback
