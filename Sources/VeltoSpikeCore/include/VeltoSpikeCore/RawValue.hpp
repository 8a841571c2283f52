#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velto {

// Enumerations with string raw values declare their table once, next to the enum:
//
//   enum class Colour { red, green };
//   constexpr std::array<std::pair<Colour, std::string_view>, 2> rawValueTable(Colour) {
//       return {{{Colour::red, "red"}, {Colour::green, "green"}}};
//   }
//
// rawValue(), fromRawValue<>() and the JSON helpers find the table by argument-dependent lookup.
template <typename E>
concept RawValueEnum = std::is_enum_v<E> && requires(E e) { rawValueTable(e); };

template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [candidate, raw] : rawValueTable(E{})) {
        if (candidate == value) {
            return raw;
        }
    }
    return {};
}

// Exact, case-sensitive match of one of the raw values.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [candidate, text] : rawValueTable(E{})) {
        if (text == raw) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace velto
