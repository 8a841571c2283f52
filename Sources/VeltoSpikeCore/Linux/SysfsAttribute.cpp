/*
 * Reads small attribute files as trimmed text, and parses them as whole signed 64-bit decimal
 * integers; both return nullopt when the file cannot be read or the content does not parse.
 */
#include "VeltoSpikeCore/Linux/SysfsAttribute.hpp"

#include <charconv>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::platform {

std::optional<std::string> readAttribute(const std::string& path) {
    const auto content = fs::readSmallFile(path);
    if (!content) {
        return std::nullopt;
    }
    return text::trimmed(*content);
}

std::optional<std::int64_t> readIntegerAttribute(const std::string& path) {
    const auto value = readAttribute(path);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    std::int64_t result = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), result);
    // The end check rejects text such as "42abc", where parsing stops at 'a', instead of returning
    // 42; a number too large for int64 fails through the error code.
    if (error != std::errc() || end != value->data() + value->size()) {
        return std::nullopt;
    }
    return result;
}

}  // namespace velto::platform
