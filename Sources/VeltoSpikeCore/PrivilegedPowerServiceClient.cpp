#include "VeltoSpikeCore/PrivilegedPowerServiceClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"

namespace velto {
namespace {

constexpr const char* connectFailedPrefix = "无法连接系统辅助程序：";
constexpr const char* notAvailableText = "系统辅助程序尚未可用。";
constexpr const char* timedOutText = "系统辅助程序响应超时。";
constexpr const char* noResultText = "系统辅助程序没有返回结果。";
constexpr const char* pingRefusedText = "系统辅助程序拒绝响应。";

std::string executionFailedText(std::int32_t status) {
    return "系统辅助程序执行失败（" + std::to_string(status) + "）。";
}

using SteadyClock = std::chrono::steady_clock;
using MapReply = std::function<std::optional<PrivilegedCommandResult>(const wire::Reply&)>;

std::string describe(int errorNumber) {
    return std::system_category().message(errorNumber);
}

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int millisecondsUntil(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// The outcome of one request, shared by the waiting caller and the connection's reader.
struct ReplyBox {
    std::mutex lock;
    std::condition_variable signal;
    bool signalled = false;
    std::optional<PrivilegedCommandResult> result;

    // Stores an outcome (replacing any earlier one) and wakes the caller. Without an outcome the caller
    // wakes to an empty box.
    void store(std::optional<PrivilegedCommandResult> value) {
        {
            const std::lock_guard guard(lock);
            if (value) {
                result = std::move(value);
            }
            signalled = true;
        }
        signal.notify_all();
    }

    // False when the deadline passed first.
    bool waitUntil(SteadyClock::time_point deadline) {
        std::unique_lock guard(lock);
        return signal.wait_until(guard, deadline, [&] { return signalled; });
    }

    PrivilegedCommandResult outcome() {
        const std::lock_guard guard(lock);
        return result.value_or(PrivilegedCommandResult::failed(noResultText));
    }
};

struct PendingRequest {
    std::shared_ptr<ReplyBox> box;
    MapReply mapReply;
};

class ConnectFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class ConnectTimedOut : public std::exception {};

}  // namespace

// One connection to the helper's socket, with a reader thread that hands each reply to the request
// that carries its id. When the connection ends (closed by the helper, a broken or malformed stream,
// or closed here), every request still waiting on it fails with the reason.
class HelperConnection {
  public:
    explicit HelperConnection(int fd) : fd_(fd) {}
    ~HelperConnection() { ::close(fd_); }
    HelperConnection(const HelperConnection&) = delete;
    HelperConnection& operator=(const HelperConnection&) = delete;

    static std::shared_ptr<HelperConnection> open(const std::string& path, SteadyClock::time_point deadline);

    // The reader holds the connection until the stream ends, then tells the client (if it still exists)
    // to drop it from its cache.
    void startReading(const std::shared_ptr<HelperConnection>& self,
                      std::weak_ptr<PrivilegedPowerServiceClient::State> client);

    // Registers the request and writes its frame. Every failure ends in the box.
    void send(std::uint64_t id, const std::string& frame, PendingRequest request,
              SteadyClock::time_point deadline);

    // The request is no longer waited for; a late reply is discarded.
    void forget(std::uint64_t id) {
        const std::lock_guard guard(lock_);
        pending_.erase(id);
    }

    // Ends the connection: the reader wakes, fails what is still pending with `reason` and exits.
    void close(const std::string& reason) {
        {
            const std::lock_guard guard(lock_);
            if (!closeReason_) {
                closeReason_ = reason;
            }
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

    // Fails every pending request and refuses new ones.
    void finish(const std::string& reason);

  private:
    void readLoop(const std::weak_ptr<PrivilegedPowerServiceClient::State>& client);
    void dispatch(const wire::Reply& reply);

    const int fd_;
    std::mutex writeLock_;  // one frame at a time on the stream
    std::mutex lock_;       // guards the fields below
    std::map<std::uint64_t, PendingRequest> pending_;
    bool finished_ = false;
    std::optional<std::string> closeReason_;
};

struct PrivilegedPowerServiceClient::State : std::enable_shared_from_this<State> {
    SocketPathResolver socketPath;
    Seconds requestTimeLimit;
    mutable std::mutex lock;                       // guards `connection`
    std::shared_ptr<HelperConnection> connection;  // the cached connection
    std::atomic<std::uint64_t> nextId{1};

    State(SocketPathResolver resolver, Seconds limit)
        : socketPath(std::move(resolver)), requestTimeLimit(limit) {}

    void dropIfCached(const HelperConnection* candidate) {
        std::shared_ptr<HelperConnection> dropped;
        const std::lock_guard guard(lock);
        if (connection.get() == candidate) {
            dropped = std::move(connection);
        }
    }

    std::shared_ptr<HelperConnection> cachedOrNewConnection(
        const VeltoPrivilegedServiceConfiguration& configuration, SteadyClock::time_point deadline);

    PrivilegedCommandResult request(const VeltoPrivilegedServiceConfiguration& configuration,
                                    wire::Arguments arguments, Seconds limit, MapReply mapReply);
};

std::shared_ptr<HelperConnection> HelperConnection::open(const std::string& path,
                                                         SteadyClock::time_point deadline) {
    const auto failure = [&](int errorNumber) {
        return ConnectFailure("cannot connect to " + path + ": " + describe(errorNumber));
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        throw failure(path.empty() ? ENOENT : ENAMETOOLONG);
    }
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw failure(errno);
    }
    auto connection = std::make_shared<HelperConnection>(fd);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN) {  // the listener's backlog is full: try again until the deadline
            if (SteadyClock::now() >= deadline) {
                throw ConnectTimedOut();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, millisecondsUntil(deadline)) <= 0) {
                throw ConnectTimedOut();
            }
            int socketError = 0;
            socklen_t size = sizeof socketError;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &size);
            if (socketError != 0) {
                throw failure(socketError);
            }
            break;
        }
        throw failure(error);
    }
    return connection;
}

void HelperConnection::startReading(const std::shared_ptr<HelperConnection>& self,
                                    std::weak_ptr<PrivilegedPowerServiceClient::State> client) {
    // Detached: the thread owns its connection and touches nothing else but the client's state,
    // which it reaches only through the weak pointer.
    std::thread([self, client = std::move(client)] { self->readLoop(client); }).detach();
}

void HelperConnection::readLoop(const std::weak_ptr<PrivilegedPowerServiceClient::State>& client) {
    wire::FrameDecoder decoder;
    std::string reason;
    char buffer[16384];
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            reason = "cannot read from the helper: " + describe(errno);
            break;
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0) {
            reason = "the helper closed the connection";
            break;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            reason = "cannot read from the helper: " + describe(errno);
            break;
        }
        decoder.append(std::string_view(buffer, static_cast<size_t>(n)));
        try {
            while (auto message = decoder.next()) {
                dispatch(wire::Reply::fromJson(*message));
            }
        } catch (const wire::WireProtocolError& error) {
            reason = std::string("the helper sent a malformed reply: ") + error.what();
            break;
        }
    }
    ::shutdown(fd_, SHUT_RDWR);
    // Out of the cache first, so that a request starting now connects anew instead of failing here.
    if (const auto state = client.lock()) {
        state->dropIfCached(this);
    }
    finish(reason);
}

void HelperConnection::dispatch(const wire::Reply& reply) {
    std::optional<PendingRequest> request;
    {
        const std::lock_guard guard(lock_);
        const auto it = pending_.find(reply.id);
        if (it == pending_.end()) {
            return;  // a reply to a request that is no longer waited for
        }
        request = std::move(it->second);
        pending_.erase(it);
    }
    request->box->store(request->mapReply(reply));
}

void HelperConnection::finish(const std::string& reason) {
    std::map<std::uint64_t, PendingRequest> failed;
    std::string text;
    {
        const std::lock_guard guard(lock_);
        finished_ = true;
        text = connectFailedPrefix + closeReason_.value_or(reason);
        failed.swap(pending_);
    }
    for (auto& [id, request] : failed) {
        request.box->store(PrivilegedCommandResult::failed(text));
    }
}

void HelperConnection::send(std::uint64_t id, const std::string& frame, PendingRequest request,
                            SteadyClock::time_point deadline) {
    const auto box = request.box;
    {
        const std::lock_guard guard(lock_);
        if (finished_ || closeReason_) {
            box->store(PrivilegedCommandResult::failed(
                connectFailedPrefix + closeReason_.value_or("the helper closed the connection")));
            return;
        }
        pending_.emplace(id, std::move(request));
    }
    const std::lock_guard writing(writeLock_);
    size_t offset = 0;
    while (offset < frame.size()) {
        const ssize_t n = ::send(fd_, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            offset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, millisecondsUntil(deadline)) > 0) {
                continue;
            }
            // The helper takes nothing: the stream now ends in a partial frame, so it cannot be used
            // again. The request counts as timed out.
            forget(id);
            box->store(PrivilegedCommandResult::failed(timedOutText));
            close("the helper did not take the request in time");
            return;
        }
        close("cannot send to the helper: " + describe(errno));
        return;
    }
}

std::shared_ptr<HelperConnection> PrivilegedPowerServiceClient::State::cachedOrNewConnection(
    const VeltoPrivilegedServiceConfiguration& configuration, SteadyClock::time_point deadline) {
    {
        const std::lock_guard guard(lock);
        if (connection) {
            return connection;  // reused whatever installation the request names
        }
    }
    // Connecting can block while the helper starts; the lock is not held meanwhile.
    auto fresh = HelperConnection::open(socketPath(configuration), deadline);
    {
        const std::lock_guard guard(lock);
        if (connection) {
            fresh->close("another connection was made at the same time");
            return connection;
        }
        connection = fresh;
    }
    try {
        fresh->startReading(fresh, weak_from_this());
    } catch (const std::system_error&) {
        dropIfCached(fresh.get());
        fresh->close("no thread to read replies");
        fresh->finish("no thread to read replies");
        return nullptr;
    }
    return fresh;
}

PrivilegedCommandResult PrivilegedPowerServiceClient::State::request(
    const VeltoPrivilegedServiceConfiguration& configuration, wire::Arguments arguments, Seconds limit,
    MapReply mapReply) {
    const Seconds bounded =
        std::isfinite(limit.count()) ? std::clamp(limit, Seconds(0), Seconds(86400)) : Seconds(0);
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(bounded);
    const std::uint64_t id = nextId.fetch_add(1);
    std::string frame;
    try {
        frame = wire::encodeFrame(wire::Request{id, std::move(arguments)}.toJson());
    } catch (const wire::WireProtocolError& error) {
        return PrivilegedCommandResult::failed(connectFailedPrefix + std::string(error.what()));
    }

    std::shared_ptr<HelperConnection> connection;
    try {
        connection = cachedOrNewConnection(configuration, deadline);
    } catch (const ConnectFailure& failure) {
        return PrivilegedCommandResult::failed(connectFailedPrefix + std::string(failure.what()));
    } catch (const ConnectTimedOut&) {
        return PrivilegedCommandResult::failed(timedOutText);
    }
    if (!connection) {
        return PrivilegedCommandResult::failed(notAvailableText);
    }

    auto box = std::make_shared<ReplyBox>();
    connection->send(id, frame, PendingRequest{box, std::move(mapReply)}, deadline);
    if (!box->waitUntil(deadline)) {
        connection->forget(id);
        // Only the connection this request went out on is given up: the reply can come on no other,
        // and a newer connection may carry other callers' requests.
        dropIfCached(connection.get());
        connection->close("a request timed out");
        return PrivilegedCommandResult::failed(timedOutText);
    }
    return box->outcome();
}

namespace {

std::optional<PrivilegedCommandResult> statusOutcome(const wire::Reply& reply) {
    if (!reply.status) {
        return std::nullopt;  // a reply of the wrong kind
    }
    if (*reply.status == 0) {
        return PrivilegedCommandResult::succeeded();
    }
    if (reply.message) {
        return PrivilegedCommandResult::failed(*reply.message);
    }
    return PrivilegedCommandResult::failed(executionFailedText(*reply.status));
}

std::optional<PrivilegedCommandResult> pingOutcome(const wire::Reply& reply) {
    if (!reply.alive) {
        return std::nullopt;
    }
    return *reply.alive ? PrivilegedCommandResult::succeeded()
                        : PrivilegedCommandResult::failed(pingRefusedText);
}

}  // namespace

PrivilegedPowerServiceClient::PrivilegedPowerServiceClient()
    : PrivilegedPowerServiceClient(&wire::socketPath, defaultRequestTimeLimit) {}

PrivilegedPowerServiceClient::PrivilegedPowerServiceClient(SocketPathResolver socketPath,
                                                           Seconds requestTimeLimit)
    : state_(std::make_shared<State>(std::move(socketPath), requestTimeLimit)) {}

PrivilegedPowerServiceClient::~PrivilegedPowerServiceClient() {
    invalidate();
}

PrivilegedPowerServiceClient& PrivilegedPowerServiceClient::shared() {
    // Never destroyed: a request of another thread may still be running while the process exits.
    static auto* const instance = new PrivilegedPowerServiceClient();
    return *instance;
}

bool PrivilegedPowerServiceClient::ping(Seconds timeout) {
    const auto configuration =
        VeltoPrivilegedService::configurationForHostBundleIdentifier(platform::mainBundleIdentifier());
    return configuration && ping(*configuration, timeout);
}

bool PrivilegedPowerServiceClient::ping(const VeltoPrivilegedServiceConfiguration& configuration,
                                        Seconds timeout) {
    return pingResult(configuration, timeout).isSucceeded();
}

PrivilegedCommandResult PrivilegedPowerServiceClient::pingResult(
    const VeltoPrivilegedServiceConfiguration& configuration, Seconds timeout) {
    return state_->request(configuration, wire::PingArguments{}, timeout, pingOutcome);
}

PrivilegedCommandResult PrivilegedPowerServiceClient::activateClamshellProtection(
    const VeltoPrivilegedServiceConfiguration& configuration, std::int32_t ownerPID,
    const std::string& markerPath, Date deadline, std::int64_t batteryFloorPercent) {
    wire::ActivateClamshellProtectionArguments arguments{
        ownerPID, markerPath, ReferenceClock::unixSeconds(deadline), batteryFloorPercent};
    return state_->request(configuration, std::move(arguments), state_->requestTimeLimit, statusOutcome);
}

PrivilegedCommandResult PrivilegedPowerServiceClient::restoreClamshellSleep(
    const VeltoPrivilegedServiceConfiguration& configuration) {
    return state_->request(configuration, wire::RestoreClamshellSleepArguments{}, state_->requestTimeLimit,
                           statusOutcome);
}

PrivilegedCommandResult PrivilegedPowerServiceClient::setLowPowerMode(
    bool enabled, const VeltoPrivilegedServiceConfiguration& configuration,
    LowPowerModePowerSource powerSource) {
    wire::SetLowPowerModeArguments arguments{enabled, std::string(rawValue(powerSource))};
    return state_->request(configuration, std::move(arguments), state_->requestTimeLimit, statusOutcome);
}

void PrivilegedPowerServiceClient::invalidate() {
    std::shared_ptr<HelperConnection> connection;
    {
        const std::lock_guard guard(state_->lock);
        connection = std::move(state_->connection);
    }
    if (connection) {
        connection->close("the connection was invalidated");
    }
}

bool PrivilegedPowerServiceClient::hasConnection() const {
    const std::lock_guard guard(state_->lock);
    return state_->connection != nullptr;
}

}  // namespace velto
