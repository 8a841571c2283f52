#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeltoSpikeCore/PowerAssertion.hpp"
#include "VeltoSpikeCore/WakeLeaseEngine.hpp"

namespace velto::testing {

// An assertion handle that only counts: active from creation until its first release.
class FakeWakeAssertion final : public WakeAssertionHandle {
  public:
    FakeWakeAssertion(PowerAssertionKind kind, bool active) : kind_(kind), active_(active) {}

    PowerAssertionKind kind() const override { return kind_; }
    bool isActive() const override { return active_.load(); }
    void release() override;

    // Every call of release(), including repeated ones.
    int releaseCalls() const { return releaseCalls_.load(); }
    // The next release fails with this error (the handle still counts as released).
    void failNextRelease(std::exception_ptr error);
    // Drops the assertion without telling the engine, as if the system had ended it.
    void deactivate() { active_.store(false); }

  private:
    const PowerAssertionKind kind_;
    std::atomic<bool> active_;
    std::atomic<int> releaseCalls_{0};
    std::mutex lock_;
    std::exception_ptr nextReleaseError_;
};

// An assertion factory for WakeLeaseEngine that records its calls and can be told to misbehave.
// Thread-safe.
class FakeAssertionFactory {
  public:
    enum class Behaviour { normal, fail, wrongKind, inactive, null };

    struct Call {
        PowerAssertionKind kind;
        std::string reason;
        bool operator==(const Call&) const = default;
    };

    // The engine's factory; it refers to this object, which must outlive the engine.
    WakeLeaseEngine::AssertionFactory factory();

    // How the factory answers requests for the kind from now on; `fail` throws `error`.
    void setBehaviour(PowerAssertionKind kind, Behaviour behaviour, std::exception_ptr error = nullptr);

    std::vector<Call> calls() const;
    // Every handle made so far, in creation order.
    std::vector<std::shared_ptr<FakeWakeAssertion>> handles() const;
    // The handles made for one kind (the handle of the other kind for `wrongKind` counts under the
    // requested kind).
    std::vector<std::shared_ptr<FakeWakeAssertion>> handles(PowerAssertionKind requested) const;

  private:
    std::shared_ptr<WakeAssertionHandle> make(PowerAssertionKind kind, const std::string& reason);

    mutable std::mutex lock_;
    std::map<PowerAssertionKind, std::pair<Behaviour, std::exception_ptr>> behaviours_;
    std::vector<Call> calls_;
    std::vector<std::pair<PowerAssertionKind, std::shared_ptr<FakeWakeAssertion>>> handles_;
};

}  // namespace velto::testing
