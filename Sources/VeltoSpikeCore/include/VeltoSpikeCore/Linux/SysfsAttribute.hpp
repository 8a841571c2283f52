#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Reading single-value attribute files of sysfs.
namespace velto::platform {

// The file's text without surrounding white space; absent when it cannot be read.
std::optional<std::string> readAttribute(const std::string& path);

// The file's text as a decimal integer; absent when unreadable, empty or not exactly one integer.
std::optional<std::int64_t> readIntegerAttribute(const std::string& path);

}  // namespace velto::platform
