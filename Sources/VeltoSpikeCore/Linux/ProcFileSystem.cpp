/*
 * Reads process records from a proc-style tree. allProcesses lists numeric entries with raw
 * getdents64 and reads each one's stat file, either relative to the directory or through the
 * injected opener with a full path. It parses each stat file with parseStatLine and adds the exe
 * link target. lookup does the same for one pid and also checks the status file to reject thread
 * ids. Boot time from the root's stat file and the clock tick rate are read once at construction;
 * they turn the start-tick field into seconds and microseconds. Paths are built in fixed stack
 * buffers rather than strings.
 */
#include "VeltoSpikeCore/ProcFileSystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto {
namespace {

// The longest name a process record carries, in bytes.
constexpr size_t nameCapacity = 32;
// Longest executable path read from the exe link.
constexpr size_t pathCapacity = 4096;
// A stat line is a few hundred bytes; the fields up to the start time always fit.
constexpr size_t statCapacity = 4096;

// Closes a descriptor on every path out of a scope.
class Descriptor {
  public:
    // A negative descriptor means there is nothing to close; copying is deleted so each descriptor
    // is closed exactly once.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Writes the decimal digits of a non-negative pid at `out`; returns the position after them.
char* appendDecimal(char* out, std::int32_t value) {
    char digits[12];
    int count = 0;
    auto v = static_cast<std::uint32_t>(value);
    // Digits come out least significant first and are then written in reverse; for example, 4071
    // is collected as '1','7','0','4' and emitted as "4071". The do-while loop makes 0 produce
    // "0". The caller must leave room for up to 10 digits.
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

// Writes no terminator; the caller must ensure that the buffer has room.
char* appendText(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

bool isAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Pure ASCII is copied as it stands; anything else goes through text::decodeUtf8Lossy.
std::string decoded(std::string_view bytes) {
    return isAscii(bytes) ? std::string(bytes) : text::decodeUtf8Lossy(bytes);
}

// Reads an unsigned decimal number at `p`; false unless at least one digit is there.
bool parseUnsigned(const char*& p, const char* end, std::uint64_t& value) {
    const char* start = p;
    std::uint64_t v = 0;
    // Stops at the first non-digit and leaves p there, which is where the caller resumes. The
    // value is written even on failure (as 0).
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
    }
    value = v;
    return p != start;
}

// An optional leading minus sign is accepted. The magnitude is negated in unsigned arithmetic
// before the cast, so "-1" becomes 1, then 2^64-1, then -1. A lone "-" fails, with p already past
// it.
bool parseSigned(const char*& p, const char* end, std::int64_t& value) {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    std::uint64_t magnitude = 0;
    if (!parseUnsigned(p, end, magnitude)) {
        return false;
    }
    value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    return true;
}

// Stops on the separating space, leaving p where the caller's field loop expects it.
void skipField(const char*& p, const char* end) {
    while (p < end && *p != ' ') {
        ++p;
    }
}

// "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
// cutime cstime priority nice threads itrealvalue starttime ...". The name may hold spaces and
// parentheses, so it runs from the first "(" to the last ")".
bool parseStatLine(const char* data, size_t length, std::uint64_t bootTime, std::uint64_t ticksPerSecond,
                   ProcessSnapshot& out) {
    const char* p = data;
    const char* end = data + length;
    std::int64_t pid = 0;
    // The line must begin with a number followed by " (".
    if (!parseSigned(p, end, pid) || end - p < 2 || p[0] != ' ' || p[1] != '(') {
        return false;
    }
    const char* nameStart = p + 2;
    const char* nameEnd = end;
    // Scans back from the end to the last ')', so a name holding parentheses survives. For
    // example, "12 (a) b) S 1 ..." gives the name "a) b". No ')' at all rejects the line.
    while (nameEnd > nameStart && nameEnd[-1] != ')') {
        --nameEnd;
    }
    if (nameEnd == nameStart) {
        return false;
    }
    --nameEnd;  // at the closing parenthesis
    p = nameEnd + 1;

    std::int64_t parent = 0;
    std::uint64_t startTicks = 0;
    // Field 3 (state) comes first after the name; field 4 is the parent, field 22 the start time.
    for (int field = 3; field <= 22; ++field) {
        // Each field must be preceded by exactly one space. Fields are counted from 3 up to 22, so
        // anything after the start time is never read.
        if (p >= end || *p != ' ') {
            return false;
        }
        ++p;
        if (field == 4) {
            if (!parseSigned(p, end, parent)) {
                return false;
            }
        } else if (field == 22) {
            if (!parseUnsigned(p, end, startTicks)) {
                return false;
            }
        } else {
            skipField(p, end);
        }
    }

    std::string_view name(nameStart, static_cast<size_t>(nameEnd - nameStart));
    // The name is cut at its first NUL and at 32 bytes; when there is no NUL, find returns npos
    // and the minimum is nameCapacity.
    name = name.substr(0, std::min(name.find('\0'), nameCapacity));
    out.pid = static_cast<std::int32_t>(pid);
    out.parentPID = static_cast<std::int32_t>(parent);
    out.name = decoded(name);
    // For example, with startTicks 12345, 100 ticks per second and btime 1000, the result is 1000
    // + 123 = 1123 seconds and 45 * 1000000 / 100 = 450000 microseconds.
    out.startTimeSeconds = bootTime + startTicks / ticksPerSecond;
    out.startTimeMicroseconds = (startTicks % ticksPerSecond) * 1000000 / ticksPerSecond;
    return true;
}

// Returns 0 when the stat file is unreadable or has no btime line, so start times are then counted
// from boot rather than from the epoch.
std::uint64_t readBootTime(const std::string& root) {
    const auto content = fs::readFile(root + "/stat");
    if (!content) {
        return 0;
    }
    std::string_view rest(*content);
    while (!rest.empty()) {
        // find returns npos on a last line without a newline; clamping to size takes the rest of
        // the text as that line.
        const size_t lineEnd = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, lineEnd);
        if (line.starts_with("btime ")) {
            const char* p = line.data() + 6;
            std::uint64_t value = 0;
            return parseUnsigned(p, line.data() + line.size(), value) ? value : 0;
        }
        rest.remove_prefix(std::min(lineEnd + 1, rest.size()));
    }
    return 0;
}

std::uint64_t clockTicksPerSecond() {
    // Computed once per process; a non-positive sysconf result falls back to 100 ticks per second.
    static const std::uint64_t ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{100};
    }();
    return ticks;
}

// Reads the whole small file behind `fd` into `buffer`; -1 with errno on failure.
ssize_t readOnce(int fd, char* buffer, size_t capacity) {
    ssize_t n = 0;
    // One read, retried only on EINTR; only the first capacity bytes of a longer file are seen.
    do {
        n = ::read(fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The thread group of a task from its status file: nothing when it cannot be read.
std::optional<std::int64_t> threadGroup(int fd) {
    char buffer[statCapacity];
    const ssize_t n = readOnce(fd, buffer, sizeof buffer);
    if (n <= 0) {
        return std::nullopt;
    }
    const std::string_view text(buffer, static_cast<size_t>(n));
    // The leading newline means Tgid must begin a line after the first one; adding 6 below skips
    // "\nTgid:".
    const size_t at = text.find("\nTgid:");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const char* p = text.data() + at + 6;
    const char* end = text.data() + text.size();
    while (p < end && (*p == ' ' || *p == '\t')) {
        ++p;
    }
    std::int64_t value = 0;
    return parseSigned(p, end, value) ? std::optional(value) : std::nullopt;
}

}  // namespace

// The default instance reads /proc without an opener.
ProcFileSystem::ProcFileSystem() : ProcFileSystem("/proc") {}

// readBootTime(root_) relies on root_ already being initialised, which holds only while root_ is
// declared before bootTimeSeconds_.
ProcFileSystem::ProcFileSystem(std::string root, Opener opener)
    : root_(std::move(root)),
      opener_(std::move(opener)),
      bootTimeSeconds_(readBootTime(root_)),
      ticksPerSecond_(clockTicksPerSecond()) {}

// A function-local static, built on the first call and shared afterwards.
const ProcFileSystem& ProcFileSystem::system() {
    static const ProcFileSystem instance;
    return instance;
}

// When an opener is set, it receives the full path and its descriptor is used in place of open's.
int ProcFileSystem::openFile(const char* path) const {
    if (opener_) {
        return opener_(path);
    }
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

// Returns an empty list when the root cannot be opened. Processes that vanish, or whose stat file
// cannot be read or parsed, between listing and reading are skipped.
std::vector<ProcessSnapshot> ProcFileSystem::allProcesses() const {
    std::vector<ProcessSnapshot> result;
    const Descriptor directory(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        return result;
    }

    // The pid list: every entry whose name is all digits.
    std::vector<std::int32_t> pids;
    pids.reserve(1024);
    alignas(8) char entries[32768];
    while (true) {
        // Reads raw directory records until the call returns 0 at the end or a negative value on
        // error.
        const long n = ::syscall(SYS_getdents64, directory.get(), entries, sizeof entries);
        if (n <= 0) {
            break;
        }
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
            // The offset advances before any filtering, so skipping an entry still moves on to the
            // next record.
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            // A first character of 1 to 9 excludes names such as "self" and dot entries, as well
            // as leading zeros.
            if (*name < '1' || *name > '9') {
                continue;
            }
            std::int64_t pid = 0;
            // Accumulation stops once the value passes INT32_MAX. The name is then not at its NUL,
            // so an over-long number such as "4294967296" is rejected.
            for (; *name >= '0' && *name <= '9' && pid <= INT32_MAX; ++name) {
                pid = pid * 10 + (*name - '0');
            }
            if (*name == '\0' && pid <= INT32_MAX) {
                pids.push_back(static_cast<std::int32_t>(pid));
            }
        }
    }

    result.reserve(pids.size());
    // Paths are "<pid>/stat" relative to the directory; an opener is given "<root>/<pid>/stat".
    char path[pathCapacity];
    char* relative = path;
    if (opener_) {
        // The 32 spare bytes cover '/', up to 10 digits, "/stat" or "/exe", and the terminator.
        if (root_.size() + 32 > sizeof path) {
            return result;
        }
        // With an opener, path holds "<root>/" and relative points just past it, so writing the
        // same digits yields the full path. Without an opener, path and relative coincide.
        relative = appendText(path, root_);
        *relative++ = '/';
    }
    char stat[statCapacity];
    char link[pathCapacity];
    for (const std::int32_t pid : pids) {
        // Copying 6 bytes includes the terminating NUL.
        char* end = appendDecimal(relative, pid);
        std::memcpy(end, "/stat", 6);
        const Descriptor file(opener_ ? opener_(path)
                                      : ::openat(directory.get(), relative, O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            continue;
        }
        const ssize_t n = readOnce(file.get(), stat, sizeof stat);
        if (n <= 0) {
            continue;
        }
        // The record is parsed in place and removed again if parsing fails.
        ProcessSnapshot& snapshot = result.emplace_back();
        if (!parseStatLine(stat, static_cast<size_t>(n), bootTimeSeconds_, ticksPerSecond_, snapshot)) {
            result.pop_back();
            continue;
        }
        // "/exe" overwrites "/stat" at the same position; the 5 bytes include the NUL. The link is
        // resolved relative to the opened directory whether or not an opener is set.
        std::memcpy(end, "/exe", 5);
        // readlinkat writes no terminator, so only length bytes are used; a target of pathCapacity
        // bytes or more is cut at the buffer's end.
        const ssize_t length = ::readlinkat(directory.get(), relative, link, sizeof link);
        if (length > 0) {
            snapshot.executablePath = decoded(std::string_view(link, static_cast<size_t>(length)));
        }
    }
    // getdents64 order is arbitrary, so the result is sorted by pid.
    ProcessProbe::sortByPID(result);
    return result;
}

ProcessLookupResult ProcFileSystem::lookup(std::int32_t pid) const {
    // Pid 0 and negative values are never processes.
    if (pid < 1) {
        return ProcessLookupResult::missing();
    }
    std::string path = root_;
    path += '/';
    path += std::to_string(pid);
    // The directory part's length is kept so that the same string can be reused for the status
    // path.
    const size_t directoryLength = path.size();
    path += "/stat";

    char stat[statCapacity];
    ssize_t n = 0;
    {
        // errno is cleared so that an opener failing without setting it gives inaccessible(0)
        // rather than a stale error.
        errno = 0;
        const Descriptor file(openFile(path.c_str()));
        if (file.get() < 0) {
            const int error = errno;
            // ENOENT or ESRCH means the process is gone; any other error, such as EACCES, is
            // reported as inaccessible.
            return error == ENOENT || error == ESRCH ? ProcessLookupResult::missing()
                                                     : ProcessLookupResult::inaccessible(error);
        }
        errno = 0;
        n = readOnce(file.get(), stat, sizeof stat);
        if (n < 0) {
            const int error = errno;
            return error == ESRCH ? ProcessLookupResult::missing() : ProcessLookupResult::inaccessible(error);
        }
    }
    ProcessSnapshot snapshot;
    if (!parseStatLine(stat, static_cast<size_t>(n), bootTimeSeconds_, ticksPerSecond_, snapshot)) {
        // An empty read reaches here too, since an empty line fails to parse.
        return ProcessLookupResult::inaccessible(0);
    }

    // Every thread has an entry of its own under the root, hidden from the listing; a pid that names
    // a thread of another process is no process.
    path.resize(directoryLength);
    path += "/status";
    {
        // An unreadable status file leaves the lookup accepted. A Tgid different from the pid
        // marks a thread; for example, thread 1235 of process 1234 reports Tgid 1234 and is
        // reported missing.
        const Descriptor file(openFile(path.c_str()));
        if (file.get() >= 0) {
            const auto group = threadGroup(file.get());
            if (group && *group != pid) {
                return ProcessLookupResult::missing();
            }
        }
    }
    // Reads the link by full path, without the opener.
    snapshot.executablePath = executablePath(pid);
    return ProcessLookupResult::running(std::move(snapshot));
}

// Applies this instance's boot time and tick rate to a stat line supplied by the caller.
std::optional<ProcessSnapshot> ProcFileSystem::parseStat(std::string_view line) const {
    ProcessSnapshot snapshot;
    if (!parseStatLine(line.data(), line.size(), bootTimeSeconds_, ticksPerSecond_, snapshot)) {
        return std::nullopt;
    }
    return snapshot;
}

// Returns nothing for pids below 1 or when the link cannot be read.
std::optional<std::string> ProcFileSystem::executablePath(std::int32_t pid) const {
    if (pid < 1) {
        return std::nullopt;
    }
    const std::string path = root_ + "/" + std::to_string(pid) + "/exe";
    char link[pathCapacity];
    const ssize_t length = ::readlink(path.c_str(), link, sizeof link);
    if (length <= 0) {
        return std::nullopt;
    }
    return decoded(std::string_view(link, static_cast<size_t>(length)));
}

}  // namespace velto
