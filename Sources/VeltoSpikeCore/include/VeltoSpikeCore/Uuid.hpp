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
    // Parses the standard 36-character hyphenated form (either letter case); anything else fails.
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace velto
