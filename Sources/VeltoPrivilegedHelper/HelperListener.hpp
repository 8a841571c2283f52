#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VeltoPrivilegedListenerDelegate.hpp"

namespace velto {

// The main queue: tasks that run on the main thread, between the listener's accepts.
class MainQueue {
  public:
    MainQueue();
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Safe from any thread.
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> task);

    // Descriptor that becomes readable when a task has been added (for the run loop's poll).
    int wakeDescriptor() const { return wakeFd_; }
    // Milliseconds until the next task is due (-1: none); runs the due tasks first.
    int runDueTasks();

  private:
    struct Task {
        std::chrono::steady_clock::time_point due;
        std::function<void()> work;
    };
    std::mutex lock_;
    std::vector<Task> tasks_;
    int wakeFd_ = -1;
};

// The helper's listener: a Unix stream socket named after the Mach service name. It hands every
// new connection to the delegate's admission on a thread of its own, and serves each admitted
// connection's requests one at a time on that thread.
class HelperListener {
  public:
    // Limits that keep one client from starving the others.
    static constexpr int maximumConnectionsPerUser = 256;
    static constexpr std::chrono::milliseconds partialFrameDeadline{3000};
    static constexpr std::chrono::milliseconds replyWriteDeadline{5000};

    HelperListener(const VeltoPrivilegedServiceConfiguration& configuration,
                   std::shared_ptr<VeltoPrivilegedListenerDelegate> delegate, MainQueue& mainQueue);
    ~HelperListener();
    HelperListener(const HelperListener&) = delete;
    HelperListener& operator=(const HelperListener&) = delete;

    // Takes the listening socket that systemd passed (socket activation), or binds the socket path
    // itself (mode 0666). Throws std::system_error.
    void resume();

    // The main run loop: accepts connections and runs the main queue. Returns only on a fatal error.
    void run();

  private:
    void accept();
    void releaseUser(uid_t uid);

    std::string socketPath_;
    std::shared_ptr<VeltoPrivilegedListenerDelegate> delegate_;
    MainQueue& mainQueue_;
    int listenFd_ = -1;
    bool ownsSocketPath_ = false;
    std::mutex usersLock_;
    std::map<uid_t, int> connectionsPerUser_;
};

}  // namespace velto
