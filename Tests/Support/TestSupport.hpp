#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velto::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    // path()/name
    std::string operator/(std::string_view name) const;
    // Writes a file below the directory (parents created), returns its path.
    std::string write(std::string_view relativePath, std::string_view content) const;

private:
    std::string path_;
};

// Polls the condition every 10 ms until it holds or the limit passes; returns whether it held.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sets environment variables of this process for its lifetime; the previous values come back after.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& variables);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Path of a file in the build tree (VELTO_BINARY_DIR) or source tree (VELTO_SOURCE_DIR).
std::string binaryPath(std::string_view relative);
std::string sourcePath(std::string_view relative);

}  // namespace velto::testing
