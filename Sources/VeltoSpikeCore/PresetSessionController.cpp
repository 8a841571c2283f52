/*
 * Runs one preset session at a time on top of a wake lease engine. start, update and stop each
 * take the lock, adjust the held lease receipt, and replace the stored snapshot. reconcile decides
 * the next phase from the context: waiting for a target, active, suspended for safety, or
 * completed. synchronizeReceipt keeps the receipt's kinds equal to the context's lease kinds. The
 * snapshot is stored only once reconcile returns, so when a lease call throws the previous
 * snapshot stays.
 */
#include "VeltoSpikeCore/PresetSessionController.hpp"

#include <stdexcept>

namespace velto {

// ---- preset texts ----

std::string_view title(VeltoPresetKind kind) {
    // A kind not listed here gives an empty view.
    switch (kind) {
        case VeltoPresetKind::taskGuard:
            return "任务守护";
        case VeltoPresetKind::alwaysReachable:
            return "随时可达";
        case VeltoPresetKind::keepDisplayAwake:
            return "保持亮屏";
    }
    return {};
}

std::string_view triggerDescription(VeltoPresetKind kind) {
    // Only taskGuard starts on its own; every other kind starts as soon as the user turns it on.
    return kind == VeltoPresetKind::taskGuard ? "关注应用出现后自动开始" : "用户开启后立即开始";
}

std::string_view exitDescription(VeltoPresetKind kind) {
    return kind == VeltoPresetKind::taskGuard ? "最后一个关注应用退出后自动停止" : "用户停止或达到安全边界";
}

// ---- PresetSessionSnapshot ----

Json PresetSessionSnapshot::toJson() const {
    Json object = Json::object();
    json::putOptional(object, "presetKind", presetKind);
    object["phase"] = json::from(phase);
    object["activeLeaseKinds"] = json::from(activeLeaseKinds);
    object["exitReason"] = json::from(exitReason);
    object["didObserveTarget"] = didObserveTarget;
    return object;
}

PresetSessionSnapshot PresetSessionSnapshot::fromJson(const Json& value) {
    const Json& object = json::object(value, "PresetSessionSnapshot");
    return {json::optional<VeltoPresetKind>(object, "presetKind"),
            json::required<PresetSessionPhase>(object, "phase"),
            json::required<std::set<PowerAssertionKind>>(object, "activeLeaseKinds"),
            json::required<PresetSessionExitReason>(object, "exitReason"),
            json::required<bool>(object, "didObserveTarget")};
}

// ---- PresetSessionController ----

PresetSessionController::PresetSessionController(std::shared_ptr<WakeLeaseEngine> wakeLeaseEngine)
    : wakeLeaseEngine_(std::move(wakeLeaseEngine)), storedSnapshot_(PresetSessionSnapshot::stopped) {
    // A null engine is refused here, so later code uses wakeLeaseEngine_ without checking it.
    if (!wakeLeaseEngine_) {
        throw std::invalid_argument("PresetSessionController needs a wake lease engine");
    }
}

PresetSessionController::~PresetSessionController() {
    try {
        // Releases directly, without the lock or letGoOfLease, since nothing else may use the
        // controller while it is destroyed.
        if (receipt_) {
            receipt_->release();
        }
    } catch (...) {
        // The controller is going away; a failed release has nowhere to go.
    }
}

PresetSessionSnapshot PresetSessionController::snapshot() const {
    std::lock_guard guard(lock_);
    return storedSnapshot_;
}

// Takes the receipt away first, so that it is absent even when its release fails.
void PresetSessionController::letGoOfLease() {
    const std::shared_ptr<WakeLeaseReceipt> receipt = std::exchange(receipt_, nullptr);
    if (receipt) {
        receipt->release();
    }
}

PresetSessionSnapshot PresetSessionController::start(const PresetSessionContext& context,
                                                     const std::string& reason) {
    std::lock_guard guard(lock_);
    // Always drops any held lease and starts from a fresh stopped snapshot, even when the same
    // preset is already active, so didObserveTarget resets to false.
    letGoOfLease();
    const PresetSessionSnapshot fresh{
        context.presetKind, PresetSessionPhase::stopped, {}, PresetSessionExitReason::none, false};
    storedSnapshot_ = reconcile(context, fresh, reason);
    return storedSnapshot_;
}

PresetSessionSnapshot PresetSessionController::update(const PresetSessionContext& context,
                                                      const std::string& reason) {
    std::lock_guard guard(lock_);
    if (!isEnabled(storedSnapshot_.phase)) {
        return storedSnapshot_;  // an ended session is revived only by start
    }
    // A change of preset kind starts over the way start does, dropping the old session's lease and
    // its observed-target flag.
    if (storedSnapshot_.presetKind != context.presetKind) {
        letGoOfLease();
        const PresetSessionSnapshot fresh{
            context.presetKind, PresetSessionPhase::stopped, {}, PresetSessionExitReason::none, false};
        storedSnapshot_ = reconcile(context, fresh, reason);
        return storedSnapshot_;
    }
    // With the same kind, reconcile starts from the stored snapshot, so didObserveTarget carries
    // over between updates.
    storedSnapshot_ = reconcile(context, storedSnapshot_, reason);
    return storedSnapshot_;
}

PresetSessionSnapshot PresetSessionController::stop(PresetSessionExitReason reason) {
    std::lock_guard guard(lock_);
    letGoOfLease();
    // Only userStopped gives stopped; any other reason, such as targetsFinished, marks the session
    // completed. presetKind and didObserveTarget are kept.
    storedSnapshot_.phase = reason == PresetSessionExitReason::userStopped ? PresetSessionPhase::stopped
                                                                           : PresetSessionPhase::completed;
    storedSnapshot_.activeLeaseKinds.clear();
    storedSnapshot_.exitReason = reason;
    return storedSnapshot_;
}

// Decides the next snapshot from the context and `current` (the stored snapshot, or a fresh one on
// start). The caller stores the result only when no step failed.
PresetSessionSnapshot PresetSessionController::reconcile(const PresetSessionContext& context,
                                                         const PresetSessionSnapshot& current,
                                                         const std::string& reason) {
    bool observed = current.didObserveTarget;
    // Target counts matter only for taskGuard with configured targets. Without targets, taskGuard
    // is handled like the other presets.
    if (context.presetKind == VeltoPresetKind::taskGuard && context.hasConfiguredTargets) {
        if (context.matchedTargetCount <= 0) {
            letGoOfLease();
            // Targets seen earlier and now gone give completed with targetsFinished. If no target
            // was ever seen, the session keeps waiting, with no lease held.
            if (current.didObserveTarget) {
                return {VeltoPresetKind::taskGuard,
                        PresetSessionPhase::completed,
                        {},
                        PresetSessionExitReason::targetsFinished,
                        true};
            }
            return {VeltoPresetKind::taskGuard,
                    PresetSessionPhase::waitingForTarget,
                    {},
                    PresetSessionExitReason::none,
                    false};
        }
        // At least one target is running. Recording this makes a later count of zero complete the
        // session instead of returning it to waiting.
        observed = true;
    }
    // A safety suspension and an empty set of lease kinds both lead to suspendedForSafety, with no
    // lease held.
    if (!context.safetySuspended && !context.leaseKinds.empty()) {
        synchronizeReceipt(context.leaseKinds, reason);
        return {context.presetKind, PresetSessionPhase::active, context.leaseKinds,
                PresetSessionExitReason::none, observed};
    }
    letGoOfLease();
    return {context.presetKind,
            PresetSessionPhase::suspendedForSafety,
            {},
            PresetSessionExitReason::none,
            observed};
}

// Makes the current lease cover exactly `kinds`. A new lease is taken before the old one is given
// back, so a kind that both cover never drops to zero during the switch.
void PresetSessionController::synchronizeReceipt(const std::set<PowerAssertionKind>& kinds,
                                                 const std::string& reason) {
    // The same kinds keep the current receipt; set equality ignores order.
    if (receipt_ && receipt_->kinds() == kinds) {
        return;
    }
    std::shared_ptr<WakeLeaseReceipt> replacement = wakeLeaseEngine_->acquire(kinds, reason);
    // If acquire throws, receipt_ is left untouched.
    const std::shared_ptr<WakeLeaseReceipt> previous = std::exchange(receipt_, replacement);
    if (!previous) {
        return;
    }
    try {
        // If the old lease cannot be released, the new one is released as well and the first error
        // is rethrown. receipt_ is then empty, and errors from releasing the replacement are
        // dropped.
        previous->release();
    } catch (...) {
        receipt_ = nullptr;
        try {
            replacement->release();
        } catch (...) {
        }
        throw;
    }
}

}  // namespace velto
