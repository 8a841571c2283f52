/*
 * Runs a body on its own thread with a shared stop flag and an eventfd that the body can poll.
 * stop sets the flag and writes to the eventfd to wake a body blocked in waitForEvents, then
 * joins, or detaches when called from that thread itself. The thread and the owner both hold the
 * Shared block, so the eventfd is closed only after both have released it.
 */
#include "VeltoSpikeCore/Linux/EventThread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

namespace velto::platform {

struct EventThread::Shared {
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    ~Shared() {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }
};

bool EventThread::start(Body body) {
    // Any running body is stopped first, so one EventThread runs at most one body at a time.
    stop();
    auto shared = std::make_shared<Shared>();
    shared->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->wakeFd < 0) {
        return false;
    }
    try {
        thread_ = std::thread([shared, body = std::move(body)]() { body(shared->stopping, shared->wakeFd); });
    } catch (const std::system_error&) {
        return false;
    }
    shared_ = std::move(shared);
    return true;
}

void EventThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    shared_->stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(shared_->wakeFd, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
    shared_.reset();
}

// Returns fd's revents, or 0 on timeout, poll error or a wake-up, so a body should take 0 as its
// cue to recheck the stop flag.
short waitForEvents(int fd, short events, int wakeFd, int timeoutMilliseconds) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int count = ::poll(fds, 2, timeoutMilliseconds);
    if (count <= 0 || (fds[1].revents & POLLIN) != 0) {
        return 0;
    }
    return fds[0].revents;
}

}  // namespace velto::platform
