#pragma once

#include <chrono>
#include <optional>

namespace velto::cli {

// SIGINT, SIGTERM and SIGHUP are blocked in every thread of the process (call this before any
// thread starts) and taken synchronously by the command that is running, which then stops as the
// user asked. Children start with an empty signal mask (ProcessLauncher).
void blockStopSignals();

// Waits up to `limit` for a stop signal; returns its number, or nullopt when none arrived.
std::optional<int> waitForStopSignal(std::chrono::milliseconds limit);

}  // namespace velto::cli
