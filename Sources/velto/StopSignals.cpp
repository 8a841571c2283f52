/*
 * Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, which threads started later inherit,
 * and takes them synchronously with sigtimedwait, so a command polls for a stop request under a
 * time limit.
 */
#include "StopSignals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace velto::cli {
namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<int> waitForStopSignal(std::chrono::milliseconds limit) {
    const sigset_t set = stopSet();
    // A negative limit becomes 0, an immediate poll; 1500 ms gives 1 s and 500000000 ns.
    const auto count = limit.count() < 0 ? 0 : limit.count();
    timespec timeout{static_cast<time_t>(count / 1000), static_cast<long>((count % 1000) * 1'000'000)};
    while (true) {
        const int signal = ::sigtimedwait(&set, nullptr, &timeout);
        if (signal > 0) {
            return signal;
        }
        // After an interruption the wait starts again; a timeout or any other error returns
        // nullopt.
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

}  // namespace velto::cli
