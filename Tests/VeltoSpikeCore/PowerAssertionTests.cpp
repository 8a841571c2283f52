// Power assertions against real D-Bus: private system and session buses (dbus-daemon) with the fake
// logind / screen-saver service on them.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "Support/FakeInhibit.hpp"
#include "Support/PrivateBus.hpp"
#include "VeltoSpikeCore/PowerAssertion.hpp"
#include "VeltoSpikeCore/WakeLeaseEngine.hpp"

namespace velto {
namespace {

using testing::FakeInhibitService;
using testing::PrivateBuses;
using testing::PrivateBusProcess;

// Shorthands: the system kind maps to a logind idle inhibitor, the display kind to a screen-saver
// Inhibit cookie.
constexpr auto kSystem = PowerAssertionKind::systemIdleSleep;
constexpr auto kDisplay = PowerAssertionKind::displayIdleSleep;

class PowerAssertionTest : public ::testing::Test {
  protected:
    // Created once per suite and exported to the environment before any test runs, so every
    // PowerAssertion here talks to these buses. Each test starts its own FakeInhibitService on
    // them.
    static void SetUpTestSuite() {
        buses = new PrivateBuses();
        buses->exportToEnvironment();
    }
    static void TearDownTestSuite() {
        delete buses;
        buses = nullptr;
    }

    static PrivateBuses* buses;
};
PrivateBuses* PowerAssertionTest::buses = nullptr;

// Returns the failure thrown by construction, or nullopt. An assertion that did get created is
// released when the try block ends.
std::optional<PowerAssertionFailure> creationFailure(PowerAssertionKind kind) {
    try {
        PowerAssertion assertion(kind, "refused");
    } catch (const PowerAssertionFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

TEST_F(PowerAssertionTest, SystemAssertionHoldsALogindIdleInhibitorUntilReleased) {
    FakeInhibitService service(*buses);
    PowerAssertion assertion(kSystem, "Nightly build");
    EXPECT_TRUE(assertion.isActive());
    EXPECT_EQ(assertion.kind(), kSystem);
    // One inhibitor, for idle in block mode, with the assertion's name as its reason and still
    // open.
    ASSERT_EQ(service.logindInhibitors(), (std::vector<FakeInhibitService::LogindInhibitor>{
                                              {1, "idle", "Velto", "Nightly build", "block", false}}));

    assertion.release();
    EXPECT_FALSE(assertion.isActive());
    // The service sees the descriptor close asynchronously, hence waitUntil. The second release
    // must be a no-op that does not throw.
    EXPECT_TRUE(service.waitUntil([](const auto& s) { return s.logindInhibitors().at(0).closed; }));
    EXPECT_NO_THROW(assertion.release());
    EXPECT_FALSE(assertion.isActive());
    EXPECT_TRUE(service.screenSaverInhibitors().empty());
}

TEST_F(PowerAssertionTest, DisplayAssertionHoldsAScreenSaverCookieUntilReleased) {
    FakeInhibitService service(*buses);
    PowerAssertion assertion(kDisplay, "Presentation");
    const auto inhibitors = service.screenSaverInhibitors();
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].application, "Velto");
    EXPECT_EQ(inhibitors[0].reason, "Presentation");

    assertion.release();
    // Release sends UnInhibit with the cookie Inhibit returned. A second release sends nothing, so
    // the count stays at 1.
    EXPECT_EQ(service.unInhibitCookies(), std::vector<std::uint32_t>{inhibitors[0].cookie});
    EXPECT_NO_THROW(assertion.release());
    EXPECT_EQ(service.unInhibitCookies().size(), 1u);
    EXPECT_TRUE(service.logindInhibitors().empty());
}

TEST_F(PowerAssertionTest, NamesDefaultToTheKindsNameAndMayBeEmpty) {
    FakeInhibitService service(*buses);
    {
        PowerAssertion system(kSystem);
        PowerAssertion display(kDisplay);
        PowerAssertion unnamed(kSystem, "");
        // The four bytes end in a lead byte with no continuation, and the service receives the
        // replacement character in its place.
        PowerAssertion repaired(kDisplay, std::string("caf\xC3", 4));  // cut inside a UTF-8 sequence
        const auto logind = service.logindInhibitors();
        ASSERT_EQ(logind.size(), 2u);
        // The order of creation decides the index. The system kind's default name comes first,
        // then the unnamed one, whose empty name is passed through unchanged.
        EXPECT_EQ(logind[0].why, "Velto Spike System Idle Lease");
        EXPECT_EQ(logind[1].why, "");
        const auto screenSaver = service.screenSaverInhibitors();
        ASSERT_EQ(screenSaver.size(), 2u);
        EXPECT_EQ(screenSaver[0].reason, "Velto Spike Display Idle Lease");
        EXPECT_EQ(screenSaver[1].reason, "caf\uFFFD");
    }
    // Discarding the assertions released every one of them.
    EXPECT_TRUE(service.waitUntil([](const auto& s) {
        const auto logind = s.logindInhibitors();
        return logind.size() == 2 && logind[0].closed && logind[1].closed;
    }));
    const auto screenSaver = service.screenSaverInhibitors();
    EXPECT_TRUE(screenSaver.at(0).unInhibited && screenSaver.at(1).unInhibited);
}

// The inhibitor descriptor is close-on-exec: a child started while the assertion is held does not
// keep the inhibitor alive after the release.
TEST_F(PowerAssertionTest, ChildProcessesDoNotInheritTheInhibitor) {
    FakeInhibitService service(*buses);
    PowerAssertion assertion(kSystem, "with a child");
    // The child is started while the inhibitor is held and keeps running past the release.
    PrivateBusProcess child("/bin/sleep", {"60"});
    assertion.release();
    EXPECT_TRUE(service.waitUntil([](const auto& s) { return s.logindInhibitors().at(0).closed; }));
    EXPECT_TRUE(child.isRunning());
}

TEST_F(PowerAssertionTest, MissingServiceFailsWithTheCallsResult) {
    struct Case {
        PowerAssertionKind kind;
        FakeInhibitService::Options options;
        std::string operation;
    };
    // Each case disables the service its kind needs, and the operation name must appear in the
    // failure.
    const Case cases[] = {
        {kSystem, {.login1 = false, .screenSaver = true}, "create system assertion"},
        {kDisplay, {.login1 = true, .screenSaver = false}, "create display assertion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        FakeInhibitService service(*buses, c.options);
        const auto failure = creationFailure(c.kind);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->operation(), c.operation);
        EXPECT_LT(failure->result(), 0);
        // rfind at position 0 tests that the message starts with the operation's prefix.
        EXPECT_EQ(std::string(failure->what()).rfind(c.operation + " failed with IOKit result 0x", 0), 0u)
            << failure->what();
    }
}

TEST_F(PowerAssertionTest, UnreachableBusFails) {
    const char* variables[] = {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"};
    for (const auto kind : allPowerAssertionKinds) {
        // The system kind connects through the system bus variable and the display kind through
        // the session bus one.
        const char* variable = variables[kind == kSystem ? 0 : 1];
        const std::string saved = std::getenv(variable);
        ::setenv(variable, "unix:path=/nonexistent/velto/bus", 1);
        const auto failure = creationFailure(kind);
        ::setenv(variable, saved.c_str(), 1);
        // The variable is restored before this ASSERT, so a failure here cannot leave later tests
        // without a bus.
        ASSERT_TRUE(failure.has_value()) << rawValue(kind);
        EXPECT_NE(failure->result(), 0);
    }
}

// UnInhibit cannot reach the service any more: the release fails once, and the assertion counts as
// released all the same.
TEST_F(PowerAssertionTest, FailedReleaseIsReportedOnceAndNotRetried) {
    // Held in an optional so the service can be shut down while the assertion is still held.
    std::optional<FakeInhibitService> service(std::in_place, *buses);
    PowerAssertion assertion(kDisplay, "gone");
    // With the service gone, UnInhibit gets no answer, so the release must throw.
    service.reset();
    try {
        assertion.release();
        ADD_FAILURE() << "release succeeded";
    } catch (const PowerAssertionFailure& failure) {
        EXPECT_EQ(failure.operation(), "release display assertion");
        EXPECT_NE(failure.result(), 0);
    }
    // The assertion is inactive even though release threw, and a second release neither throws nor
    // retries.
    EXPECT_FALSE(assertion.isActive());
    EXPECT_NO_THROW(assertion.release());
}

// Threads releasing one assertion at the same moment make one UnInhibit call between them.
TEST_F(PowerAssertionTest, ConcurrentReleasesCallThePlatformOnce) {
    FakeInhibitService service(*buses);
    // Five rounds, each with four threads racing to release the same assertion.
    for (int round = 0; round < 5; ++round) {
        PowerAssertion assertion(kDisplay, "raced");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] { assertion.release(); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_FALSE(assertion.isActive());
    }
    const auto inhibitors = service.screenSaverInhibitors();
    ASSERT_EQ(inhibitors.size(), 5u);
    std::vector<std::uint32_t> cookies;
    for (const auto& inhibitor : inhibitors) {
        cookies.push_back(inhibitor.cookie);
    }
    // Exactly one UnInhibit per assertion, in creation order, however many threads raced.
    EXPECT_EQ(service.unInhibitCookies(), cookies);
}

// The engine's default factory makes real assertions: leases on one kind share one inhibitor, and the
// last lease to go releases it.
TEST_F(PowerAssertionTest, EngineSharesRealInhibitors) {
    FakeInhibitService service(*buses);
    auto engine = WakeLeaseEngine::create();
    // Both kinds are leased under "Task guard". The later display lease reuses the existing
    // screen-saver inhibitor, which keeps the first lease's name as its reason.
    auto both = engine->acquire({kSystem, kDisplay}, "Task guard");
    auto display = engine->acquire(kDisplay, "Keep display awake");
    EXPECT_TRUE(engine->isActive(kSystem));
    EXPECT_TRUE(engine->isActive(kDisplay));
    ASSERT_EQ(service.logindInhibitors().size(), 1u);
    EXPECT_EQ(service.logindInhibitors()[0].why, "Task guard");
    ASSERT_EQ(service.screenSaverInhibitors().size(), 1u);
    EXPECT_EQ(service.screenSaverInhibitors()[0].reason, "Task guard");

    // The logind inhibitor closes because this was the only system lease, but the display lease
    // still holds the cookie.
    both->release();
    EXPECT_TRUE(service.waitUntil([](const auto& s) { return s.logindInhibitors().at(0).closed; }));
    EXPECT_FALSE(service.screenSaverInhibitors()[0].unInhibited);
    // Dropping the last display handle releases the cookie and leaves the engine with a default,
    // empty snapshot.
    display.reset();
    EXPECT_TRUE(service.screenSaverInhibitors()[0].unInhibited);
    EXPECT_EQ(engine->snapshot(), WakeLeaseEngineSnapshot{});
}

}  // namespace
}  // namespace velto
