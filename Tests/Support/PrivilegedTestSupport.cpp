/*
 * Runs a fake of the privileged helper's Unix socket for tests. The constructor binds and listens,
 * then starts an accept thread that gives each client a shared Connection and its own serving
 * thread. Each serving thread decodes request frames, records each request under lock_ and passes
 * it with the Connection to the handler, which may reply from any thread. Destruction wakes the
 * accept loop through a pipe, shuts every connection down and then joins every thread, in that
 * order.
 */
#include "Support/PrivilegedTestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "VeltoSpikeCore/FileSystem.hpp"

namespace velto::testing {

std::string writeExecutable(const std::string& path, std::string_view script) {
    fs::writeAtomically(path, script, 0755);
    ::chmod(path.c_str(), 0755);
    return path;
}

FakeHelperServer::Connection::~Connection() {
    ::close(fd_);
}

void FakeHelperServer::Connection::reply(const wire::Reply& reply) {
    sendBytes(wire::encodeFrame(reply.toJson()));
}

void FakeHelperServer::Connection::sendBytes(std::string_view frame) {
    // Serialises writers, so replies sent from different threads never interleave their bytes in
    // the stream.
    const std::lock_guard guard(writeLock_);
    size_t offset = 0;
    while (offset < frame.size()) {
        // send may write only part of the frame, so the loop resumes at offset. MSG_NOSIGNAL turns
        // a write to a departed peer into an error instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd_, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Any other failure, or no progress, drops the rest of the frame without telling the
        // caller.
        if (n <= 0) {
            return;
        }
        offset += static_cast<size_t>(n);
    }
}

// This uses shutdown rather than close. The descriptor number stays valid while a handler still
// holds the Connection, and recv in serve returns 0, so that thread ends.
void FakeHelperServer::Connection::close() {
    ::shutdown(fd_, SHUT_RDWR);
}

FakeHelperServer::FakeHelperServer(std::string socketPath, Handler handler)
    : socketPath_(std::move(socketPath)), handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path as long as the array is refused; the
    // zeroed address supplies that NUL after the copy.
    if (listenFd_ < 0 || socketPath_.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("cannot create the test socket");
    }
    socketPath_.copy(address.sun_path, socketPath_.size());
    ::unlink(socketPath_.c_str());
    // Any file left at the path is unlinked just above, because bind fails on an existing path.
    // The pipe made here is the wake channel that acceptLoop polls.
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot listen on " + socketPath_);
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeHelperServer::~FakeHelperServer() {
    // One byte on the wake pipe makes poll in acceptLoop report the read end, and the loop
    // returns.
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wakeFds_[1], &byte, 1);
    acceptThread_.join();
    // Once the accept thread has joined, no new connection or thread can appear, so shutting the
    // known ones down ends every serving thread's recv.
    closeConnections();
    std::vector<std::thread> threads;
    {
        const std::lock_guard guard(lock_);
        // The threads are joined outside lock_, since serve takes lock_ to record requests and
        // would block forever against a joiner holding it.
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    ::unlink(socketPath_.c_str());
}

std::vector<wire::Request> FakeHelperServer::requests() const {
    const std::lock_guard guard(lock_);
    return requests_;
}

void FakeHelperServer::closeConnections() {
    // Connections are gathered under lock_ and shut down after it is released. Expired weak
    // pointers belong to connections already destroyed and are skipped.
    std::vector<std::shared_ptr<Connection>> open;
    {
        const std::lock_guard guard(lock_);
        for (const auto& weak : connections_) {
            if (auto connection = weak.lock()) {
                open.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : open) {
        connection->close();
    }
}

void FakeHelperServer::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        // The wake pipe is checked before accepting, so no client is taken once destruction has
        // begun.
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        auto connection = std::make_shared<Connection>(fd);
        ++accepted_;
        const std::lock_guard guard(lock_);
        connections_.push_back(connection);
        // The thread's copy of the shared_ptr keeps the Connection alive while serve runs, whereas
        // connections_ holds only weak references.
        threads_.emplace_back([this, connection] { serve(connection); });
    }
}

void FakeHelperServer::serve(std::shared_ptr<Connection> connection) {
    wire::FrameDecoder decoder;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(connection->fd(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // The decoder keeps partial frames across reads. One read may carry several frames, so
        // every complete one is drained below.
        decoder.append(std::string_view(buffer, static_cast<size_t>(n)));
        try {
            while (auto message = decoder.next()) {
                const auto request = wire::Request::fromJson(*message);
                {
                    const std::lock_guard guard(lock_);
                    // The request is recorded before the handler runs, so requests() shows it even
                    // if the handler closes the connection.
                    requests_.push_back(request);
                }
                handler_(request, connection);
            }
        } catch (const wire::WireProtocolError&) {
            break;
        }
    }
    connection->close();
    // Counted after the shutdown, so client closes, server closes and protocol errors all count as
    // ended.
    ++ended_;
}

wire::Reply statusReply(const wire::Request& request, std::int32_t status,
                        std::optional<std::string> message) {
    wire::Reply reply;
    // The reply echoes the request's id so the client can pair them; fields not set here keep
    // their defaults.
    reply.id = request.id;
    reply.status = status;
    reply.message = std::move(message);
    return reply;
}

wire::Reply pingReply(const wire::Request& request, bool alive) {
    wire::Reply reply;
    reply.id = request.id;
    reply.alive = alive;
    return reply;
}

}  // namespace velto::testing
