/*
 * Ties an idle inhibitor to the lifetime of a PowerAssertion. The constructor creates the
 * inhibitor or throws, release gives it back at most once, and the destructor releases whatever is
 * left while swallowing errors. Failures carry the operation name and the raw result code in
 * hexadecimal.
 */
#include "VeltoSpikeCore/PowerAssertion.hpp"

#include <charconv>
#include <iterator>

#include "Linux/IdleInhibitor.hpp"

namespace velto {
namespace {

std::string operationName(std::string_view verb, PowerAssertionKind kind) {
    return std::string(verb) + " " + std::string(rawValue(kind)) + " assertion";
}

}  // namespace

PowerAssertionFailure::PowerAssertionFailure(std::string operation, std::int32_t result)
    : operation_(std::move(operation)), result_(result) {
    char hex[8];
    // Negative results are reinterpreted as unsigned, so -1 prints as ffffffff. A 32-bit value
    // needs at most eight hex digits, which is why the buffer holds eight characters and no
    // terminator.
    const auto end = std::to_chars(std::begin(hex), std::end(hex), static_cast<std::uint32_t>(result), 16).ptr;
    description_ = operation_ + " failed with IOKit result 0x" + std::string(hex, end);
}

PowerAssertion::PowerAssertion(PowerAssertionKind kind, std::optional<std::string> reason) : kind_(kind) {
    // Without a reason, the kind's default assertion name labels the inhibitor.
    const std::string name = reason ? *reason : std::string(assertionName(kind));
    std::uint32_t identifier = 0;
    const std::int32_t result = idle_inhibitor::create(kind, name, identifier);
    if (result != 0) {
        throw PowerAssertionFailure(operationName("create", kind), result);
    }
    // Set only on success, so a constructor that throws leaves nothing to release.
    assertionID_ = identifier;
}

PowerAssertion::~PowerAssertion() {
    try {
        release();
    } catch (...) {
        // Discarding an assertion gives it up; a failure of that has nowhere to go.
    }
}

bool PowerAssertion::isActive() const {
    std::lock_guard guard(lock_);
    return assertionID_.has_value();
}

void PowerAssertion::release() {
    std::optional<std::uint32_t> identifier;
    {
        std::lock_guard guard(lock_);
        // Swapping under the lock empties the slot first. Of two concurrent release calls, only
        // one reaches the inhibitor and the other returns at once. The identifier is also gone
        // when the release below fails, so a failed release is not tried again.
        identifier.swap(assertionID_);
    }
    if (!identifier) {
        return;
    }
    const std::int32_t result = idle_inhibitor::release(*identifier);
    if (result != 0) {
        throw PowerAssertionFailure(operationName("release", kind_), result);
    }
}

}  // namespace velto
