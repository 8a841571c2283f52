/*
 * Checks that PrivilegedPowerRuntime routes each of its three power operations by its configured
 * mode. In legacy authorization mode each operation computes its legacy command and passes it to
 * the injected executor, and the executor's result comes back unchanged. In a helper-unavailable
 * mode every operation fails with the reason's message, without computing a command or connecting.
 * In helper mode, requests go through the client to a fake helper server and the administrator
 * path is never used, even after the helper becomes unreachable. The fixture's counters and
 * recorded commands show which path each operation took.
 */
#include <gtest/gtest.h>

#include "Support/PrivilegedTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/PrivilegedPowerRuntime.hpp"
#include "VeltoSpikeCore/PrivilegedPowerServiceClient.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Reason = PrivilegedHelperUnavailableReason;
using Mode = PrivilegedPowerRuntimeMode;
using testing::FakeHelperServer;

// A runtime over a client of an in-test socket and a recording administrator executor. Each operation
// counts how often its legacy command was computed.
class PrivilegedPowerRuntimeTest : public ::testing::Test {
  protected:
    // Members initialise in declaration order, so the directory must exist before socketPath is
    // derived from it, and socketPath must be set before the server binds to it.
    testing::TemporaryDirectory directory;
    const std::string socketPath = directory / "helper.sock";
    std::unique_ptr<FakeHelperServer> server = std::make_unique<FakeHelperServer>(
        socketPath, [](const wire::Request& request, const std::shared_ptr<FakeHelperServer::Connection>& c) {
            // The fake helper fails only setLowPowerMode, with status 22 and a message, and
            // answers every other selector with status 0. In helper mode this gives the expected
            // sequence succeeded, succeeded, failed(message).
            c->reply(request.selector() == wire::Selector::setLowPowerMode
                         ? testing::statusReply(request, 22, "无法识别当前电源来源。")
                         : testing::statusReply(request, 0));
        });
    // Every service configuration resolves to the one test socket, and each request gets two
    // seconds.
    PrivilegedPowerServiceClient client{[this](const auto&) { return socketPath; }, 2s};
    std::vector<std::string> executed;
    // The executor returns whatever this holds. Cancelled is what the legacy test expects back
    // from all three operations.
    PrivilegedCommandResult executorResult = PrivilegedCommandResult::cancelled();
    // The executor records each command string it receives, in call order, so tests can tell which
    // legacy commands ran.
    PrivilegedPowerRuntime runtime{client, [this](const std::string& command) {
                                       executed.push_back(command);
                                       return executorResult;
                                   }};
    // Counts calls to the legacy command generators; a zero shows the runtime never even built an
    // administrator command.
    int computed = 0;

    // Builds a lazy command that bumps computed and yields the given string only when the runtime
    // invokes it.
    PrivilegedPowerRuntime::LegacyCommand legacy(std::string command) {
        return [this, command] {
            ++computed;
            return command;
        };
    }
    // The three operations, in order: activate, restore, Low Power Mode.
    std::vector<PrivilegedCommandResult> runAll() {
        // These arguments appear on the wire as ActivateClamshellProtectionArguments{501, "/m",
        // 1000.0, 20}, with the clock value sent as seconds. The helper-mode test checks this.
        return {runtime.activateClamshellProtection(501, "/m", ReferenceClock::fromUnixSeconds(1000), 20,
                                                    legacy("activate")),
                runtime.restoreClamshellSleep(legacy("restore")),
                runtime.setLowPowerMode(true, LowPowerModePowerSource::battery, legacy("low power"))};
    }
};

TEST_F(PrivilegedPowerRuntimeTest, AdministratorCommandUntilConfigured) {
    // Before any configure call the runtime is in legacy authorization mode.
    EXPECT_EQ(runtime.mode(), Mode::legacyAuthorization());
    const auto results = runAll();
    EXPECT_EQ(results, std::vector<PrivilegedCommandResult>(3, PrivilegedCommandResult::cancelled()));
    EXPECT_EQ(executed, (std::vector<std::string>{"activate", "restore", "low power"}));
    EXPECT_EQ(computed, 3);
    // No accepted connection shows that legacy mode never touches the helper socket.
    EXPECT_EQ(server->acceptedConnections(), 0);
}

TEST_F(PrivilegedPowerRuntimeTest, UnavailableHelperRefusesWithTheReasonAndTriesNothing) {
    const std::vector<std::pair<Reason, std::string>> reasons{
        {Reason::registrationFailed("Operation not permitted"),
         "系统控制初始化失败：Operation not permitted"},
        {Reason::approvalRequired(), "请先在“系统设置 > 通用 > 登录项与扩展”中允许 Velto。"},
        {Reason::incompleteInstallation(), "Velto 系统辅助程序不完整，请重新安装。"},
        {Reason::unknownStatus(), "无法确认 Velto 系统辅助程序状态。"},
    };
    // Each reason is configured in turn on the same runtime, so configure must replace the
    // previous mode completely.
    for (const auto& [reason, message] : reasons) {
        EXPECT_EQ(reason.message(), message);
        runtime.configure(Mode::helperUnavailable(reason));
        // All three operations fail with exactly the reason's message, which the line above pins
        // to the expected text.
        EXPECT_EQ(runAll(),
                  std::vector<PrivilegedCommandResult>(3, PrivilegedCommandResult::failed(message)));
    }
    EXPECT_TRUE(executed.empty());
    EXPECT_EQ(computed, 0);
    EXPECT_EQ(server->acceptedConnections(), 0);
}

TEST_F(PrivilegedPowerRuntimeTest, HelperModeGoesToTheHelperWithoutFallingBack) {
    runtime.configure(Mode::helper(VeltoPrivilegedService::development()));
    EXPECT_EQ(runtime.mode(), Mode::helper(VeltoPrivilegedService::development()));
    EXPECT_EQ(runAll(), (std::vector<PrivilegedCommandResult>{
                            PrivilegedCommandResult::succeeded(), PrivilegedCommandResult::succeeded(),
                            PrivilegedCommandResult::failed("无法识别当前电源来源。")}));
    // The third operation fails with status 22, yet nothing is computed or executed, so a helper
    // failure does not fall back to the administrator command.
    EXPECT_EQ(computed, 0);
    EXPECT_TRUE(executed.empty());
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].arguments,
              wire::Arguments(wire::ActivateClamshellProtectionArguments{501, "/m", 1000.0, 20}));
    EXPECT_EQ(requests[1].selector(), wire::Selector::restoreClamshellSleep);
    EXPECT_EQ(requests[2].arguments, wire::Arguments(wire::SetLowPowerModeArguments{true, "battery"}));

    // A helper that cannot be reached is reported as such; the administrator command is not tried.
    client.invalidate();
    server.reset();
    const auto result = runtime.restoreClamshellSleep(legacy("restore"));
    // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message carries the connection
    // error.
    EXPECT_EQ(result.message.rfind("无法连接系统辅助程序：", 0), 0U) << result.message;
    EXPECT_TRUE(executed.empty());
}

TEST_F(PrivilegedPowerRuntimeTest, ModesCompareByCaseAndPayload) {
    // Equality takes in both the case and its payload: the same case with different strings,
    // services or reasons compares unequal.
    EXPECT_EQ(Reason::registrationFailed("a"), Reason::registrationFailed("a"));
    EXPECT_NE(Reason::registrationFailed("a"), Reason::registrationFailed("b"));
    EXPECT_NE(Mode::helper(VeltoPrivilegedService::production()),
              Mode::helper(VeltoPrivilegedService::development()));
    EXPECT_NE(Mode::helperUnavailable(Reason::approvalRequired()),
              Mode::helperUnavailable(Reason::unknownStatus()));
    EXPECT_NE(Mode::legacyAuthorization(), Mode::helperUnavailable(Reason::approvalRequired()));
}

}  // namespace
}  // namespace velto
