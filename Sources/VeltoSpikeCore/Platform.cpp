/*
 * Answers platform questions from the environment and the user database. It covers directory roots
 * that environment variables can override, the effective user's home and data directories, and a
 * process-wide bundle identifier kept behind a mutex. Every environment lookup treats an unset or
 * empty variable as absent and uses the fallback.
 */
#include "VeltoSpikeCore/Platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace velto::platform {

std::string environment(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    // An empty value counts as unset: for example, VELTO_SYSFS_ROOT set to "" still gives "/sys".
    return (value != nullptr && *value != '\0') ? std::string(value) : fallback;
}

std::string sysfsRoot() { return environment("VELTO_SYSFS_ROOT", "/sys"); }
std::string serviceDirectory() { return environment("VELTO_SERVICE_DIRECTORY", "/run"); }
std::string trustDirectory() { return environment("VELTO_TRUST_DIRECTORY", "/etc/velto/trust"); }

std::optional<std::string> homeDirectoryForUser(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no size hint; 16384 bytes is then the first guess.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats until
        // it fits.
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // No entry, a lookup error or an empty home directory all give nullopt, so callers never
        // build paths on an empty base.
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }
}

std::string joinPath(const std::string& base, const std::string& name) {
    // For example, ("/home/a", "x") and ("/home/a/", "x") both give "/home/a/x", while ("", "x")
    // gives "x". The name is not checked for a leading slash.
    if (base.empty()) {
        return name;
    }
    if (base.back() == '/') {
        return base + name;
    }
    return base + "/" + name;
}

std::optional<std::string> applicationSupportDirectory() {
    const auto home = homeDirectoryForUser(geteuid());
    if (!home) {
        return std::nullopt;
    }
    // Resolves to .local/share under the effective user's home, for example /home/a/.local/share.
    return joinPath(joinPath(*home, ".local"), "share");
}

std::string temporaryDirectory() { return environment("TMPDIR", "/tmp"); }

namespace {
std::mutex bundleLock;
std::optional<std::string>& bundleIdentifier() {
    // A function-local static that is read and written only while bundleLock is held.
    static std::optional<std::string> value;
    return value;
}
}  // namespace

std::optional<std::string> mainBundleIdentifier() {
    const std::lock_guard guard(bundleLock);
    return bundleIdentifier();
}

void setMainBundleIdentifier(std::optional<std::string> identifier) {
    const std::lock_guard guard(bundleLock);
    bundleIdentifier() = std::move(identifier);
}

}  // namespace velto::platform
