/*
 * Drives PresetSessionController through its phases against a WakeLeaseEngine built on a fake
 * assertion factory. The fake records every acquisition and can inject inactive assertions or
 * failed releases. start and update take a PresetSessionContext (preset, wanted kinds, whether
 * targets are watched, match count, safety flag) and return a PresetSessionSnapshot. stop ends the
 * session with an exit reason. Lease reference counts are read from the engine snapshot to check
 * that switching kinds acquires before it releases, and that every exit path releases what it
 * held.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Support/FakeWakeAssertion.hpp"
#include "VeltoSpikeCore/PresetSessionController.hpp"

namespace velto {
namespace {

using testing::FakeAssertionFactory;
using Phase = PresetSessionPhase;
using Exit = PresetSessionExitReason;

constexpr auto kSystem = PowerAssertionKind::systemIdleSleep;
constexpr auto kDisplay = PowerAssertionKind::displayIdleSleep;
constexpr auto kTaskGuard = VeltoPresetKind::taskGuard;
constexpr auto kAlwaysReachable = VeltoPresetKind::alwaysReachable;
constexpr auto kKeepDisplayAwake = VeltoPresetKind::keepDisplayAwake;
using Kinds = std::set<PowerAssertionKind>;

// By default there are no watched targets, zero matches and no safety suspension.
PresetSessionContext context(VeltoPresetKind preset, Kinds kinds, bool targets = false,
                             std::int64_t matched = 0, bool suspended = false) {
    return PresetSessionContext(preset, std::move(kinds), targets, matched, suspended);
}

class PresetSessionControllerTest : public ::testing::Test {
  protected:
    WakeLeaseEngineSnapshot leases() const { return engine->snapshot(); }
    std::size_t factoryCalls() const { return fake.calls().size(); }

    FakeAssertionFactory fake;
    // The engine is shared so the fixture can inspect lease counts independently of the
    // controller.
    std::shared_ptr<WakeLeaseEngine> engine = WakeLeaseEngine::create(fake.factory());
    // The controller sits in an optional so a test can destroy it with reset and check that
    // destruction releases its lease.
    std::optional<PresetSessionController> controller{std::in_place, engine};
};

TEST_F(PresetSessionControllerTest, NewControllerIsStopped) {
    // A fresh controller has no preset, no kinds, no exit reason and no observed target.
    EXPECT_EQ(controller->snapshot(), PresetSessionSnapshot::stopped);
    EXPECT_EQ(PresetSessionSnapshot::stopped,
              (PresetSessionSnapshot{std::nullopt, Phase::stopped, {}, Exit::none, false}));
}

// An update with the same preset and kinds reuses the held lease. The factory is called once in
// total and the system count stays at 1.
TEST_F(PresetSessionControllerTest, AlwaysReachableHoldsItsLeaseAndUpdatesAcquireNothingNew) {
    const auto ctx = context(kAlwaysReachable, {kSystem});
    const PresetSessionSnapshot active{kAlwaysReachable, Phase::active, {kSystem}, Exit::none, false};
    EXPECT_EQ(controller->start(ctx, "reachable"), active);
    EXPECT_EQ(fake.calls(), (std::vector<FakeAssertionFactory::Call>{{kSystem, "reachable"}}));
    EXPECT_EQ(controller->update(ctx, "again"), active);
    EXPECT_EQ(factoryCalls(), 1u);
    EXPECT_EQ(leases().referenceCount(kSystem), 1);
}

// Widening from {system} to both kinds takes the new lease before giving back the old one: the
// system assertion is never released, so its count goes 1, 2, 1 and never reaches 0.
TEST_F(PresetSessionControllerTest, WideningSwitchNeverDropsAKindToZero) {
    controller->start(context(kKeepDisplayAwake, {kSystem}), "narrow");
    const auto systemHandle = fake.handles(kSystem).at(0);
    const auto widened = controller->update(context(kKeepDisplayAwake, {kSystem, kDisplay}), "wide");
    EXPECT_EQ(widened.activeLeaseKinds, (Kinds{kSystem, kDisplay}));
    EXPECT_EQ(fake.calls(),
              (std::vector<FakeAssertionFactory::Call>{{kSystem, "narrow"}, {kDisplay, "wide"}}));
    EXPECT_EQ(systemHandle->releaseCalls(), 0);
    EXPECT_EQ(leases(), (WakeLeaseEngineSnapshot{{{kSystem, 1}, {kDisplay, 1}}}));

    // Narrowing again releases only the display assertion.
    controller->update(context(kKeepDisplayAwake, {kSystem}), "narrow again");
    EXPECT_EQ(systemHandle->releaseCalls(), 0);
    // Only the kind that left the set is released; the system handle is still untouched.
    EXPECT_EQ(fake.handles(kDisplay).at(0)->releaseCalls(), 1);
    EXPECT_EQ(leases(), (WakeLeaseEngineSnapshot{{{kSystem, 1}}}));
}

// Either the safety flag or an empty kind set gives suspendedForSafety with no lease held. When
// the condition clears, the next update acquires again.
TEST_F(PresetSessionControllerTest, SafetyAndEmptyKindsSuspendTheLease) {
    controller->start(context(kAlwaysReachable, {kSystem, kDisplay}), "r");
    EXPECT_EQ(controller->update(context(kAlwaysReachable, {kSystem, kDisplay}, false, 0, true), "r"),
              (PresetSessionSnapshot{kAlwaysReachable, Phase::suspendedForSafety, {}, Exit::none, false}));
    EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
    EXPECT_EQ(controller->update(context(kAlwaysReachable, {kSystem, kDisplay}), "r").phase, Phase::active);
    EXPECT_EQ(leases().referenceCount(kDisplay), 1);

    EXPECT_EQ(controller->update(context(kAlwaysReachable, {}), "r").phase, Phase::suspendedForSafety);
    EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
    // Starting with a safety condition holds nothing either.
    EXPECT_EQ(controller->start(context(kKeepDisplayAwake, {kDisplay}, false, 0, true), "r").phase,
              Phase::suspendedForSafety);
    EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
}

// The task guard with watched applications, step by step.
TEST_F(PresetSessionControllerTest, TaskGuardWaitsHoldsAndCompletes) {
    // Each row gives whether start or update is called, the match count, the safety flag, the
    // expected snapshot and the expected system lease count.
    struct Step {
        const char* what;
        bool start;
        std::int64_t matched;
        bool suspended;
        PresetSessionSnapshot expected;
        std::int64_t systemCount;
    };
    // With targets watched, zero matches waits and any match is active. didObserveTarget latches
    // once a match is seen. Dropping to zero afterwards completes with targetsFinished, and
    // completed stays put on later updates until the next start.
    const Step steps[] = {
        {"armed, nothing running",
         true,
         0,
         false,
         {kTaskGuard, Phase::waitingForTarget, {}, Exit::none, false},
         0},
        {"one target appears", false, 1, false, {kTaskGuard, Phase::active, {kSystem}, Exit::none, true}, 1},
        {"two targets", false, 2, false, {kTaskGuard, Phase::active, {kSystem}, Exit::none, true}, 1},
        {"safety while running",
         false,
         2,
         true,
         {kTaskGuard, Phase::suspendedForSafety, {}, Exit::none, true},
         0},
        {"safety clears", false, 1, false, {kTaskGuard, Phase::active, {kSystem}, Exit::none, true}, 1},
        {"last target quits",
         false,
         0,
         false,
         {kTaskGuard, Phase::completed, {}, Exit::targetsFinished, true},
         0},
        {"a target again: stays done",
         false,
         1,
         false,
         {kTaskGuard, Phase::completed, {}, Exit::targetsFinished, true},
         0},
        {"restart while one runs",
         true,
         1,
         false,
         {kTaskGuard, Phase::active, {kSystem}, Exit::none, true},
         1},
    };
    // All steps run on the same controller, so each step's outcome depends on the ones before it.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto ctx = context(kTaskGuard, {kSystem}, true, step.matched, step.suspended);
        const auto snapshot = step.start ? controller->start(ctx, "guard") : controller->update(ctx, "guard");
        EXPECT_EQ(snapshot, step.expected);
        EXPECT_EQ(controller->snapshot(), step.expected);
        EXPECT_EQ(leases().referenceCount(kSystem), step.systemCount);
    }
}

// Without watched targets the session is active at once. The match count is then ignored, and
// didObserveTarget stays false even with 5 matches.
TEST_F(PresetSessionControllerTest, TaskGuardWithoutTargetsIsActiveAtOnce) {
    EXPECT_EQ(controller->start(context(kTaskGuard, {kDisplay}, false, 0), "g"),
              (PresetSessionSnapshot{kTaskGuard, Phase::active, {kDisplay}, Exit::none, false}));
    EXPECT_EQ(controller->update(context(kTaskGuard, {kDisplay}, false, 5), "g").phase, Phase::active);
}

// Updating a stopped or completed session returns its snapshot unchanged and acquires nothing, so
// the factory call count stays 1.
TEST_F(PresetSessionControllerTest, UpdateOfAnEndedSessionChangesNothing) {
    EXPECT_EQ(controller->update(context(kAlwaysReachable, {kSystem}), "u"), PresetSessionSnapshot::stopped);
    controller->start(context(kAlwaysReachable, {kSystem}), "s");
    // Any reason other than userStopped ends in completed; see StopReasons.
    const auto completed = controller->stop(Exit::safetyBoundary);
    EXPECT_EQ(controller->update(context(kAlwaysReachable, {kSystem}), "u"), completed);
    EXPECT_EQ(factoryCalls(), 1u);
    EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
}

// Changing the preset restarts the session: didObserveTarget resets to false and the old system
// lease is released, leaving only the display lease.
TEST_F(PresetSessionControllerTest, UpdateWithAnotherPresetRestartsTheSession) {
    controller->start(context(kTaskGuard, {kSystem}, true, 1), "guard");
    ASSERT_TRUE(controller->snapshot().didObserveTarget);
    EXPECT_EQ(controller->update(context(kKeepDisplayAwake, {kDisplay}), "display"),
              (PresetSessionSnapshot{kKeepDisplayAwake, Phase::active, {kDisplay}, Exit::none, false}));
    EXPECT_EQ(leases(), (WakeLeaseEngineSnapshot{{{kDisplay, 1}}}));
    EXPECT_EQ(fake.calls().back(), (FakeAssertionFactory::Call{kDisplay, "display"}));
}

// userStopped yields the stopped phase. Every other reason, including none, yields completed with
// that reason recorded. didObserveTarget is carried into the final snapshot.
TEST_F(PresetSessionControllerTest, StopReasons) {
    controller->start(context(kTaskGuard, {kSystem}, true, 1), "g");
    EXPECT_EQ(controller->stop(Exit::userStopped),
              (PresetSessionSnapshot{kTaskGuard, Phase::stopped, {}, Exit::userStopped, true}));
    EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
    for (const Exit reason : {Exit::none, Exit::targetsFinished, Exit::safetyBoundary}) {
        controller->start(context(kAlwaysReachable, {kSystem}), "r");
        EXPECT_EQ(controller->stop(reason),
                  (PresetSessionSnapshot{kAlwaysReachable, Phase::completed, {}, reason, false}));
        EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
    }
}

// Destroying the controller releases each handle exactly once.
TEST_F(PresetSessionControllerTest, DiscardingTheControllerReleasesItsLease) {
    controller->start(context(kAlwaysReachable, {kSystem, kDisplay}), "r");
    controller.reset();
    EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
    for (const auto& handle : fake.handles()) {
        EXPECT_EQ(handle->releaseCalls(), 1);
    }
}

// An inactive display assertion makes acquisition throw WakeLeaseEngineError. The snapshot and the
// existing system lease stay as they were, and a later stop still releases that lease.
TEST_F(PresetSessionControllerTest, FailedAcquisitionKeepsSnapshotAndLease) {
    controller->start(context(kAlwaysReachable, {kSystem}), "r");
    const auto before = controller->snapshot();
    fake.setBehaviour(kDisplay, FakeAssertionFactory::Behaviour::inactive);
    EXPECT_THROW(controller->update(context(kAlwaysReachable, {kSystem, kDisplay}), "r"),
                 WakeLeaseEngineError);
    EXPECT_EQ(controller->snapshot(), before);
    EXPECT_EQ(leases(), (WakeLeaseEngineSnapshot{{{kSystem, 1}}}));  // the old lease is still the current one
    controller->stop(Exit::userStopped);
    EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
}

// The release failure propagates, yet the engine count still drops to zero. The snapshot keeps its
// pre-stop value.
TEST_F(PresetSessionControllerTest, FailedReleaseLeavesNoLeaseAndTheSnapshotAsItWas) {
    controller->start(context(kAlwaysReachable, {kSystem}), "r");
    const auto before = controller->snapshot();
    fake.handles(kSystem).at(0)->failNextRelease(
        std::make_exception_ptr(PowerAssertionFailure("release system assertion", -5)));
    EXPECT_THROW(controller->stop(Exit::userStopped), PowerAssertionFailure);
    EXPECT_EQ(controller->snapshot(), before);
    EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
    // The controller holds no receipt any more: the next start takes a fresh lease.
    EXPECT_EQ(controller->start(context(kAlwaysReachable, {kSystem}), "r").phase, Phase::active);
    EXPECT_EQ(leases(), (WakeLeaseEngineSnapshot{{{kSystem, 1}}}));
}

// The old receipt cannot be given back during a switch: the new one is released too, no lease is
// held, and the snapshot still shows the old kinds until the next successful update.
TEST_F(PresetSessionControllerTest, FailedSwitchDropsBothLeases) {
    // The old display lease fails to release during the switch.
    controller->start(context(kAlwaysReachable, {kDisplay}), "r");
    const auto before = controller->snapshot();
    fake.handles(kDisplay).at(0)->failNextRelease(std::make_exception_ptr(std::runtime_error("stuck")));
    EXPECT_THROW(controller->update(context(kAlwaysReachable, {kSystem}), "r"), std::runtime_error);
    EXPECT_EQ(controller->snapshot(), before);
    EXPECT_EQ(leases(), WakeLeaseEngineSnapshot{});
    EXPECT_EQ(controller->update(context(kAlwaysReachable, {kSystem}), "r").activeLeaseKinds, Kinds{kSystem});
    EXPECT_EQ(leases(), (WakeLeaseEngineSnapshot{{{kSystem, 1}}}));
}

// Negative match counts are clamped to 0 in the context.
TEST(PresetSessionContextTest, NegativeMatchCountIsStoredAsZero) {
    EXPECT_EQ(context(kTaskGuard, {kSystem}, true, -3).matchedTargetCount, 0);
}

// Lease kinds encode in a fixed order (system, then display) whatever order they were given in. An
// absent presetKind is omitted from the JSON. Only stopped and completed count as not enabled.
TEST(PresetSessionSnapshotTest, JsonRoundTripAndPhaseFlags) {
    const PresetSessionSnapshot snapshot{
        kTaskGuard, Phase::suspendedForSafety, {kDisplay, kSystem}, Exit::none, true};
    EXPECT_EQ(
        json::encode(snapshot),
        R"({"presetKind":"taskGuard","phase":"suspendedForSafety","activeLeaseKinds":["system","display"],)"
        R"("exitReason":"none","didObserveTarget":true})");
    EXPECT_EQ(json::decode<PresetSessionSnapshot>(json::encode(snapshot)), snapshot);
    EXPECT_EQ(json::encode(PresetSessionSnapshot::stopped),
              R"({"phase":"stopped","activeLeaseKinds":[],"exitReason":"none","didObserveTarget":false})");
    EXPECT_EQ(json::decode<PresetSessionSnapshot>(json::encode(PresetSessionSnapshot::stopped)),
              PresetSessionSnapshot::stopped);

    for (const Phase phase : {Phase::waitingForTarget, Phase::active, Phase::suspendedForSafety}) {
        EXPECT_TRUE(isEnabled(phase));
    }
    EXPECT_FALSE(isEnabled(Phase::stopped));
    EXPECT_FALSE(isEnabled(Phase::completed));
}

}  // namespace
}  // namespace velto
