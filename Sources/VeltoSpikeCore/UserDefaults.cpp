/*
 * File-backed key-value storage. Each UserDefaults names a directory, and each key is one file in
 * that directory holding raw bytes. Named suites live under the user's configuration home, which
 * is taken from XDG_CONFIG_HOME, then HOME, then the user database, in that order. Keys and suite
 * names must pass isPlainName, so neither can reach outside its directory.
 */
#include "VeltoSpikeCore/UserDefaults.hpp"

#include <unistd.h>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace velto {
namespace {

std::string configHome() {
    const std::string xdg = platform::environment("XDG_CONFIG_HOME", "");
    // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config. When HOME is empty, the
    // user-database entry for the effective user is used, and failing that the temporary
    // directory.
    if (!xdg.empty() && xdg.front() == '/') {
        return xdg;
    }
    std::string home = platform::environment("HOME", "");
    if (home.empty()) {
        home = platform::homeDirectoryForUser(geteuid()).value_or(platform::temporaryDirectory());
    }
    return platform::joinPath(home, ".config");
}

}  // namespace

UserDefaultsKeyError::UserDefaultsKeyError(const std::string& key)
    : std::invalid_argument("user-defaults key \"" + key + "\" is not a plain file name") {}

bool UserDefaults::isPlainName(std::string_view name) {
    // Accepts a single path component only: no slash, no NUL, neither dot nor dot-dot, and at most
    // 255 bytes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.size() <= 255;
}

std::optional<UserDefaults> UserDefaults::suite(const std::string& suiteName) {
    if (!isPlainName(suiteName)) {
        return std::nullopt;
    }
    return UserDefaults(platform::joinPath(configHome(), suiteName));
}

UserDefaults UserDefaults::atDirectory(std::string directory) { return UserDefaults(std::move(directory)); }

UserDefaults UserDefaults::standard() {
    const auto identifier = platform::mainBundleIdentifier();
    if (identifier) {
        if (auto defaults = suite(*identifier)) {
            return *defaults;
        }
    }
    // When the bundle identifier is missing or not a plain name, the fixed suite is used instead;
    // that name passes isPlainName, so the dereference holds.
    return *suite("velto");
}

std::string UserDefaults::pathForKey(const std::string& key) const {
    if (!isPlainName(key)) {
        throw UserDefaultsKeyError(key);
    }
    return platform::joinPath(directory_, key);
}

std::optional<std::string> UserDefaults::dataForKey(const std::string& key) const {
    // Unlike pathForKey, a bad key here reads as absent instead of throwing.
    if (!isPlainName(key)) {
        return std::nullopt;
    }
    return fs::readFile(pathForKey(key));
}

void UserDefaults::setData(const std::string& key, std::string_view bytes) const {
    // Mode 0600 limits the file to its owner for reading and writing. A bad key throws
    // UserDefaultsKeyError from pathForKey before anything is written.
    fs::writeAtomically(pathForKey(key), bytes, 0600);
}

void UserDefaults::removeObject(const std::string& key) const { fs::removeFile(pathForKey(key)); }

}  // namespace velto
