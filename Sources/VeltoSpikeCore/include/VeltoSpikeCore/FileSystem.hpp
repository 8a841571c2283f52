#pragma once

#include <sys/types.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velto::fs {

// Owns one file descriptor and closes it when it goes; movable, not copyable.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A file operation that failed; what() names the path and the system's reason.
class FileError : public std::runtime_error {
  public:
    FileError(std::string path, int errorNumber, const std::string& action);
    const std::string& path() const { return path_; }
    int errorNumber() const { return errorNumber_; }

  private:
    std::string path_;
    int errorNumber_;
};

// Creates a directory and every missing parent (mode 0755 before umask). An existing one is fine.
void createDirectories(const std::string& path);

// Writes the bytes so that a reader sees either the old file or the complete new one: a temporary
// file in the same directory, fsync, rename over the target, fsync of the directory. Missing
// directories are created first. Throws FileError.
void writeAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// The whole content of a file, or nullopt when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path);

// The first `limit` bytes of a small file (sysfs and /proc attributes), or nullopt.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit = 4096);

// Deletes a file. Returns 0, or the errno of the failure (ENOENT for a missing file).
int removeFile(const std::string& path);

}  // namespace velto::fs
