/*
 * Test doubles for the wake-lease engine's power assertions. FakeAssertionFactory gives the engine
 * a callback that logs each request and builds a FakeWakeAssertion according to a per-kind
 * behaviour, all under one mutex. Each handle tracks its activity atomically, counts releases and
 * can be armed to throw on release or be deactivated behind the engine's back.
 */
#include "Support/FakeWakeAssertion.hpp"

#include <stdexcept>

namespace velto::testing {

// Only the first release that finds the handle active turns it inactive. The armed error is taken
// out on every call but thrown only by that first one, so an error armed on an already released
// handle is dropped.
void FakeWakeAssertion::release() {
    ++releaseCalls_;
    const bool wasActive = active_.exchange(false);
    std::exception_ptr error;
    {
        std::lock_guard guard(lock_);
        error = std::exchange(nextReleaseError_, nullptr);
    }
    if (wasActive && error) {
        std::rethrow_exception(error);
    }
}

void FakeWakeAssertion::failNextRelease(std::exception_ptr error) {
    std::lock_guard guard(lock_);
    nextReleaseError_ = std::move(error);
}

WakeLeaseEngine::AssertionFactory FakeAssertionFactory::factory() {
    return [this](PowerAssertionKind kind, const std::string& reason) { return make(kind, reason); };
}

void FakeAssertionFactory::setBehaviour(PowerAssertionKind kind, Behaviour behaviour,
                                        std::exception_ptr error) {
    std::lock_guard guard(lock_);
    // A later call for the same kind replaces the earlier setting; setting normal again restores
    // ordinary answers.
    behaviours_[kind] = {behaviour, std::move(error)};
}

std::vector<FakeAssertionFactory::Call> FakeAssertionFactory::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

std::vector<std::shared_ptr<FakeWakeAssertion>> FakeAssertionFactory::handles() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<FakeWakeAssertion>> result;
    for (const auto& [kind, handle] : handles_) {
        result.push_back(handle);
    }
    return result;
}

std::vector<std::shared_ptr<FakeWakeAssertion>> FakeAssertionFactory::handles(
    PowerAssertionKind requested) const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<FakeWakeAssertion>> result;
    for (const auto& [kind, handle] : handles_) {
        if (kind == requested) {
            result.push_back(handle);
        }
    }
    return result;
}

std::shared_ptr<WakeAssertionHandle> FakeAssertionFactory::make(PowerAssertionKind kind,
                                                                const std::string& reason) {
    std::lock_guard guard(lock_);
    // The request is logged before the behaviour is applied, so failing and null requests still
    // show up in calls().
    calls_.push_back({kind, reason});
    const auto it = behaviours_.find(kind);
    const Behaviour behaviour = it == behaviours_.end() ? Behaviour::normal : it->second.first;
    std::shared_ptr<FakeWakeAssertion> handle;
    switch (behaviour) {
        case Behaviour::fail:
            // Dereferencing it is valid here because fail can only come from an entry in
            // behaviours_; a null stored error becomes a generic runtime_error.
            std::rethrow_exception(it->second.second
                                       ? it->second.second
                                       : std::make_exception_ptr(std::runtime_error("factory failed")));
        case Behaviour::null:
            return nullptr;
        case Behaviour::wrongKind: {
            // wrongKind swaps the two kinds, e.g. a systemIdleSleep request yields an active
            // displayIdleSleep handle.
            const auto other = kind == PowerAssertionKind::systemIdleSleep
                                   ? PowerAssertionKind::displayIdleSleep
                                   : PowerAssertionKind::systemIdleSleep;
            handle = std::make_shared<FakeWakeAssertion>(other, true);
            break;
        }
        case Behaviour::inactive:
            handle = std::make_shared<FakeWakeAssertion>(kind, false);
            break;
        case Behaviour::normal:
            handle = std::make_shared<FakeWakeAssertion>(kind, true);
            break;
    }
    // Null and throwing requests return before this point, so handles() holds only real handles,
    // filed under the requested kind.
    handles_.emplace_back(kind, handle);
    return handle;
}

}  // namespace velto::testing
