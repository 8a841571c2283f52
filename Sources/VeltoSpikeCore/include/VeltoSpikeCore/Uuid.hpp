#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// A 128-bit UUID (libuuid). Text form: 36 characters, lower-case hexadecimal with hyphens.
class Uuid {
  public:
    Uuid() = default;  // the nil UUID
    static Uuid random();
    // A version-4 UUID from a per-thread generator seeded once from the system's entropy, so that no
    // system call is made after a thread's first. For identifiers that must only be unique within the
    // process (lease receipts), never for secrets.
    static Uuid pseudoRandom();
    // Parses the standard 36-character hyphenated form (either letter case); anything else fails.
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;  // NOLINT(modernize-use-nullptr): defaulted comparison

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace velto
