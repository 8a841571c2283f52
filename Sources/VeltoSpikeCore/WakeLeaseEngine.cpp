/*
 * Reference-counts power assertions so that many callers share one assertion per kind. acquire
 * creates, through the assertion factory, any requested kind not already held, and returns a
 * WakeLeaseReceipt that records its kinds. states_ maps each held kind to its handle and to the
 * ids of the receipts using it, and receiptKinds_ maps each live receipt id to its kinds.
 * Releasing or destroying a receipt calls releaseReceipt, which gives a kind's handle back once
 * its last receipt is gone. Receipts hold the engine only weakly, so a receipt that outlives its
 * engine does nothing.
 */
#include "VeltoSpikeCore/WakeLeaseEngine.hpp"

#include <utility>
#include <vector>

namespace velto {
namespace {

std::string raw(PowerAssertionKind kind) {
    return std::string(rawValue(kind));
}

// Releases a handle and forgets any error: used where a failure has nowhere to go.
void releaseIgnoringErrors(const std::shared_ptr<WakeAssertionHandle>& handle) noexcept {
    try {
        handle->release();
    } catch (...) {
    }
}

// Releases every handle in order; after the last one, rethrows the first error there was.
void releaseHandles(const std::vector<std::shared_ptr<WakeAssertionHandle>>& handles) {
    // Every handle gets its release call even if earlier ones throw; only the first error reaches
    // the caller, and any later ones are lost.
    std::exception_ptr firstError;
    for (const auto& handle : handles) {
        try {
            handle->release();
        } catch (...) {
            if (!firstError) {
                firstError = std::current_exception();
            }
        }
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

}  // namespace

// ---- WakeLeaseEngineError ----

WakeLeaseEngineError::WakeLeaseEngineError(Case errorCase, std::optional<PowerAssertionKind> expected,
                                           std::optional<PowerAssertionKind> actual, std::string description)
    : case_(errorCase), expected_(expected), actual_(actual), description_(std::move(description)) {}

WakeLeaseEngineError WakeLeaseEngineError::driverKindMismatch(PowerAssertionKind expected,
                                                              PowerAssertionKind actual) {
    return {Case::driverKindMismatch, expected, actual,
            "Assertion driver returned " + raw(actual) + " for " + raw(expected) + "."};
}

WakeLeaseEngineError WakeLeaseEngineError::driverReturnedInactive(PowerAssertionKind kind) {
    return {Case::driverReturnedInactive, kind, std::nullopt,
            "Assertion driver returned an inactive " + raw(kind) + " handle."};
}

WakeLeaseEngineError WakeLeaseEngineError::emptyRequest() {
    return {Case::emptyRequest, std::nullopt, std::nullopt, "Wake lease must request at least one control."};
}

// ---- WakeLeaseEngineSnapshot ----

std::int64_t WakeLeaseEngineSnapshot::referenceCount(PowerAssertionKind kind) const {
    const auto it = referenceCounts.find(kind);
    // Kinds with no holders are not stored, so they read as zero.
    return it == referenceCounts.end() ? 0 : it->second;
}

Json WakeLeaseEngineSnapshot::toJson() const {
    Json counts = Json::object();
    for (const auto& [kind, count] : referenceCounts) {
        // Keys are the kinds' raw string values, which fromJson maps back, throwing for any key
        // that names no kind.
        counts[raw(kind)] = count;
    }
    Json object = Json::object();
    object["referenceCounts"] = std::move(counts);
    return object;
}

WakeLeaseEngineSnapshot WakeLeaseEngineSnapshot::fromJson(const Json& value) {
    const Json& counts =
        json::object(json::object(value, "WakeLeaseEngineSnapshot").at("referenceCounts"), "referenceCounts");
    WakeLeaseEngineSnapshot snapshot;
    for (const auto& [key, count] : counts.items()) {
        const auto kind = fromRawValue<PowerAssertionKind>(key);
        if (!kind) {
            throw JsonDecodingError("unknown kind \"" + key + "\" in referenceCounts");
        }
        snapshot.referenceCounts[*kind] = json::to<std::int64_t>(count, "referenceCounts");
    }
    return snapshot;
}

// ---- WakeLeaseReceipt ----

WakeLeaseReceipt::WakeLeaseReceipt(Passkey, Uuid id, std::set<PowerAssertionKind> kinds, std::string reason,
                                   std::weak_ptr<WakeLeaseEngine> engine)
    : id_(id), kinds_(std::move(kinds)), reason_(std::move(reason)), engine_(std::move(engine)) {}

WakeLeaseReceipt::~WakeLeaseReceipt() {
    try {
        release();
    } catch (...) {
        // Dropping a receipt ends its lease; a failure of that has nowhere to go.
    }
}

bool WakeLeaseReceipt::isReleased() const {
    std::lock_guard guard(lock_);
    return released_;
}

void WakeLeaseReceipt::release() {
    std::shared_ptr<WakeLeaseEngine> engine;
    {
        std::lock_guard guard(lock_);
        // The flag is set before the engine is called, so a second or concurrent release returns
        // at once, even if the first call's engine work threw.
        if (released_) {
            return;
        }
        released_ = true;
        // lock() yields null once the engine is destroyed or being destroyed, and then nothing is
        // called.
        engine = engine_.lock();
    }
    if (engine) {
        // Called outside the receipt's own lock, because releaseReceipt takes the engine's lock
        // and may release handles.
        engine->releaseReceipt(id_, kinds_);
    }
}

// ---- WakeLeaseEngine ----

std::shared_ptr<WakeLeaseEngine> WakeLeaseEngine::create() {
    // The default factory makes a PowerAssertion for each kind; the other overload accepts any
    // factory.
    return create(
        [](PowerAssertionKind kind, const std::string& reason) -> std::shared_ptr<WakeAssertionHandle> {
            return std::make_shared<PowerAssertion>(kind, reason);
        });
}

std::shared_ptr<WakeLeaseEngine> WakeLeaseEngine::create(AssertionFactory assertionFactory) {
    // acquire's weak_from_this needs the engine to be owned by a shared_ptr, which this
    // guarantees.
    return std::make_shared<WakeLeaseEngine>(Passkey{}, std::move(assertionFactory));
}

WakeLeaseEngine::WakeLeaseEngine(Passkey, AssertionFactory assertionFactory)
    : assertionFactory_(std::move(assertionFactory)) {}

WakeLeaseEngine::~WakeLeaseEngine() {
    try {
        // By the time the destructor runs, no receipt can lock its weak pointer, so outstanding
        // receipts cannot call back into this engine.
        releaseAll();
    } catch (...) {
        // Discarding the engine gives up every assertion; failures of that have nowhere to go.
    }
}

std::shared_ptr<WakeLeaseReceipt> WakeLeaseEngine::acquire(const std::set<PowerAssertionKind>& kinds,
                                                           const std::string& reason) {
    if (kinds.empty()) {
        throw WakeLeaseEngineError::emptyRequest();
    }
    // Made before the lock is taken, so generating the id does not happen under it.
    const Uuid id = Uuid::pseudoRandom();

    std::lock_guard guard(lock_);
    // Create what is missing, system before display. Nothing is recorded until every kind is in
    // hand, so a failure only has to give back what this call created.
    std::map<PowerAssertionKind, std::shared_ptr<WakeAssertionHandle>> created;
    const auto rollBack = [&created] {
        for (const auto& [kind, handle] : created) {
            releaseIgnoringErrors(handle);
        }
    };
    // Kinds that are already held are reused, not recreated. For an engine holding system with one
    // receipt, acquiring system and display creates only display.
    for (const PowerAssertionKind kind : allPowerAssertionKinds) {
        if (!kinds.contains(kind) || states_.contains(kind)) {
            continue;
        }
        std::shared_ptr<WakeAssertionHandle> handle;
        try {
            handle = assertionFactory_(kind, reason);
        } catch (...) {
            rollBack();
            throw;
        }
        if (!handle) {
            // A factory that hands out nothing has not given us an active assertion.
            rollBack();
            throw WakeLeaseEngineError::driverReturnedInactive(kind);
        }
        if (const PowerAssertionKind actual = handle->kind(); actual != kind) {
            // The stray handle is not in created yet, so it is released on its own before the
            // rollback.
            releaseIgnoringErrors(handle);
            rollBack();
            throw WakeLeaseEngineError::driverKindMismatch(kind, actual);
        }
        if (!handle->isActive()) {
            releaseIgnoringErrors(handle);
            rollBack();
            throw WakeLeaseEngineError::driverReturnedInactive(kind);
        }
        created.emplace(kind, std::move(handle));
    }

    // The receipt is made before the commit and linked to the engine only after it: a receipt that
    // went away in between must not call back into the engine while its lock is held.
    auto receipt = std::make_shared<WakeLeaseReceipt>(WakeLeaseReceipt::Passkey{}, id, kinds, reason,
                                                      std::weak_ptr<WakeLeaseEngine>());
    // created.at cannot miss, because every requested kind absent from states_ was created above
    // under the same lock. In the earlier example, system's receipts go from one to two, and
    // display starts with one.
    for (const PowerAssertionKind kind : kinds) {
        if (const auto it = states_.find(kind); it != states_.end()) {
            it->second.receiptIDs.insert(id);
        } else {
            states_.emplace(kind, KindState{std::move(created.at(kind)), {id}});
        }
    }
    receiptKinds_.emplace(id, kinds);
    receipt->engine_ = weak_from_this();
    return receipt;
}

std::shared_ptr<WakeLeaseReceipt> WakeLeaseEngine::acquire(PowerAssertionKind kind,
                                                           const std::string& reason) {
    return acquire(std::set<PowerAssertionKind>{kind}, reason);
}

void WakeLeaseEngine::releaseReceipt(const Uuid& id, const std::set<PowerAssertionKind>& kinds) {
    std::vector<std::shared_ptr<WakeAssertionHandle>> toRelease;
    {
        std::lock_guard guard(lock_);
        // An id is removed only once, so a second call, or a call after releaseAll, changes
        // nothing.
        if (receiptKinds_.erase(id) == 0) {
            return;  // already given back, for instance by releaseAll
        }
        for (const PowerAssertionKind kind : kinds) {
            const auto it = states_.find(kind);
            if (it == states_.end()) {
                continue;
            }
            it->second.receiptIDs.erase(id);
            // Dropping from two holders to one keeps the handle; the last holder moves it out, and
            // the kind is forgotten.
            if (it->second.receiptIDs.empty()) {
                toRelease.push_back(std::move(it->second.assertion));
                states_.erase(it);
            }
        }
    }
    // Handles are released outside the lock, so slow or failing releases do not block other engine
    // calls; their errors still reach the caller.
    releaseHandles(toRelease);
}

WakeLeaseEngineSnapshot WakeLeaseEngine::snapshot() const {
    std::lock_guard guard(lock_);
    WakeLeaseEngineSnapshot snapshot;
    for (const auto& [kind, state] : states_) {
        snapshot.referenceCounts.emplace(kind, static_cast<std::int64_t>(state.receiptIDs.size()));
    }
    return snapshot;
}

bool WakeLeaseEngine::isActive(PowerAssertionKind kind) const {
    std::lock_guard guard(lock_);
    const auto it = states_.find(kind);
    // A kind counts as active only while someone holds it and its handle still reports active. An
    // assertion that lapsed on its own therefore reads false even though it is still counted.
    if (it == states_.end() || it->second.receiptIDs.empty()) {
        return false;
    }
    return it->second.assertion->isActive();
}

void WakeLeaseEngine::releaseAll() {
    std::vector<std::shared_ptr<WakeAssertionHandle>> toRelease;
    {
        std::lock_guard guard(lock_);
        for (auto& [kind, state] : states_) {
            // Outstanding receipts are not told; their later release finds the id gone and
            // returns.
            toRelease.push_back(std::move(state.assertion));
        }
        states_.clear();
        receiptKinds_.clear();
    }
    releaseHandles(toRelease);
}

}  // namespace velto
