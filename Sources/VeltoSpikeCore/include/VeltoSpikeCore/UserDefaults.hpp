#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velto {

// A key (or suite name) that is not a plain file name: empty, ".", "..", or holding "/" or NUL.
class UserDefaultsKeyError : public std::invalid_argument {
public:
    explicit UserDefaultsKeyError(const std::string& key);
};

// The user-defaults database: one directory per suite under $XDG_CONFIG_HOME (default
// ~/.config), one file per key holding the value's bytes, each written atomically.
class UserDefaults {
public:
    // The database of a suite; nullopt when the name is not a plain file name.
    static std::optional<UserDefaults> suite(const std::string& suiteName);
    // The suite of a given directory (tests and tools).
    static UserDefaults atDirectory(std::string directory);
    // The application's own database: the suite of the main bundle identifier, or "velto".
    static UserDefaults standard();

    static bool isPlainName(std::string_view name);

    // The bytes under the key; nullopt when the key is missing, unreadable or not a plain name.
    std::optional<std::string> dataForKey(const std::string& key) const;
    // Stores bytes under the key, replacing what was there. Throws UserDefaultsKeyError (nothing
    // written) for a key that is not a plain name, fs::FileError when the write fails.
    void setData(const std::string& key, std::string_view bytes) const;
    // Deletes the key's value; a missing value is fine. Throws UserDefaultsKeyError for a bad key.
    void removeObject(const std::string& key) const;

    const std::string& directory() const { return directory_; }
    bool operator==(const UserDefaults&) const = default;

private:
    explicit UserDefaults(std::string directory) : directory_(std::move(directory)) {}
    std::string pathForKey(const std::string& key) const;
    std::string directory_;
};

}  // namespace velto
