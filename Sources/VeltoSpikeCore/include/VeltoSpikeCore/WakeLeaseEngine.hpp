#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "VeltoSpikeCore/Json.hpp"
#include "VeltoSpikeCore/PowerAssertion.hpp"
#include "VeltoSpikeCore/Uuid.hpp"

namespace velto {

// An acquisition the engine refuses. what() is the English description meant for logs.
class WakeLeaseEngineError : public std::exception {
  public:
    enum class Case { driverKindMismatch, driverReturnedInactive, emptyRequest };

    // "Assertion driver returned <actual> for <expected>."
    static WakeLeaseEngineError driverKindMismatch(PowerAssertionKind expected, PowerAssertionKind actual);
    // "Assertion driver returned an inactive <kind> handle."
    static WakeLeaseEngineError driverReturnedInactive(PowerAssertionKind kind);
    // "Wake lease must request at least one control."
    static WakeLeaseEngineError emptyRequest();

    Case errorCase() const { return case_; }
    // driverKindMismatch: the requested and the returned kind; driverReturnedInactive: the kind (expected).
    std::optional<PowerAssertionKind> expected() const { return expected_; }
    std::optional<PowerAssertionKind> actual() const { return actual_; }

    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const WakeLeaseEngineError& other) const {
        return case_ == other.case_ && expected_ == other.expected_ && actual_ == other.actual_;
    }

  private:
    WakeLeaseEngineError(Case errorCase, std::optional<PowerAssertionKind> expected,
                         std::optional<PowerAssertionKind> actual, std::string description);

    Case case_;
    std::optional<PowerAssertionKind> expected_;
    std::optional<PowerAssertionKind> actual_;
    std::string description_;
};

// How many leases hold each kind that currently has an assertion.
struct WakeLeaseEngineSnapshot {
    std::map<PowerAssertionKind, std::int64_t> referenceCounts;

    // The count of the kind, 0 when absent.
    std::int64_t referenceCount(PowerAssertionKind kind) const;
    bool isActive(PowerAssertionKind kind) const { return referenceCount(kind) > 0; }

    bool operator==(const WakeLeaseEngineSnapshot&) const = default;
    // {"referenceCounts": {"system": 1, "display": 2}}
    Json toJson() const;
    static WakeLeaseEngineSnapshot fromJson(const Json& json);
};

class WakeLeaseEngine;

// One lease on one or more kinds. Releasing it, or dropping the last reference to it, gives the lease
// back. It refers to its engine weakly: an outstanding receipt never keeps the engine alive, and
// releasing a receipt whose engine is gone does nothing.
class WakeLeaseReceipt {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    WakeLeaseReceipt(Passkey, Uuid id, std::set<PowerAssertionKind> kinds, std::string reason,
                     std::weak_ptr<WakeLeaseEngine> engine);
    WakeLeaseReceipt(const WakeLeaseReceipt&) = delete;
    WakeLeaseReceipt& operator=(const WakeLeaseReceipt&) = delete;
    // Releases the lease; an error of that release is ignored.
    ~WakeLeaseReceipt();

    const Uuid& id() const { return id_; }
    const std::set<PowerAssertionKind>& kinds() const { return kinds_; }
    const std::string& reason() const { return reason_; }
    bool isReleased() const;

    // Gives the lease back; the second and later calls do nothing. When this was the last lease on a
    // kind, its assertion is released, and the first error of those releases is rethrown (the receipt
    // counts as released either way).
    void release();

  private:
    friend class WakeLeaseEngine;

    const Uuid id_;
    const std::set<PowerAssertionKind> kinds_;
    const std::string reason_;
    mutable std::mutex lock_;
    std::weak_ptr<WakeLeaseEngine> engine_;
    bool released_ = false;
};

// Shares at most one assertion of each kind among any number of leases: the first lease on a kind
// creates its assertion, later ones share it and the last one to go releases it. Acquisition is
// all-or-nothing. Engines are always owned by std::shared_ptr (create()), which the receipts
// refer to weakly. All operations may be called from any thread.
//
// Lock order: a preset session controller's lock, then the engine's lock, then an assertion's own
// lock. The factory and the questions to newly created handles run under the engine's lock; the
// releases that end leases run after it has been given up.
class WakeLeaseEngine : public std::enable_shared_from_this<WakeLeaseEngine> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // Creates one assertion of the kind, named after the reason; throws to refuse.
    using AssertionFactory =
        std::function<std::shared_ptr<WakeAssertionHandle>(PowerAssertionKind, const std::string& reason)>;

    // The engine over real PowerAssertion objects.
    static std::shared_ptr<WakeLeaseEngine> create();
    static std::shared_ptr<WakeLeaseEngine> create(AssertionFactory assertionFactory);

    WakeLeaseEngine(Passkey, AssertionFactory assertionFactory);
    WakeLeaseEngine(const WakeLeaseEngine&) = delete;
    WakeLeaseEngine& operator=(const WakeLeaseEngine&) = delete;
    // Releases everything; errors are ignored.
    ~WakeLeaseEngine();

    // A new lease on every kind of the set, or an error and no change at all: WakeLeaseEngineError
    // (empty set, a handle of the wrong kind, an inactive handle) or the factory's own error.
    std::shared_ptr<WakeLeaseReceipt> acquire(const std::set<PowerAssertionKind>& kinds,
                                              const std::string& reason);
    std::shared_ptr<WakeLeaseReceipt> acquire(PowerAssertionKind kind, const std::string& reason);

    WakeLeaseEngineSnapshot snapshot() const;
    // The kind is leased and its assertion reports itself active.
    bool isActive(PowerAssertionKind kind) const;
    // Drops every lease and releases every assertion; rethrows the first release error after trying
    // them all. Receipts issued before stay unreleased, and releasing them later changes nothing.
    void releaseAll();

  private:
    friend class WakeLeaseReceipt;

    struct KindState {
        std::shared_ptr<WakeAssertionHandle> assertion;
        std::set<Uuid> receiptIDs;  // never empty while the entry exists
    };

    void releaseReceipt(const Uuid& id, const std::set<PowerAssertionKind>& kinds);

    mutable std::mutex lock_;
    const AssertionFactory assertionFactory_;
    std::map<PowerAssertionKind, KindState> states_;
    std::map<Uuid, std::set<PowerAssertionKind>> receiptKinds_;
};

}  // namespace velto
