/*
 * Small POSIX file helpers that report errors either as a FileError, carrying the path and errno,
 * or as an empty optional. writeAtomically writes a uniquely named temporary next to the target,
 * syncs it and renames it over the target, so readers see either the old content or the new.
 * UniqueFd closes the descriptor it owns when it is reset.
 */
#include "VeltoSpikeCore/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace velto::fs {
namespace {

// Returns "." for a bare name and "/" for a file at the root; otherwise it returns everything
// before the last slash, so "a/b/c" gives "a/b".
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Twelve characters drawn from 36 symbols by a per-thread generator, so concurrent callers need no
// lock. Uniqueness is finally enforced by O_EXCL in writeAtomically, not here.
std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix(12, '0');
    for (auto& c : suffix) {
        c = digits[generator() % (sizeof(digits) - 1)];
    }
    return suffix;
}

}  // namespace

FileError::FileError(std::string path, int errorNumber, const std::string& action)
    : std::runtime_error(action + " " + path + ": " + std::strerror(errorNumber)),
      path_(std::move(path)),
      errorNumber_(errorNumber) {}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// Recurses up to the first ancestor that exists, then creates each missing level with mode 0755 on
// the way back. EEXIST is ignored, so a directory created concurrently does not fail the call,
// while an existing non-directory raises ENOTDIR.
void createDirectories(const std::string& path) {
    if (path.empty()) {
        return;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            throw FileError(path, ENOTDIR, "cannot create directory");
        }
        return;
    }
    const std::string parent = parentOf(path);
    // parentOf returns "/" for "/" and "." for ".", and that self-parent ends the recursion.
    if (parent != path) {
        createDirectories(parent);
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw FileError(path, errno, "cannot create directory");
    }
}

void writeAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    const std::string directory = parentOf(path);
    createDirectories(directory);
    const std::string temporary = path + ".tmp-" + randomSuffix();
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        throw FileError(temporary, errno, "cannot create");
    }
    // Saves errno before unlink can overwrite it, removes the temporary file, and then throws with
    // the target path.
    auto fail = [&](const char* action) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw FileError(path, error, action);
    };
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write");
        }
        written += static_cast<size_t>(n);
    }
    // fchmod sets the mode exactly, because the mode given to open is reduced by the umask.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
        fail("cannot write");
    }
    // release gives up ownership first, so a failed close is reported once and is not repeated by
    // the destructor.
    if (::close(fd.release()) != 0) {
        fail("cannot write");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fail("cannot replace");
    }
    // Syncing the directory makes the rename itself durable. Failing to open the directory is not
    // treated as an error.
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

std::optional<std::string> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

// Reads at most limit bytes and returns whatever it got, so a longer file is silently cut at
// limit. Callers that must detect this ask for one byte more than they accept.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::string content(limit, '\0');
    size_t filled = 0;
    while (filled < limit) {
        const ssize_t n = ::read(fd.get(), content.data() + filled, limit - filled);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<size_t>(n);
    }
    content.resize(filled);
    return content;
}

// Returns 0 on success or the errno value on failure, and never throws.
int removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace velto::fs
