// Admission over hand-made signing dictionaries, the connection count and the idle exit, with a
// fake connection, a recording main queue and a recording process exit.
#include <gtest/gtest.h>

#include "VeltoPrivilegedListenerDelegate.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace velto {
namespace {

// Drives the listener delegate with no real process: signing information comes from the signatures
// map keyed by process identifier, the delegate's delayed tasks land in scheduled instead of
// running, and exit codes land in exits. A FakeConnection plays the peer; on admission the
// delegate exports a power service bound to the peer's identity, installs an invalidation handler
// and resumes the connection. Tests call invalidationHandler to close a connection and
// runScheduled to let the delayed idle check run at a moment they choose.
constexpr pid_t peerPID = 777;
constexpr pid_t helperPID = 1;  // stands for "the helper itself" in the fake reader

// Records what the delegate does to it; alive set to false makes the peer look gone after its
// signature has been read.
class FakeConnection : public HelperConnection {
  public:
    bool alive = true;
    std::shared_ptr<const VeltoPrivilegedPowerService> exported;
    std::function<void()> invalidationHandler;
    bool resumed = false;

    pid_t processIdentifier() const override { return peerPID; }
    uid_t effectiveUserIdentifier() const override { return 1000; }
    bool isPeerAlive() const override { return alive; }
    void setExportedObject(std::shared_ptr<const VeltoPrivilegedPowerService> service) override {
        exported = std::move(service);
    }
    void setInvalidationHandler(std::function<void()> handler) override {
        invalidationHandler = std::move(handler);
    }
    void resume() override { resumed = true; }
};

// A missing optional leaves the key out altogether, so tests can tell an absent field from one of
// the wrong type.
Json dictionary(std::optional<Json> team, std::optional<Json> identifier) {
    Json j = Json::object();
    if (team) {
        j["teamIdentifier"] = *team;
    }
    if (identifier) {
        j["identifier"] = *identifier;
    }
    return j;
}

class VeltoPrivilegedListenerDelegateTests : public ::testing::Test {
  protected:
    const VeltoPrivilegedServiceConfiguration& configuration = VeltoPrivilegedService::production();
    // By default helper and peer carry the same team, the helper under the service name and the
    // peer under the production host identifier, which the delegate admits.
    std::map<pid_t, std::optional<Json>> signatures{
        {helperPID, dictionary("TEAM", configuration.machServiceName)},
        {peerPID, dictionary("TEAM", configuration.hostBundleIdentifier)}};
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
    std::vector<int> exits;

    // The reader is called with no process identifier for the helper's own signature, mapped here
    // to helperPID; any other unknown pid gets an empty entry from operator[], which reads as no
    // signature.
    std::shared_ptr<VeltoPrivilegedListenerDelegate> delegate =
        std::make_shared<VeltoPrivilegedListenerDelegate>(
            configuration, [this](std::optional<pid_t> pid) { return signatures[pid.value_or(helperPID)]; },
            [this](std::chrono::milliseconds delay, std::function<void()> task) {
                scheduled.emplace_back(delay, std::move(task));
            },
            [this](int status) { exits.push_back(status); });

    // Moves the pending tasks out before running them, so a task that schedules another adds it to
    // the emptied list for the next call instead of growing the list being iterated.
    void runScheduled() {
        auto tasks = std::move(scheduled);
        // A moved-from vector is only valid but unspecified, so it is cleared explicitly.
        scheduled.clear();
        for (auto& [delay, task] : tasks) {
            task();
        }
    }
};

TEST_F(VeltoPrivilegedListenerDelegateTests, AdmitsTheHostOfItsOwnTeamAndServesItsIdentity) {
    FakeConnection connection;
    ASSERT_TRUE(delegate->shouldAcceptNewConnection(connection));
    ASSERT_NE(connection.exported, nullptr);
    EXPECT_EQ(connection.exported->clientPID, peerPID);
    EXPECT_EQ(connection.exported->clientUID, 1000u);
    EXPECT_TRUE(connection.resumed);
    EXPECT_EQ(delegate->activeConnectionCount(), 1);
}

TEST_F(VeltoPrivilegedListenerDelegateTests, RefusesEveryOtherPeerAndCountsNothing) {
    const auto& host = configuration.hostBundleIdentifier;
    struct Case {
        const char* what;
        std::optional<Json> helper;
        std::optional<Json> peer;
        bool peerAlive = true;
    };
    // Each case breaks one admission rule while the rest hold; equal empty teams are still refused
    // and the team comparison is case-sensitive.
    const std::vector<Case> cases{
        {"helper signature absent", std::nullopt, dictionary("TEAM", host)},
        {"peer signature absent", dictionary("TEAM", "x"), std::nullopt},
        {"helper without team", dictionary(std::nullopt, "x"), dictionary("TEAM", host)},
        {"helper team not a string", dictionary(7, "x"), dictionary("TEAM", host)},
        {"peer without team", dictionary("TEAM", "x"), dictionary(std::nullopt, host)},
        {"helper team empty", dictionary("", "x"), dictionary("", host)},
        {"other team", dictionary("TEAM", "x"), dictionary("OTHER", host)},
        {"team differs in case", dictionary("TEAM", "x"), dictionary("team", host)},
        {"peer without identifier", dictionary("TEAM", "x"), dictionary("TEAM", std::nullopt)},
        {"identifier not a string", dictionary("TEAM", "x"), dictionary("TEAM", Json::array())},
        {"other application", dictionary("TEAM", "x"), dictionary("TEAM", "io.velto.Other")},
        {"development host", dictionary("TEAM", "x"),
         dictionary("TEAM", VeltoPrivilegedService::development().hostBundleIdentifier)},
        {"peer gone after the signature read", dictionary("TEAM", "x"), dictionary("TEAM", host), false},
    };
    for (const auto& c : cases) {
        signatures[helperPID] = c.helper;
        signatures[peerPID] = c.peer;
        FakeConnection connection;
        connection.alive = c.peerAlive;
        // A refused connection is neither given an exported service nor resumed.
        EXPECT_FALSE(delegate->shouldAcceptNewConnection(connection)) << c.what;
        EXPECT_EQ(connection.exported, nullptr) << c.what;
        EXPECT_FALSE(connection.resumed) << c.what;
    }
    EXPECT_EQ(delegate->activeConnectionCount(), 0);
    EXPECT_TRUE(scheduled.empty()) << "refusals never schedule the idle exit";
}

TEST_F(VeltoPrivilegedListenerDelegateTests, ExitsOneSecondAfterTheLastConnectionUnlessAnotherIsAdmitted) {
    FakeConnection first, second;
    ASSERT_TRUE(delegate->shouldAcceptNewConnection(first));
    ASSERT_TRUE(delegate->shouldAcceptNewConnection(second));
    // Closing one of two connections leaves one open, so no idle task is queued yet.
    first.invalidationHandler();
    EXPECT_TRUE(scheduled.empty()) << "one connection is still open";
    second.invalidationHandler();
    ASSERT_EQ(scheduled.size(), 1u);
    // The idle exit is queued with a delay of 1000 milliseconds after the last connection closes.
    EXPECT_EQ(scheduled[0].first, std::chrono::milliseconds(1000));

    // A connection admitted before the task runs keeps the helper alive.
    FakeConnection third;
    ASSERT_TRUE(delegate->shouldAcceptNewConnection(third));
    // The queued task looks at the count when it runs, not when it was queued, so the third
    // connection cancels the exit.
    runScheduled();
    EXPECT_TRUE(exits.empty());

    third.invalidationHandler();
    runScheduled();
    // With nothing connected the task ends the helper with status 0.
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(VeltoPrivilegedListenerDelegateTests, AnExtraInvalidationNeverDrivesTheCountBelowZero) {
    FakeConnection connection;
    ASSERT_TRUE(delegate->shouldAcceptNewConnection(connection));
    connection.invalidationHandler();
    // A second invalidation of the same connection must not count it twice; the next admission
    // then counts exactly 1.
    connection.invalidationHandler();
    EXPECT_EQ(delegate->activeConnectionCount(), 0);
    FakeConnection next;
    ASSERT_TRUE(delegate->shouldAcceptNewConnection(next));
    EXPECT_EQ(delegate->activeConnectionCount(), 1);
}

}  // namespace
}  // namespace velto
