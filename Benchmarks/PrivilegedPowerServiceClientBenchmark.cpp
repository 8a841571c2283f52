// Round trips of the helper client over its socket, against a minimal server in this process that
// answers every request at once: one caller, and several callers sharing the cached connection.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "VeltoSpikeCore/PrivilegedPowerServiceClient.hpp"
#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"

namespace {

using namespace velto;

// Answers status 0 (or alive) to every request on every connection.
class AnsweringServer {
  public:
    AnsweringServer() {
        // mkdtemp rewrites the XXXXXX in this array in place; directory_ keeps the result, and the
        // socket lives inside it so the destructor can remove both.
        char pattern[] = "/tmp/velto-bench-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        path_ = directory_ + "/helper.sock";
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zero-initialised, so the byte after the copied path already terminates
        // it.
        path_.copy(address.sun_path, path_.size());
        ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listenFd_, 16);
        // The accept thread starts only after listen, so accept4 always has a listening socket to
        // wait on.
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    ~AnsweringServer() {
        // The order matters. Setting stopping_ and shutting the listening socket makes the blocked
        // accept4 fail, so the loop ends. Joining that thread freezes connections_ and threads_,
        // which only it grows. Shutting each connection makes its recv return 0, so serve returns.
        // The descriptors are closed only after those joins, so no serve thread reads a closed or
        // reused number.
        stopping_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptThread_.join();
        for (const int fd : connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : threads_) {
            thread.join();
        }
        for (const int fd : connections_) {
            ::close(fd);
        }
        ::close(listenFd_);
        ::unlink(path_.c_str());
        ::rmdir(directory_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Failed accepts, including the ones after shutdown, just go back to the loop
                // condition.
                continue;
            }
            connections_.push_back(fd);
            threads_.emplace_back([fd] { serve(fd); });
        }
    }
    // One recv may hold part of a frame or several frames. The decoder keeps any remainder, and
    // every complete request in the batch is answered in order in one send. A ping gets alive; any
    // other selector gets status 0.
    static void serve(int fd) {
        wire::FrameDecoder decoder;
        char buffer[16384];
        while (true) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // Zero means the peer closed the socket or the destructor shut it.
                return;
            }
            decoder.append(std::string_view(buffer, static_cast<size_t>(n)));
            std::string out;
            while (auto message = decoder.next()) {
                const auto request = wire::Request::fromJson(*message);
                wire::Reply reply;
                reply.id = request.id;
                if (request.selector() == wire::Selector::ping) {
                    reply.alive = true;
                } else {
                    reply.status = 0;
                }
                out += wire::encodeFrame(reply.toJson());
            }
            if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                return;
            }
        }
    }

    std::string directory_;
    std::string path_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

// Created on first use, by whichever benchmark thread calls first, and kept until the program
// exits.
AnsweringServer& server() {
    static AnsweringServer instance;
    return instance;
}

PrivilegedPowerServiceClient& client() {
    // The resolver ignores its argument, so every call reaches the in-process server's socket
    // whatever configuration it is given.
    static PrivilegedPowerServiceClient instance([](const auto&) { return server().path(); },
                                                 PrivilegedPowerServiceClient::defaultRequestTimeLimit);
    return instance;
}

void BM_SetLowPowerModeRoundTrip(benchmark::State& state) {
    auto& c = client();
    const auto& configuration = VeltoPrivilegedService::production();
    for (auto _ : state) {
        auto result = c.setLowPowerMode(true, configuration, LowPowerModePowerSource::battery);
        if (!result.isSucceeded()) {
            state.SkipWithError(result.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
// Registered twice, with one thread and with four; the four threads share the static client.
BENCHMARK(BM_SetLowPowerModeRoundTrip)->Threads(1)->Threads(4)->UseRealTime();

void BM_ActivationRoundTrip(benchmark::State& state) {
    auto& c = client();
    const auto& configuration = VeltoPrivilegedService::production();
    // The deadline is taken once, before the loop, so every request carries the same instant.
    const Date deadline = ReferenceClock::now();
    for (auto _ : state) {
        auto result = c.activateClamshellProtection(
            configuration, 501, "/home/user/.local/share/Velto/clamshell-session.json", deadline, 20);
        // The result is not checked, because the server answers status 0 to any request that is
        // not a ping.
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ActivationRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
