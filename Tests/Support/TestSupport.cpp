/*
 * Small test helpers: a self-removing temporary directory, a polling wait, scoped environment
 * variables, and paths into the build and source trees.
 */
#include "Support/TestSupport.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace velto::testing {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = platform::temporaryDirectory() + "/velto-test-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so pattern holds the
    // created path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // Errors are discarded so that the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryDirectory::operator/(std::string_view name) const {
    return platform::joinPath(path_, std::string(name));
}

std::string TemporaryDirectory::write(std::string_view relativePath, std::string_view content) const {
    const std::string path = *this / relativePath;
    fs::writeAtomically(path, content);
    return path;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The condition is tried before the deadline check, so it runs at least once even with a
        // zero limit.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) {
        const char* old = std::getenv(name.c_str());
        // nullopt records that the variable was unset, so the destructor unsets it rather than
        // leaving it set to an empty value.
        saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

// VELTO_BINARY_DIR and VELTO_SOURCE_DIR must be defined as string macros when this file is
// compiled.
std::string binaryPath(std::string_view relative) { return platform::joinPath(VELTO_BINARY_DIR, std::string(relative)); }
std::string sourcePath(std::string_view relative) { return platform::joinPath(VELTO_SOURCE_DIR, std::string(relative)); }

}  // namespace velto::testing
