#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "VeltoSpikeCore/Json.hpp"
#include "VeltoSpikeCore/PowerAssertion.hpp"
#include "VeltoSpikeCore/WakeLeaseEngine.hpp"

namespace velto {

// The three ready-made ways of keeping the machine awake.
enum class VeltoPresetKind { taskGuard, alwaysReachable, keepDisplayAwake };
constexpr std::array<std::pair<VeltoPresetKind, std::string_view>, 3> rawValueTable(VeltoPresetKind) {
    return {{{VeltoPresetKind::taskGuard, "taskGuard"},
             {VeltoPresetKind::alwaysReachable, "alwaysReachable"},
             {VeltoPresetKind::keepDisplayAwake, "keepDisplayAwake"}}};
}
inline constexpr std::array<VeltoPresetKind, 3> allVeltoPresetKinds{
    VeltoPresetKind::taskGuard, VeltoPresetKind::alwaysReachable, VeltoPresetKind::keepDisplayAwake};

// The user-facing texts of a preset.
std::string_view title(VeltoPresetKind kind);
std::string_view triggerDescription(VeltoPresetKind kind);
std::string_view exitDescription(VeltoPresetKind kind);

enum class PresetSessionPhase { stopped, waitingForTarget, active, suspendedForSafety, completed };
constexpr std::array<std::pair<PresetSessionPhase, std::string_view>, 5> rawValueTable(PresetSessionPhase) {
    return {{{PresetSessionPhase::stopped, "stopped"},
             {PresetSessionPhase::waitingForTarget, "waitingForTarget"},
             {PresetSessionPhase::active, "active"},
             {PresetSessionPhase::suspendedForSafety, "suspendedForSafety"},
             {PresetSessionPhase::completed, "completed"}}};
}
// A session is on: waiting for a target, active or suspended for safety.
constexpr bool isEnabled(PresetSessionPhase phase) {
    return phase == PresetSessionPhase::waitingForTarget || phase == PresetSessionPhase::active ||
           phase == PresetSessionPhase::suspendedForSafety;
}

enum class PresetSessionExitReason { none, userStopped, targetsFinished, safetyBoundary };
constexpr std::array<std::pair<PresetSessionExitReason, std::string_view>, 4> rawValueTable(
    PresetSessionExitReason) {
    return {{{PresetSessionExitReason::none, "none"},
             {PresetSessionExitReason::userStopped, "userStopped"},
             {PresetSessionExitReason::targetsFinished, "targetsFinished"},
             {PresetSessionExitReason::safetyBoundary, "safetyBoundary"}}};
}

// The input of one decision, assembled by the caller from the settings, the running watched
// applications and the safety state.
struct PresetSessionContext {
    PresetSessionContext(VeltoPresetKind presetKind, std::set<PowerAssertionKind> leaseKinds,
                         bool hasConfiguredTargets, std::int64_t matchedTargetCount, bool safetySuspended)
        : presetKind(presetKind),
          leaseKinds(std::move(leaseKinds)),
          hasConfiguredTargets(hasConfiguredTargets),
          matchedTargetCount(matchedTargetCount < 0 ? 0 : matchedTargetCount),
          safetySuspended(safetySuspended) {}

    VeltoPresetKind presetKind;
    std::set<PowerAssertionKind> leaseKinds;  // what the lease must cover
    bool hasConfiguredTargets;                // the user has configured watched applications
    std::int64_t matchedTargetCount;          // watched applications running now; never negative
    bool safetySuspended;                     // a safety condition asks to let go of the lease

    bool operator==(const PresetSessionContext&) const = default;
};

// The state of the session as shown.
struct PresetSessionSnapshot {
    std::optional<VeltoPresetKind> presetKind;  // the running or last preset; absent before the first start
    PresetSessionPhase phase = PresetSessionPhase::stopped;
    std::set<PowerAssertionKind> activeLeaseKinds;  // empty whenever no lease is held
    PresetSessionExitReason exitReason = PresetSessionExitReason::none;
    bool didObserveTarget = false;  // a watched application has run during this session

    // No preset, stopped, no lease, no exit reason, nothing observed.
    static const PresetSessionSnapshot stopped;

    bool operator==(const PresetSessionSnapshot&) const = default;
    Json toJson() const;
    static PresetSessionSnapshot fromJson(const Json& json);
};
inline const PresetSessionSnapshot PresetSessionSnapshot::stopped{};

// Runs one preset session at a time over a wake lease engine: holds a lease on the kinds the context
// asks for, lets go of it while a safety condition holds, and for the task guard with watched
// applications waits for one to run and completes when none runs any more.
//
// Every operation holds the controller's lock from start to end, including its calls into the
// engine; the lock order is controller, then engine. Errors come only from the engine
// (WakeLeaseEngineError) and from power assertions (PowerAssertionFailure); on an error the
// snapshot keeps its value from before the operation.
class PresetSessionController {
  public:
    explicit PresetSessionController(std::shared_ptr<WakeLeaseEngine> wakeLeaseEngine);
    PresetSessionController(const PresetSessionController&) = delete;
    PresetSessionController& operator=(const PresetSessionController&) = delete;
    // Releases the session's lease; an error of that release is ignored.
    ~PresetSessionController();

    PresetSessionSnapshot snapshot() const;

    // A fresh session of the context's preset. `reason` names any lease acquired by the call.
    PresetSessionSnapshot start(const PresetSessionContext& context, const std::string& reason);
    // Follows a running session to a new context; an ended session (stopped, completed) stays as it
    // is, and a context of another preset restarts the session.
    PresetSessionSnapshot update(const PresetSessionContext& context, const std::string& reason);
    // Ends the session: stopped for userStopped, completed for every other reason.
    PresetSessionSnapshot stop(PresetSessionExitReason reason);

  private:
    void letGoOfLease();
    PresetSessionSnapshot reconcile(const PresetSessionContext& context, const PresetSessionSnapshot& current,
                                    const std::string& reason);
    void synchronizeReceipt(const std::set<PowerAssertionKind>& kinds, const std::string& reason);

    mutable std::mutex lock_;
    const std::shared_ptr<WakeLeaseEngine> wakeLeaseEngine_;
    std::shared_ptr<WakeLeaseReceipt> receipt_;
    PresetSessionSnapshot storedSnapshot_;
};

}  // namespace velto
