#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VeltoSpikeCore/RawValue.hpp"

namespace velto {

// What an idle-sleep assertion keeps awake. systemIdleSleep keeps the machine from idle sleep while
// the display may sleep; displayIdleSleep keeps the display on, and with it the machine.
enum class PowerAssertionKind { systemIdleSleep, displayIdleSleep };
constexpr std::array<std::pair<PowerAssertionKind, std::string_view>, 2> rawValueTable(PowerAssertionKind) {
    return {
        {{PowerAssertionKind::systemIdleSleep, "system"}, {PowerAssertionKind::displayIdleSleep, "display"}}};
}

// Every kind, in declaration order: system first, then display.
inline constexpr std::array<PowerAssertionKind, 2> allPowerAssertionKinds{
    PowerAssertionKind::systemIdleSleep, PowerAssertionKind::displayIdleSleep};

// The name an assertion is registered under when its creator gives none.
constexpr std::string_view assertionName(PowerAssertionKind kind) {
    return kind == PowerAssertionKind::systemIdleSleep ? "Velto Spike System Idle Lease"
                                                       : "Velto Spike Display Idle Lease";
}

// A failed call of the operating system's idle inhibitor. operation is "create " or "release " + the
// kind's raw value + " assertion"; result is the platform's return code (on Linux the negative errno
// of the failed D-Bus call). what(): operation + " failed with IOKit result 0x" + result as an
// unsigned 32-bit pattern in lower-case hexadecimal.
class PowerAssertionFailure : public std::exception {
  public:
    PowerAssertionFailure(std::string operation, std::int32_t result);

    const std::string& operation() const { return operation_; }
    std::int32_t result() const { return result_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const PowerAssertionFailure& other) const {
        return operation_ == other.operation_ && result_ == other.result_;
    }

  private:
    std::string operation_;
    std::int32_t result_;
    std::string description_;
};

// Anything that holds one assertion. Handles are shared by reference (std::shared_ptr) and never copied.
class WakeAssertionHandle {
  public:
    WakeAssertionHandle() = default;
    WakeAssertionHandle(const WakeAssertionHandle&) = delete;
    WakeAssertionHandle& operator=(const WakeAssertionHandle&) = delete;
    virtual ~WakeAssertionHandle() = default;

    virtual PowerAssertionKind kind() const = 0;
    // The assertion is still held.
    virtual bool isActive() const = 0;
    // Gives the assertion up; may throw.
    virtual void release() = 0;
};

// One idle-sleep assertion of the operating system, held from construction until release() or
// destruction. Release is idempotent and the platform is called at most once, even when several
// threads release at the same moment.
class PowerAssertion final : public WakeAssertionHandle {
  public:
    // Holds a new assertion named `reason` (also when empty), or the kind's default name when absent.
    // Throws PowerAssertionFailure when the platform refuses.
    explicit PowerAssertion(PowerAssertionKind kind, std::optional<std::string> reason = std::nullopt);
    // Releases the assertion; an error of that release is ignored.
    ~PowerAssertion() override;

    PowerAssertionKind kind() const override { return kind_; }
    bool isActive() const override;
    // Throws PowerAssertionFailure when the platform's release fails; the assertion counts as
    // released either way and no second attempt is made.
    void release() override;

  private:
    mutable std::mutex lock_;
    std::optional<std::uint32_t> assertionID_;
    const PowerAssertionKind kind_;
};

}  // namespace velto
