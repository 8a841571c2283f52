/*
 * Runs the helper's Unix-socket server and the main-thread task queue in one poll loop. run asks
 * MainQueue::runDueTasks how long it may wait, then polls the listening socket and the queue's
 * eventfd together, and a readable socket makes accept take every pending connection. Each
 * accepted peer is counted against its user's quota, pinned to a pidfd so a reused pid cannot
 * stand in for it, and handed to a detached thread. That thread runs the delegate's admission,
 * serves framed requests one after another, then closes the connection and gives back the quota
 * slot.
 */
#include "HelperListener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"
#include "VeltoSpikeCore/Text.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno at the throw, so it must be called straight after the failing system call, before
// anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Clock ticks since boot, the unit of a process's start time in /proc/<pid>/stat.
unsigned long long bootTicksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ticksPerSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    // Example: at 100 ticks per second and 12.5 s since boot, this gives 12*100 +
    // 500000000*100/1000000000 = 1250 ticks. Multiplying the nanoseconds before dividing keeps the
    // fraction of a second.
    return static_cast<unsigned long long>(now.tv_sec) * ticksPerSecond +
           static_cast<unsigned long long>(now.tv_nsec) * ticksPerSecond / 1'000'000'000ULL;
}

// The start time of a process in clock ticks since boot; absent when it cannot be read.
std::optional<unsigned long long> processStartTicks(pid_t pid) {
    const auto stat = fs::readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return std::nullopt;
    }
    // The command name may hold spaces or parentheses of its own, so parsing starts after the last
    // ')' and not the first.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // The fields after ')' begin at field 3 (state), so index 19 is field 22, the start time. A
    // line with fewer than 20 such fields is too short.
    const auto fields = text::fields(std::string_view(*stat).substr(close + 1));
    // After the command name: state is field 3, start time field 22.
    if (fields.size() < 20) {
        return std::nullopt;
    }
    // A field that is not a number, or that overflows unsigned long long, makes stoull throw,
    // which is reported as an unknown start time.
    try {
        return std::stoull(fields[19]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A pidfd for the process at the other end of the socket, or -1. SO_PEERPIDFD names the very
// process that connected; without it, pidfd_open by pid is accepted only for a process that was
// already running when the connection was accepted (a recycled pid names a newer process).
int pinPeer(int fd, const ucred& credentials, unsigned long long acceptedAtTicks) {
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    // With SO_PEERPIDFD the kernel returns a pidfd for the connecting process itself, so no
    // start-time check is needed.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
        return pidfd;
    }
    // Only a kernel without SO_PEERPIDFD falls back; any other failure (the peer is gone) refuses.
    if (errno != ENOPROTOOPT && errno != EINVAL) {
        return -1;
    }
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0));
    if (pidfd < 0) {
        return -1;
    }
    // A process that started after the accept cannot be the one that connected, because its pid
    // was reused. Example: with the accept at tick 5000, a start at 5003 is refused and a start at
    // 4200 is kept.
    const auto started = processStartTicks(credentials.pid);
    if (!started || *started > acceptedAtTicks) {
        ::close(pidfd);
        return -1;
    }
    return pidfd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and the socket's send timeout makes a peer that stops reading
// end the loop with false.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;  // the peer went away, or did not read its replies in time
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A reply always fits a frame: an overlong message is cut (at a character boundary).
std::string replyFrame(wire::Reply reply) {
    try {
        return wire::encodeFrame(reply.toJson());
    } catch (const wire::WireProtocolError&) {
        // On this path only the message is shortened, to its first 8192 bytes. It then goes
        // through decodeUtf8Lossy so that a character split by the cut does not remain as raw
        // bytes, and the reply is encoded again.
        reply.message = text::decodeUtf8Lossy(reply.message.value_or("").substr(0, 8192));
        return wire::encodeFrame(reply.toJson());
    }
}

// Owns the accepted socket and the peer's pidfd and closes both when destroyed, which is why
// copying is deleted. serve does nothing until both resume and setExportedObject have been called.
class SocketConnection final : public HelperConnection {
  public:
    SocketConnection(int fd, int pidfd, const ucred& credentials)
        : fd_(fd), pidfd_(pidfd), credentials_(credentials) {}
    ~SocketConnection() override {
        ::close(fd_);
        ::close(pidfd_);
    }
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    pid_t processIdentifier() const override { return credentials_.pid; }
    uid_t effectiveUserIdentifier() const override { return credentials_.uid; }
    // Signal 0 delivers nothing. The call succeeds only while the pinned process still exists, so
    // a process that later takes the same pid cannot pass.
    bool isPeerAlive() const override { return ::syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) == 0; }
    void setExportedObject(std::shared_ptr<const VeltoPrivilegedPowerService> service) override {
        service_ = std::move(service);
    }
    void setInvalidationHandler(std::function<void()> handler) override {
        invalidationHandler_ = std::move(handler);
    }
    void resume() override { resumed_ = true; }

    // Serves requests one at a time until the peer closes, breaks the protocol or stalls.
    void serve() {
        if (!resumed_ || !service_) {
            return;
        }
        // The 5000 ms deadline becomes a 5 s SO_SNDTIMEO, so a send blocked on a peer that does
        // not read fails and sendAll ends the connection.
        const timeval sendTimeout{HelperListener::replyWriteDeadline.count() / 1000, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        wire::FrameDecoder decoder;
        Clock::time_point frameStarted{};
        std::string buffer(64 * 1024, '\0');
        while (true) {
            // With no partial frame, poll waits without limit for the next request. Once part of a
            // frame has arrived, only the time left of partialFrameDeadline is allowed: a frame
            // begun 1200 ms ago leaves 1800 ms.
            int timeout = -1;
            if (decoder.hasPartialFrame()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    frameStarted + HelperListener::partialFrameDeadline - Clock::now());
                if (left.count() <= 0) {
                    return;  // half a frame, and no more of it in time
                }
                timeout = static_cast<int>(left.count());
            }
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, timeout);
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the deadline passed with nothing to read, and a negative result is a poll
            // error. Either ends the connection.
            if (polled <= 0) {
                return;
            }
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero bytes is an orderly close by the peer.
            if (n <= 0) {
                return;
            }
            // The deadline runs from the first byte of a frame and not from each read, so bytes
            // sent in a trickle cannot keep a frame open.
            if (!decoder.hasPartialFrame()) {
                frameStarted = Clock::now();
            }
            decoder.append(std::string_view(buffer.data(), static_cast<size_t>(n)));
            try {
                while (const auto message = decoder.next()) {
                    const auto request = wire::Request::fromJson(*message);
                    if (!sendAll(fd_, replyFrame(service_->handle(request)))) {
                        return;
                    }
                    // Bytes of a following frame that arrived in the same read get a fresh
                    // deadline from now, so time spent handling and replying is not charged to
                    // them.
                    frameStarted = Clock::now();
                }
            } catch (const std::exception&) {
                return;  // malformed, oversized or mistyped: this connection ends, no other
            }
        }
    }

    // Shuts down both directions of the socket and then notifies the delegate. The descriptors
    // stay open until the object is destroyed.
    void invalidate() {
        ::shutdown(fd_, SHUT_RDWR);
        if (invalidationHandler_) {
            invalidationHandler_();
        }
    }

  private:
    int fd_;
    int pidfd_;
    ucred credentials_;
    std::shared_ptr<const VeltoPrivilegedPowerService> service_;
    std::function<void()> invalidationHandler_;
    bool resumed_ = false;
};

}  // namespace

// Non-blocking, so runDueTasks can read it even when nothing was written. Close-on-exec, so
// launched processes do not inherit it.
MainQueue::MainQueue() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) {
        fail("eventfd");
    }
}

MainQueue::~MainQueue() {
    ::close(wakeFd_);
}

void MainQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        const std::lock_guard guard(lock_);
        tasks_.push_back({Clock::now() + delay, std::move(task)});
    }
    const std::uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable, which wakes the run loop's poll so it can
    // recompute its timeout for the new task.
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

int MainQueue::runDueTasks() {
    std::uint64_t drained = 0;
    // Reading resets the counter so the descriptor stops reporting readable. When nothing was
    // written, the non-blocking read simply fails.
    [[maybe_unused]] const auto read = ::read(wakeFd_, &drained, sizeof drained);
    while (true) {
        std::function<void()> due;
        {
            const std::lock_guard guard(lock_);
            const auto now = Clock::now();
            // Each pass picks the earliest due task, and among equal due times min_element returns
            // the one added first.
            const auto it = std::min_element(tasks_.begin(), tasks_.end(),
                                             [](const Task& a, const Task& b) { return a.due < b.due; });
            if (it == tasks_.end()) {
                return -1;
            }
            if (it->due > now) {
                // Rounding up keeps poll from waking just before the due time and spinning: 2.3 ms
                // left gives 3.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(it->due - now);
                return static_cast<int>(wait.count());
            }
            // The task is moved out and the lock is released before it runs, so a task may itself
            // call asyncAfter without deadlocking.
            due = std::move(it->work);
            tasks_.erase(it);
        }
        due();
    }
}

HelperListener::HelperListener(const VeltoPrivilegedServiceConfiguration& configuration,
                               std::shared_ptr<VeltoPrivilegedListenerDelegate> delegate,
                               MainQueue& mainQueue)
    : socketPath_(wire::socketPath(configuration)), delegate_(std::move(delegate)), mainQueue_(mainQueue) {}

HelperListener::~HelperListener() {
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

void HelperListener::resume() {
    // The passed descriptor is used only if it is a listening Unix stream socket. It is made
    // non-blocking because accept relies on EAGAIN to stop.
    if (::sd_listen_fds(1) >= 1 && ::sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) > 0) {
        listenFd_ = SD_LISTEN_FDS_START;
        ::fcntl(listenFd_, F_SETFD, FD_CLOEXEC);
        ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL, so a path as long as sun_path is
    // already too long.
    if (socketPath_.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail("socket path " + socketPath_);
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    const auto slash = socketPath_.find_last_of('/');
    // A path with no slash, or with only a leading one, has no parent directory to create.
    if (slash != std::string::npos && slash > 0) {
        fs::createDirectories(socketPath_.substr(0, slash));
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        fail("socket");
    }
    ::unlink(socketPath_.c_str());  // a socket left by an earlier run
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind " + socketPath_);
    }
    ownsSocketPath_ = true;
    // Every user may connect; admission decides who is served.
    if (::chmod(socketPath_.c_str(), 0666) != 0) {
        fail("chmod " + socketPath_);
    }
    if (::listen(listenFd_, SOMAXCONN) != 0) {
        fail("listen");
    }
}

void HelperListener::run() {
    while (true) {
        const int timeout = mainQueue_.runDueTasks();
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {mainQueue_.wakeDescriptor(), POLLIN, 0}};
        // A readable wake descriptor needs no handling here, because the next runDueTasks drains
        // it. EINTR just goes round the loop again.
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            accept();
        }
    }
}

void HelperListener::accept() {
    while (true) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: the pending connection stays queued; give the open
                // ones a moment to end instead of spinning on it.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;  // EAGAIN: every pending connection has been taken
        }
        // The time is taken right after the accept, so pinPeer can reject a process that started
        // only afterwards under the same pid.
        const auto acceptedAt = bootTicksNow();
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // A peer whose credentials cannot be read, or that reports no pid, is refused.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
            ::close(fd);
            continue;
        }
        {
            // The slot is taken before pinning and given back on every path that gives up.
            // Example: a user with 256 open connections has the 257th closed at once.
            const std::lock_guard guard(usersLock_);
            int& count = connectionsPerUser_[credentials.uid];
            if (count >= maximumConnectionsPerUser) {
                ::close(fd);
                continue;
            }
            ++count;
        }
        const int pidfd = pinPeer(fd, credentials, acceptedAt);
        if (pidfd < 0) {
            ::close(fd);
            releaseUser(credentials.uid);
            continue;
        }
        auto connection = std::make_unique<SocketConnection>(fd, pidfd, credentials);
        try {
            // The thread owns the connection. Resetting it before releaseUser closes the socket
            // and pidfd before the slot is freed.
            std::thread([this, connection = std::move(connection), uid = credentials.uid]() mutable {
                if (delegate_->shouldAcceptNewConnection(*connection)) {
                    connection->serve();
                    connection->invalidate();
                }
                connection.reset();
                releaseUser(uid);
            }).detach();
        } catch (const std::system_error&) {
            releaseUser(credentials.uid);  // no thread for it: the connection is closed
        }
    }
}

// An entry that drops to zero is erased, so the map holds only users who still have connections.
void HelperListener::releaseUser(uid_t uid) {
    const std::lock_guard guard(usersLock_);
    const auto it = connectionsPerUser_.find(uid);
    if (it != connectionsPerUser_.end() && --it->second <= 0) {
        connectionsPerUser_.erase(it);
    }
}

}  // namespace velto
