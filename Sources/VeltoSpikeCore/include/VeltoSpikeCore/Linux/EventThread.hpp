#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "VeltoSpikeCore/ChangeSubscription.hpp"

namespace velto::platform {

// The thread of one change-source adapter. Its body waits in poll() on its own descriptors and on
// `wakeFd`, and returns once `stopping` is set (the wake descriptor then becomes readable). The body
// owns everything it uses, so that it may finish after the EventThread is gone: when stop() runs on
// the thread itself (a callback that cancels its own subscription), the thread is detached instead
// of joined and ends as soon as that callback returns.
class EventThread final : public ChangeSubscription {
  public:
    using Body = std::function<void(const std::atomic<bool>& stopping, int wakeFd)>;

    EventThread() = default;
    ~EventThread() override { stop(); }
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    // Starts the thread; false when the wake descriptor or the thread cannot be created.
    bool start(Body body);
    // Asks the body to return and waits for it (unless called on the thread itself). Idempotent.
    void stop();
    void cancel() override { stop(); }

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Waits on `fd` for `events` and on the wake descriptor; returns the revents of `fd`, or 0 when the
// wake descriptor fired or the wait was interrupted. A negative timeout waits without limit.
short waitForEvents(int fd, short events, int wakeFd, int timeoutMilliseconds = -1);

}  // namespace velto::platform
