/*
 * Exercises PrivilegedPowerServiceClient against a FakeHelperServer listening on a Unix socket in
 * a temporary directory. The tests cover how status and ping replies become
 * PrivilegedCommandResult values, and what arguments and ids each request carries. They also
 * follow the single cached connection: it is reused across requests and installations, dropped on
 * timeout, on close by the helper, on a malformed reply and on invalidate, and reopened by the
 * next request. Threaded tests check that parallel requests share one connection and get their own
 * replies even when answered out of order. They also check that a timeout fails only the requests
 * waiting on that connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "Support/PrivilegedTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/PrivilegedPowerServiceClient.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelperServer;
using testing::pingReply;
using testing::statusReply;
using testing::TemporaryDirectory;
using testing::waitUntil;
using Connection = std::shared_ptr<FakeHelperServer::Connection>;

// Shorthand used throughout, because every fixture server listens on the production socket path.
const VeltoPrivilegedServiceConfiguration& production() {
    return VeltoPrivilegedService::production();
}

// A client whose sockets live in a temporary directory, with a short request time limit.
class PrivilegedPowerServiceClientTest : public ::testing::Test {
  protected:
    TemporaryDirectory directory;
    std::vector<std::string> resolvedNames;
    std::mutex resolvedLock;
    // The resolver records each service name it is asked for, under resolvedLock, and maps it to
    // <name>.sock in the temporary directory. Two tests read the record to count how often a
    // socket was resolved. Each request gets a 500ms limit.
    PrivilegedPowerServiceClient client{[this](const VeltoPrivilegedServiceConfiguration& configuration) {
                                            const std::lock_guard guard(resolvedLock);
                                            resolvedNames.push_back(configuration.machServiceName);
                                            return directory / (configuration.machServiceName + ".sock");
                                        },
                                        500ms};

    // This must build the same path as the resolver, so that a served socket is where the client
    // connects.
    std::string socketFor(const VeltoPrivilegedServiceConfiguration& configuration) {
        return directory / (configuration.machServiceName + ".sock");
    }
    std::unique_ptr<FakeHelperServer> serve(FakeHelperServer::Handler handler) {
        // Servers always listen on the production socket, so the tests pass production() to the
        // client.
        return std::make_unique<FakeHelperServer>(socketFor(production()), std::move(handler));
    }
};

TEST_F(PrivilegedPowerServiceClientTest, RepliesMapToResults) {
    struct Case {
        const char* name;
        std::function<wire::Reply(const wire::Request&)> reply;
        PrivilegedCommandResult expected;
    };
    // Status 0 succeeds and its message is ignored. A non-zero status with a message fails with
    // that message. Without a message the failure text carries the number, so 3 and -1 each appear
    // in theirs. A ping reply to a change request counts as no result.
    const std::vector<Case> cases{
        {"status 0 with a message", [](auto& r) { return statusReply(r, 0, "ignored"); },
         PrivilegedCommandResult::succeeded()},
        {"status 22 with the helper's message",
         [](auto& r) { return statusReply(r, 22, "电池安全线超出允许范围。"); },
         PrivilegedCommandResult::failed("电池安全线超出允许范围。")},
        {"status 3 without a message", [](auto& r) { return statusReply(r, 3); },
         PrivilegedCommandResult::failed("系统辅助程序执行失败（3）。")},
        {"negative status", [](auto& r) { return statusReply(r, -1); },
         PrivilegedCommandResult::failed("系统辅助程序执行失败（-1）。")},
        {"a ping reply to a change", [](auto& r) { return pingReply(r, true); },
         PrivilegedCommandResult::failed("系统辅助程序没有返回结果。")},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh server; c is captured by reference and stays valid for the
        // iteration.
        auto server = serve([&](const wire::Request& request, const Connection& connection) {
            connection->reply(c.reply(request));
        });
        EXPECT_EQ(client.restoreClamshellSleep(production()), c.expected) << c.name;
        // setLowPowerMode maps the same reply to the same result as restoreClamshellSleep.
        EXPECT_EQ(client.setLowPowerMode(true, production(), LowPowerModePowerSource::ups), c.expected)
            << c.name;
        // The cached connection is dropped before this case's server is destroyed. Otherwise the
        // next case would reuse a connection to a server that is gone.
        client.invalidate();
    }
}

TEST_F(PrivilegedPowerServiceClientTest, PingRepliesMapToResults) {
    // Selects the reply: 0 answers the ping with true, 1 with false, 2 sends a status reply
    // instead of a ping reply.
    std::atomic<int> kind{0};
    auto server = serve([&](const wire::Request& request, const Connection& connection) {
        connection->reply(kind == 0   ? pingReply(request, true)
                          : kind == 1 ? pingReply(request, false)
                                      : statusReply(request, 0));
    });
    // pingResult returns the mapped result, while ping reduces it to a bool.
    EXPECT_EQ(client.pingResult(production(), 1s), PrivilegedCommandResult::succeeded());
    EXPECT_TRUE(client.ping(production(), 1s));
    kind = 1;
    EXPECT_EQ(client.pingResult(production(), 1s), PrivilegedCommandResult::failed("系统辅助程序拒绝响应。"));
    EXPECT_FALSE(client.ping(production(), 1s));
    kind = 2;
    EXPECT_EQ(client.pingResult(production(), 1s),
              PrivilegedCommandResult::failed("系统辅助程序没有返回结果。"));
    // All six pings travel over one accepted connection.
    EXPECT_EQ(server->acceptedConnections(), 1);  // one cached connection for all of them
}

TEST_F(PrivilegedPowerServiceClientTest, RequestsCarryTheirArguments) {
    auto server = serve([](const wire::Request& request, const Connection& connection) {
        connection->reply(request.selector() == wire::Selector::ping ? pingReply(request, true)
                                                                     : statusReply(request, 0));
    });
    // The half second must survive: the wire deadline is the double 1'700'000'123.5.
    const Date deadline = ReferenceClock::fromUnixSeconds(1'700'000'123.5);
    ASSERT_TRUE(client
                    .activateClamshellProtection(production(), 4242, "/home/u/.local/share/Velto/x.json",
                                                 deadline, 20)
                    .isSucceeded());
    // The power source reaches the wire as a lowercase string, as "battery" and "unknown" below
    // show.
    ASSERT_TRUE(client.setLowPowerMode(false, production(), LowPowerModePowerSource::battery).isSucceeded());
    ASSERT_TRUE(client.setLowPowerMode(true, production(), LowPowerModePowerSource::unknown).isSucceeded());
    ASSERT_TRUE(client.restoreClamshellSleep(production()).isSucceeded());
    ASSERT_TRUE(client.ping(production(), 1s));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 5U);
    EXPECT_EQ(requests[0].arguments, wire::Arguments(wire::ActivateClamshellProtectionArguments{
                                         4242, "/home/u/.local/share/Velto/x.json", 1'700'000'123.5, 20}));
    EXPECT_EQ(requests[1].arguments, wire::Arguments(wire::SetLowPowerModeArguments{false, "battery"}));
    EXPECT_EQ(requests[2].arguments, wire::Arguments(wire::SetLowPowerModeArguments{true, "unknown"}));
    EXPECT_EQ(requests[3].selector(), wire::Selector::restoreClamshellSleep);
    EXPECT_EQ(requests[4].selector(), wire::Selector::ping);
    // Every request carries its own id, which is what lets out-of-order replies reach the right
    // caller in the threaded test.
    std::set<std::uint64_t> ids;
    for (const auto& request : requests) {
        ids.insert(request.id);
    }
    EXPECT_EQ(ids.size(), requests.size());
}

TEST_F(PrivilegedPowerServiceClientTest, NoHelperListening) {
    // Nothing listens on the socket, so the connection attempt itself fails.
    const auto result = client.restoreClamshellSleep(production());
    EXPECT_EQ(result.kind, PrivilegedCommandResult::Kind::failed);
    EXPECT_EQ(result.message.rfind("无法连接系统辅助程序：", 0), 0U) << result.message;
    // The failure message names the socket path and the system error text for the missing file.
    EXPECT_NE(result.message.find(socketFor(production())), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("No such file or directory"), std::string::npos) << result.message;
    // A failed connect leaves nothing cached.
    EXPECT_FALSE(client.hasConnection());
}

TEST_F(PrivilegedPowerServiceClientTest, TimeoutGivesUpTheConnectionAndTheNextRequestConnectsAnew) {
    std::atomic<bool> answer{false};
    // Requests are swallowed until answer is set, so the first request can only time out.
    auto server = serve([&](const wire::Request& request, const Connection& connection) {
        if (answer) {
            connection->reply(statusReply(request, 0));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.setLowPowerMode(true, production(), LowPowerModePowerSource::acPower),
              PrivilegedCommandResult::failed("系统辅助程序响应超时。"));
    // The check uses 450ms, leaving a margin below the client's 500ms limit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
    // The timed-out connection is dropped from the cache at once.
    EXPECT_FALSE(client.hasConnection());
    // The client closed the timed-out connection itself.
    EXPECT_TRUE(waitUntil([&] { return server->endedConnections() == 1; }));

    answer = true;
    EXPECT_TRUE(client.restoreClamshellSleep(production()).isSucceeded());
    // Two connections: the abandoned one and the fresh one opened by this request.
    EXPECT_EQ(server->acceptedConnections(), 2);
    // The ping's own limit applies to it.
    answer = false;
    // pingResult uses its own 100ms limit rather than the client's 500ms.
    EXPECT_EQ(client.pingResult(production(), 100ms),
              PrivilegedCommandResult::failed("系统辅助程序响应超时。"));
}

TEST_F(PrivilegedPowerServiceClientTest, ConnectionClosedByTheHelper) {
    // While set, the helper closes the connection instead of answering.
    std::atomic<bool> closeOnRequest{true};
    auto server = serve([&](const wire::Request& request, const Connection& connection) {
        if (closeOnRequest) {
            connection->close();
        } else {
            connection->reply(statusReply(request, 0));
        }
    });
    // While a request waits: it fails with the reason, not with a timeout.
    EXPECT_EQ(client.restoreClamshellSleep(production()),
              PrivilegedCommandResult::failed("无法连接系统辅助程序：the helper closed the connection"));
    // The cache is cleared asynchronously, so the test polls rather than checking once.
    EXPECT_TRUE(waitUntil([&] { return !client.hasConnection(); }));

    // While idle: the cache is dropped, and the next request works on a new connection.
    closeOnRequest = false;
    ASSERT_TRUE(client.restoreClamshellSleep(production()).isSucceeded());
    ASSERT_TRUE(client.hasConnection());
    // The helper closes the connection while no request is pending.
    server->closeConnections();
    EXPECT_TRUE(waitUntil([&] { return !client.hasConnection(); }));
    EXPECT_TRUE(client.restoreClamshellSleep(production()).isSucceeded());
    // Three connections: the one closed during a request, the one closed while idle, and the new
    // one.
    EXPECT_EQ(server->acceptedConnections(), 3);
}

TEST_F(PrivilegedPowerServiceClientTest, MalformedReplyEndsTheConnection) {
    auto server = serve([](const wire::Request&, const Connection& connection) {
        // A length prefix followed by the five-byte body [1,2], which the client does not accept
        // as a reply.
        connection->sendBytes(std::string("\0\0\0\x05", 4) + "[1,2]");
    });
    const auto result = client.restoreClamshellSleep(production());
    EXPECT_EQ(result.message.rfind("无法连接系统辅助程序：the helper sent a malformed reply", 0), 0U)
        << result.message;
    // The client drops the connection once the reply cannot be parsed.
    EXPECT_TRUE(waitUntil([&] { return !client.hasConnection(); }));
}

TEST_F(PrivilegedPowerServiceClientTest, ConcurrentRequestsShareTheConnectionAndGetTheirOwnReplies) {
    // Number of threads, each sending one request.
    constexpr int count = 8;
    std::mutex lock;
    std::vector<std::pair<wire::Request, Connection>> held;
    // Collects every request first, then answers them in reverse order, each with its own path.
    auto server = serve([&](const wire::Request& request, const Connection& connection) {
        const std::lock_guard guard(lock);
        held.emplace_back(request, connection);
        // Nothing is answered until all eight requests have arrived, so all eight must be in
        // flight together. Answering in reverse with status 7 and each request's markerPath gives
        // every thread a distinct expected message.
        if (held.size() == count) {
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                const auto& arguments =
                    std::get<wire::ActivateClamshellProtectionArguments>(it->first.arguments);
                it->second->reply(statusReply(it->first, 7, arguments.markerPath));
            }
        }
    });
    // A separate client with a 10s limit, so waiting for all eight requests does not time out.
    PrivilegedPowerServiceClient patient{[&](const auto&) { return server->socketPath(); }, 10s};
    std::vector<PrivilegedCommandResult> results(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            // Each thread writes only its own slot of results, so no lock is needed.
            results[static_cast<size_t>(i)] = patient.activateClamshellProtection(
                production(), i, "marker-" + std::to_string(i), ReferenceClock::now(), 20);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(results[static_cast<size_t>(i)],
                  PrivilegedCommandResult::failed("marker-" + std::to_string(i)));
    }
    // Threads that connected at the same moment keep only one of their connections.
    EXPECT_TRUE(waitUntil([&] { return server->acceptedConnections() - server->endedConnections() == 1; }));
}

TEST_F(PrivilegedPowerServiceClientTest, OneRequestTimingOutFailsTheOthersOnItsConnectionOnly) {
    // The first request is never answered; a second one, sent while it waits, shares its connection
    // and learns at once that the connection was given up.
    std::atomic<int> seen{0};
    // The first two requests are never answered; from the third on, every request gets status 0.
    auto server = serve([&](const wire::Request& request, const Connection& connection) {
        if (++seen > 2) {
            connection->reply(statusReply(request, 0));
        }
    });
    // A 5s limit, so the restore in the background thread cannot time out on its own during the
    // test.
    PrivilegedPowerServiceClient slow{[&](const auto&) { return server->socketPath(); }, 5s};
    PrivilegedCommandResult second;
    std::thread waiting([&] { second = slow.restoreClamshellSleep(production()); });
    // The ping is sent only after the restore has reached the server, so it shares that
    // connection.
    ASSERT_TRUE(waitUntil([&] { return seen == 1; }));
    // The ping is the second, unanswered request. Its 200ms limit expires first and abandons the
    // connection.
    EXPECT_EQ(slow.pingResult(production(), 200ms),
              PrivilegedCommandResult::failed("系统辅助程序响应超时。"));
    waiting.join();
    // The waiting restore fails with the abandonment reason instead of running to its own 5s
    // limit.
    EXPECT_EQ(second, PrivilegedCommandResult::failed("无法连接系统辅助程序：a request timed out"));
    // The third request arrives on a new connection and is answered.
    EXPECT_TRUE(slow.restoreClamshellSleep(production()).isSucceeded());
}

TEST_F(PrivilegedPowerServiceClientTest, CachedConnectionServesEveryInstallation) {
    auto server = serve([](const wire::Request& request, const Connection& connection) {
        connection->reply(pingReply(request, true));
    });
    EXPECT_TRUE(client.ping(production(), 1s));
    EXPECT_TRUE(client.ping(VeltoPrivilegedService::development(), 1s));
    // The socket was resolved only once: the development ping reused the cached production
    // connection without resolving its own socket.
    EXPECT_EQ(resolvedNames, std::vector<std::string>{production().machServiceName});
    client.invalidate();
    EXPECT_FALSE(client.hasConnection());
    // invalidate closes the socket, which the server sees as an ended connection.
    EXPECT_TRUE(waitUntil([&] { return server->endedConnections() == 1; }));
}

TEST_F(PrivilegedPowerServiceClientTest, PingOfTheRunningApplication) {
    auto server = serve([](const wire::Request& request, const Connection& connection) {
        connection->reply(pingReply(request, true));
    });
    // ping with only a limit picks the installation from the main bundle identifier. With none, or
    // an unrecognised one, it returns false without connecting.
    platform::setMainBundleIdentifier(std::nullopt);
    EXPECT_FALSE(client.ping(1s));
    platform::setMainBundleIdentifier("com.example.Other");
    EXPECT_FALSE(client.ping(1s));
    EXPECT_EQ(server->acceptedConnections(), 0);  // answered without connecting

    // With production's host bundle identifier, the ping goes to the production service.
    platform::setMainBundleIdentifier(production().hostBundleIdentifier);
    EXPECT_TRUE(client.ping(1s));
    EXPECT_EQ(resolvedNames, std::vector<std::string>{production().machServiceName});
    // Clears the process-wide identifier so later tests start from no identifier.
    platform::setMainBundleIdentifier(std::nullopt);
}

TEST(PrivilegedPowerServiceClientDefaults, SocketFromTheServiceDirectory) {
    TemporaryDirectory directory;
    ::setenv("VELTO_SERVICE_DIRECTORY", directory.path().c_str(), 1);
    FakeHelperServer server(directory / (production().machServiceName + ".sock"),
                            [](const wire::Request& request, const Connection& connection) {
                                connection->reply(pingReply(request, true));
                            });
    PrivilegedPowerServiceClient client;
    EXPECT_TRUE(client.ping(production(), 1s));
    ::unsetenv("VELTO_SERVICE_DIRECTORY");
}

}  // namespace
}  // namespace velto
