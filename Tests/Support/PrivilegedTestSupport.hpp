#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"

namespace velto::testing {

// Writes an executable shell script (mode 0755) and returns its path.
std::string writeExecutable(const std::string& path, std::string_view script);

// A stand-in for the privileged helper's socket: accepts connections on a Unix socket, decodes each
// request frame and hands it to the handler, which answers (at once or later, from any thread) or
// closes the connection.
class FakeHelperServer {
  public:
    class Connection {
      public:
        explicit Connection(int fd) : fd_(fd) {}
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        void reply(const wire::Reply& reply);
        // Writes bytes as they are, frame or not.
        void sendBytes(std::string_view bytes);
        void close();
        int fd() const { return fd_; }

      private:
        int fd_;
        std::mutex writeLock_;
    };
    using Handler = std::function<void(const wire::Request&, const std::shared_ptr<Connection>&)>;

    FakeHelperServer(std::string socketPath, Handler handler);
    ~FakeHelperServer();
    FakeHelperServer(const FakeHelperServer&) = delete;
    FakeHelperServer& operator=(const FakeHelperServer&) = delete;

    const std::string& socketPath() const { return socketPath_; }
    int acceptedConnections() const { return accepted_.load(); }
    // Connections whose client end has closed (or that were closed here).
    int endedConnections() const { return ended_.load(); }
    std::vector<wire::Request> requests() const;
    // Closes every open connection from the server's side.
    void closeConnections();

  private:
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);

    std::string socketPath_;
    Handler handler_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::atomic<int> ended_{0};
    mutable std::mutex lock_;
    std::vector<wire::Request> requests_;
    std::vector<std::weak_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

// A reply with a status and an optional message, or a ping reply.
wire::Reply statusReply(const wire::Request& request, std::int32_t status,
                        std::optional<std::string> message = std::nullopt);
wire::Reply pingReply(const wire::Request& request, bool alive);

}  // namespace velto::testing
