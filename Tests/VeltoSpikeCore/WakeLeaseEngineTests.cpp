/*
 * Tests WakeLeaseEngine, which hands out WakeLeaseReceipt objects for sets of PowerAssertionKind
 * while holding one assertion per kind from the factory, counted across every receipt that needs
 * it. A FakeAssertionFactory records each creation call, and each handle counts its release calls,
 * so tests can check exactly when an assertion is made or given back. The cases cover sharing,
 * rollback when the factory fails or returns a bad handle, release errors, and receipts outliving
 * their engine or a releaseAll. Also checked are the raw values and names of the kinds, error
 * texts, and the snapshot's JSON form.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Support/FakeWakeAssertion.hpp"
#include "VeltoSpikeCore/PowerAssertion.hpp"
#include "VeltoSpikeCore/WakeLeaseEngine.hpp"

namespace velto {
namespace {

using testing::FakeAssertionFactory;
using Behaviour = FakeAssertionFactory::Behaviour;

constexpr auto kSystem = PowerAssertionKind::systemIdleSleep;
constexpr auto kDisplay = PowerAssertionKind::displayIdleSleep;
const std::set<PowerAssertionKind> kBoth{kSystem, kDisplay};

// An empty map means no kind is held, which is what a fully released engine reports.
WakeLeaseEngineSnapshot counts(std::map<PowerAssertionKind, std::int64_t> referenceCounts) {
    return WakeLeaseEngineSnapshot{std::move(referenceCounts)};
}

// Each test gets a fresh fake and engine; the engine is a shared_ptr so a test can drop it while
// keeping receipts.
class WakeLeaseEngineTest : public ::testing::Test {
  protected:
    FakeAssertionFactory fake;
    std::shared_ptr<WakeLeaseEngine> engine = WakeLeaseEngine::create(fake.factory());
};

TEST(PowerAssertionKindTest, RawValuesOrderAndDefaultNames) {
    EXPECT_EQ(allPowerAssertionKinds, (std::array{kSystem, kDisplay}));
    // Raw values are exactly "system" and "display"; a capitalised value or the enum case name
    // gives nullopt, and json::to throws on them instead.
    EXPECT_EQ(fromRawValue<PowerAssertionKind>("display"), kDisplay);
    EXPECT_EQ(fromRawValue<PowerAssertionKind>("system"), kSystem);
    EXPECT_EQ(fromRawValue<PowerAssertionKind>("Display"), std::nullopt);
    EXPECT_EQ(fromRawValue<PowerAssertionKind>("displayIdleSleep"), std::nullopt);
    EXPECT_THROW(json::to<PowerAssertionKind>(Json("Display"), "kind"), JsonDecodingError);
    EXPECT_EQ(assertionName(kSystem), "Velto Spike System Idle Lease");
    EXPECT_EQ(assertionName(kDisplay), "Velto Spike Display Idle Lease");
}

TEST(PowerAssertionFailureTest, DescriptionWritesTheResultAsUnsignedHexadecimal) {
    // The result is written as a 32-bit unsigned number: -1 gives 0xffffffff, and -113 gives 2^32
    // − 113 = 0xffffff8f.
    const std::pair<std::int32_t, std::string> cases[] = {
        {1, "create system assertion failed with IOKit result 0x1"},
        {255, "create system assertion failed with IOKit result 0xff"},
        {-1, "create system assertion failed with IOKit result 0xffffffff"},
        {-113, "create system assertion failed with IOKit result 0xffffff8f"},
    };
    for (const auto& [result, description] : cases) {
        EXPECT_STREQ(PowerAssertionFailure("create system assertion", result).what(), description.c_str());
    }
    EXPECT_EQ(PowerAssertionFailure("release display assertion", -5),
              PowerAssertionFailure("release display assertion", -5));
}

TEST(WakeLeaseEngineErrorTest, Descriptions) {
    // Arguments are the kind requested, then the kind returned.
    EXPECT_STREQ(WakeLeaseEngineError::driverKindMismatch(kSystem, kDisplay).what(),
                 "Assertion driver returned display for system.");
    EXPECT_STREQ(WakeLeaseEngineError::driverReturnedInactive(kDisplay).what(),
                 "Assertion driver returned an inactive display handle.");
    EXPECT_STREQ(WakeLeaseEngineError::emptyRequest().what(),
                 "Wake lease must request at least one control.");
    // Swapping the two kinds gives a different error.
    EXPECT_NE(WakeLeaseEngineError::driverKindMismatch(kSystem, kDisplay),
              WakeLeaseEngineError::driverKindMismatch(kDisplay, kSystem));
}

TEST_F(WakeLeaseEngineTest, LeasesOnOneKindShareOneAssertion) {
    auto first = engine->acquire(kDisplay, "first");
    auto second = engine->acquire(kDisplay, "second");
    // The second lease on a held kind makes no factory call, so the assertion carries the first
    // lease's reason.
    ASSERT_EQ(fake.calls(), (std::vector<FakeAssertionFactory::Call>{{kDisplay, "first"}}));
    EXPECT_EQ(engine->snapshot(), counts({{kDisplay, 2}}));
    EXPECT_TRUE(engine->isActive(kDisplay));
    EXPECT_NE(first->id(), second->id());
    // Character 14 of the canonical UUID text is the version digit.
    EXPECT_EQ(first->id().string()[14], '4') << "a random (version 4) identifier";
    EXPECT_EQ(second->reason(), "second");

    const auto handle = fake.handles().at(0);
    // Releasing one of two leases only lowers the count; the assertion is given back when the
    // count reaches zero.
    first->release();
    EXPECT_TRUE(first->isReleased());
    EXPECT_EQ(handle->releaseCalls(), 0);
    EXPECT_EQ(engine->snapshot(), counts({{kDisplay, 1}}));

    second->release();
    EXPECT_EQ(handle->releaseCalls(), 1);
    // A kind whose count reaches zero leaves the map rather than staying at 0, and referenceCount
    // reports 0 for it.
    EXPECT_EQ(engine->snapshot(), counts({}));
    EXPECT_FALSE(engine->isActive(kDisplay));
    EXPECT_EQ(engine->snapshot().referenceCount(kDisplay), 0);
    EXPECT_FALSE(engine->snapshot().isActive(kDisplay));
}

TEST_F(WakeLeaseEngineTest, LeaseOnBothKindsCreatesOnlyWhatIsMissing) {
    auto display = engine->acquire(kDisplay, "display only");
    auto both = engine->acquire(kBoth, "both");
    // Display is already held, so only the system assertion is created, carrying the reason
    // "both".
    EXPECT_EQ(fake.calls(),
              (std::vector<FakeAssertionFactory::Call>{{kDisplay, "display only"}, {kSystem, "both"}}));
    EXPECT_EQ(engine->snapshot(), counts({{kSystem, 1}, {kDisplay, 2}}));
    EXPECT_EQ(both->kinds(), kBoth);

    // Display drops from 2 to 1 and system from 1 to 0, so only the system handle is released.
    both->release();
    EXPECT_EQ(engine->snapshot(), counts({{kDisplay, 1}}));
    EXPECT_EQ(fake.handles(kSystem).at(0)->releaseCalls(), 1);
    EXPECT_EQ(fake.handles(kDisplay).at(0)->releaseCalls(), 0);
}

TEST_F(WakeLeaseEngineTest, EmptyRequestChangesNothing) {
    EXPECT_EQ(
        [&] {
            try {
                // The empty set is rejected before any factory call.
                engine->acquire(std::set<PowerAssertionKind>{}, "nothing");
            } catch (const WakeLeaseEngineError& error) {
                return std::optional(error);
            }
            return std::optional<WakeLeaseEngineError>();
        }(),
        WakeLeaseEngineError::emptyRequest());
    EXPECT_TRUE(fake.calls().empty());
}

// A lease on both kinds where the display assertion cannot be had: the system assertion made a
// moment earlier in the same call is given back and the engine is exactly as before.
TEST_F(WakeLeaseEngineTest, FailedAcquisitionRollsBackEverythingItCreated) {
    // The behaviour applies to the display factory only; system creation succeeds first.
    struct Case {
        Behaviour behaviour;
        std::optional<WakeLeaseEngineError> engineError;  // absent: the factory's own error
        int rejectedHandleReleases;                       // releases of the bad display handle
    };
    // With fail the factory throws its own runtime_error and no handle exists; with wrongKind or
    // inactive a handle is made, rejected and released once; with null no handle exists and the
    // engine reports an inactive handle.
    const Case cases[] = {
        {Behaviour::fail, std::nullopt, -1},
        {Behaviour::wrongKind, WakeLeaseEngineError::driverKindMismatch(kDisplay, kSystem), 1},
        {Behaviour::inactive, WakeLeaseEngineError::driverReturnedInactive(kDisplay), 1},
        {Behaviour::null, WakeLeaseEngineError::driverReturnedInactive(kDisplay), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.behaviour));
        FakeAssertionFactory factory;
        auto engine = WakeLeaseEngine::create(factory.factory());
        // This exception is what the fail behaviour throws.
        factory.setBehaviour(kDisplay, c.behaviour,
                             std::make_exception_ptr(std::runtime_error("no display")));
        try {
            engine->acquire(kBoth, "both");
            ADD_FAILURE() << "acquisition succeeded";
        } catch (const WakeLeaseEngineError& error) {
            ASSERT_TRUE(c.engineError.has_value()) << error.what();
            EXPECT_EQ(error, *c.engineError);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(c.engineError.has_value());
            EXPECT_STREQ(error.what(), "no display");
        }
        // After every case the engine is empty, and the system assertion made earlier in the same
        // call was released once.
        EXPECT_EQ(engine->snapshot(), counts({}));
        const auto systemHandles = factory.handles(kSystem);
        ASSERT_EQ(systemHandles.size(), 1u);
        EXPECT_EQ(systemHandles[0]->releaseCalls(), 1) << "the system assertion of the failed call";
        const auto displayHandles = factory.handles(kDisplay);
        if (c.rejectedHandleReleases >= 0) {
            ASSERT_EQ(displayHandles.size(), 1u);
            EXPECT_EQ(displayHandles[0]->releaseCalls(), c.rejectedHandleReleases);
        } else {
            EXPECT_TRUE(displayHandles.empty());
        }
    }
}

TEST_F(WakeLeaseEngineTest, FailedAcquisitionLeavesExistingLeasesAlone) {
    auto system = engine->acquire(kSystem, "system");
    // Inactive display handles make acquiring both kinds fail.
    fake.setBehaviour(kDisplay, Behaviour::inactive);
    EXPECT_THROW(engine->acquire(kBoth, "both"), WakeLeaseEngineError);
    // Rollback releases only what the failed call created: the earlier system lease keeps its
    // count and its handle.
    EXPECT_EQ(engine->snapshot(), counts({{kSystem, 1}}));
    EXPECT_EQ(fake.handles(kSystem).at(0)->releaseCalls(), 0);
    EXPECT_TRUE(engine->isActive(kSystem));
}

TEST_F(WakeLeaseEngineTest, ReleasingTwiceAndDroppingReceipts) {
    auto receipt = engine->acquire(kSystem, "twice");
    receipt->release();
    // A second release does nothing: it does not throw, and the handle's release count stays 1.
    EXPECT_NO_THROW(receipt->release());
    EXPECT_TRUE(receipt->isReleased());
    EXPECT_EQ(fake.handles().at(0)->releaseCalls(), 1);

    // Discarding the receipt releases its lease; the handle is at index 1 because the first handle
    // stays in the fake's list.
    engine->acquire(kDisplay, "dropped at once");  // the receipt is discarded right here
    EXPECT_EQ(engine->snapshot(), counts({}));
    EXPECT_EQ(fake.handles().at(1)->releaseCalls(), 1);
}

TEST_F(WakeLeaseEngineTest, ReceiptOutlivingItsEngine) {
    auto receipt = engine->acquire(kBoth, "outlives");
    engine.reset();  // discarding the engine releases everything
    for (const auto& handle : fake.handles()) {
        EXPECT_EQ(handle->releaseCalls(), 1);
    }
    // The engine's teardown does not mark the receipt released, and its own release afterwards
    // touches no handle again.
    EXPECT_FALSE(receipt->isReleased());
    EXPECT_NO_THROW(receipt->release());
    EXPECT_TRUE(receipt->isReleased());
    for (const auto& handle : fake.handles()) {
        EXPECT_EQ(handle->releaseCalls(), 1);
    }
}

TEST_F(WakeLeaseEngineTest, ReleaseAllForgetsEveryLease) {
    auto a = engine->acquire(kBoth, "a");
    auto b = engine->acquire(kDisplay, "b");
    // Every handle is released once and the counts are cleared, but the receipts are not marked
    // released.
    engine->releaseAll();
    EXPECT_EQ(engine->snapshot(), counts({}));
    EXPECT_FALSE(a->isReleased());
    for (const auto& handle : fake.handles()) {
        EXPECT_EQ(handle->releaseCalls(), 1);
    }

    // A new lease after releaseAll is not disturbed by the old receipts.
    auto fresh = engine->acquire(kDisplay, "fresh");
    // Releasing and dropping stale receipts after releaseAll must not lower the fresh display
    // count.
    a->release();
    b.reset();
    EXPECT_TRUE(a->isReleased());
    EXPECT_EQ(engine->snapshot(), counts({{kDisplay, 1}}));
    EXPECT_EQ(fake.handles().back()->releaseCalls(), 0);
}

// Every handle is released even when some fail; the first error reaches the caller and the
// bookkeeping stays updated.
TEST_F(WakeLeaseEngineTest, ReleaseErrorsAreReportedAfterEveryHandleIsReleased) {
    auto both = engine->acquire(kBoth, "both");
    // The handle's next release throws the given exception.
    fake.handles(kSystem).at(0)->failNextRelease(
        std::make_exception_ptr(PowerAssertionFailure("release system assertion", -5)));
    fake.handles(kDisplay).at(0)->failNextRelease(
        std::make_exception_ptr(PowerAssertionFailure("release display assertion", -6)));
    try {
        // Both releases fail: the first error (system, -5) reaches the caller, yet the display
        // handle is still released, the receipt is marked released and the counts are cleared.
        both->release();
        ADD_FAILURE() << "release succeeded";
    } catch (const PowerAssertionFailure& failure) {
        EXPECT_EQ(failure, PowerAssertionFailure("release system assertion", -5));
    }
    EXPECT_TRUE(both->isReleased());
    EXPECT_EQ(engine->snapshot(), counts({}));
    EXPECT_EQ(fake.handles(kDisplay).at(0)->releaseCalls(), 1);

    // The new handles are at index 1 because the old ones stay in the fake's lists.
    auto again = engine->acquire(kBoth, "again");
    fake.handles(kDisplay).at(1)->failNextRelease(
        std::make_exception_ptr(std::runtime_error("display stuck")));
    // releaseAll also keeps going: system is released despite the display failure.
    EXPECT_THROW(engine->releaseAll(), std::runtime_error);
    EXPECT_EQ(fake.handles(kSystem).at(1)->releaseCalls(), 1);
    EXPECT_EQ(engine->snapshot(), counts({}));
}

TEST_F(WakeLeaseEngineTest, IsActiveAsksTheAssertion) {
    auto receipt = engine->acquire(kSystem, "held");
    EXPECT_TRUE(engine->isActive(kSystem));
    // isActive asks the handle, so it reports false while the snapshot still counts the lease.
    fake.handles().at(0)->deactivate();
    EXPECT_FALSE(engine->isActive(kSystem));
    EXPECT_EQ(engine->snapshot().referenceCount(kSystem), 1);
}

TEST(WakeLeaseEngineSnapshotTest, JsonUsesRawValuesAsKeys) {
    const auto snapshot = counts({{kSystem, 1}, {kDisplay, 2}});
    // Keys are the kinds' raw values; an unknown raw value such as "screen" fails decoding.
    EXPECT_EQ(json::encode(snapshot), R"({"referenceCounts":{"system":1,"display":2}})");
    EXPECT_EQ(json::decode<WakeLeaseEngineSnapshot>(json::encode(snapshot)), snapshot);
    EXPECT_THROW(json::decode<WakeLeaseEngineSnapshot>(R"({"referenceCounts":{"screen":1}})"),
                 JsonDecodingError);
}

}  // namespace
}  // namespace velto
