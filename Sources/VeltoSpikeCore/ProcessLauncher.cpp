/*
 * Runs external programs through posix_spawn. Each standard stream is inherited, sent to /dev/null
 * or connected to a pipe. All other descriptors are closed in the child, its signal mask is
 * cleared and common signals are reset to their defaults. run drives a single poll loop that feeds
 * inputData to the child, collects its output up to outputLimit, and notices the exit through a
 * pidfd or, without one, through periodic waitpid calls. A deadline ends the child with SIGKILL.
 * spawnChild and spawnDetached start children without pipes; only spawnDetached reaps its child,
 * on a background thread.
 */
#include "VeltoSpikeCore/ProcessLauncher.hpp"

#include "VeltoSpikeCore/FileSystem.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

// Used as the child's environment when the request supplies none.
extern char** environ;  // NOLINT

namespace velto {
namespace {

using Fd = fs::UniqueFd;

struct Pipe {
    Fd parent;
    Fd child;
};

// Both ends are close-on-exec. dup2 into 0–2 in the child clears that flag on the copy, so only
// the duplicated end survives the exec.
Pipe makePipe(bool parentReads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    Pipe p;
    p.parent = Fd(parentReads ? fds[0] : fds[1]);
    p.child = Fd(parentReads ? fds[1] : fds[0]);
    return p;
}

// RAII owners that keep init and destroy paired even when spawn throws.
class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
  public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_{};
};

// pid stays -1 until posix_spawn fills it in.
struct Spawned {
    pid_t pid = -1;
    std::array<Fd, 3> pipes;  // parent ends for stdin, stdout, stderr
};

Spawned spawn(const ProcessLaunchRequest& request) {
    Spawned result;
    // The child ends stay open here until spawn returns, so posix_spawn can duplicate them. They
    // are closed when the function returns, so the parent holds no write end of an output pipe and
    // sees end of file once the child side closes.
    std::array<Fd, 3> childEnds;
    FileActions actions;
    const std::array<StreamDisposition, 3> dispositions{request.standardInput, request.standardOutput,
                                                        request.standardError};
    // The stream index equals the descriptor number: 0 is stdin, 1 is stdout, 2 is stderr.
    for (int stream = 0; stream < 3; ++stream) {
        switch (dispositions[static_cast<size_t>(stream)]) {
            case StreamDisposition::inherit:
                break;
            case StreamDisposition::null:
                posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null",
                                                 stream == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case StreamDisposition::pipe: {
                // stdout and stderr pipes are read by the parent, and the stdin pipe is written by
                // it.
                Pipe p = makePipe(stream != 0);
                posix_spawn_file_actions_adddup2(actions.get(), p.child.get(), stream);
                result.pipes[static_cast<size_t>(stream)] = std::move(p.parent);
                childEnds[static_cast<size_t>(stream)] = std::move(p.child);
                break;
            }
        }
    }
    // Nothing else the parent holds open (an inhibitor descriptor, a socket) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    SpawnAttributes attributes;
    // With an empty mask the child starts with no blocked signals. SETSIGDEF resets the listed
    // signals to their default action, so a signal the parent ignores, such as SIGPIPE, is not
    // ignored in the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(attributes.get(), flags);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(attributes.get(), &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);

    // argv[0] is the executable path. The strings live in argvStorage because argv points into
    // their buffers.
    std::vector<std::string> argvStorage;
    argvStorage.reserve(request.arguments.size() + 1);
    argvStorage.push_back(request.executable);
    argvStorage.insert(argvStorage.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStorage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStorage;
    std::vector<char*> envp;
    char** environment = environ;
    // The environment is copied so the char* pointers are mutable and stay valid through
    // posix_spawn.
    if (request.environment) {
        envStorage = *request.environment;
        for (auto& e : envStorage) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        environment = envp.data();
    }

    // posix_spawn takes the path as given, without a PATH search. It returns an error number
    // rather than setting errno.
    const int rc = posix_spawn(&result.pid, request.executable.c_str(), actions.get(), attributes.get(),
                               argv.data(), environment);
    if (rc != 0) {
        throw ProcessLaunchError(request.executable, rc);
    }
    return result;
}

// Returns -1 when the call fails.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Appends only up to the limit, and reading carries on past it so the child is not stalled. For
// example, with limit 10, 8 bytes held and 5 arriving, 2 are appended and 3 are dropped.
void appendLimited(std::string& target, const char* data, size_t size, size_t limit) {
    if (target.size() < limit) {
        target.append(data, std::min(size, limit - target.size()));
    }
}

// Reads one buffer's worth, so that a child that writes without pause cannot keep the caller from
// its other pipe or its deadline. Returns false at end of file or on a read error.
bool readOnce(int fd, std::string& target, size_t limit) {
    // A return of true on EAGAIN keeps the pipe open with nothing read. End of file and other
    // errors return false, and the caller closes the pipe.
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            appendLimited(target, buffer, static_cast<size_t>(n), limit);
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Once the child has ended, everything it wrote is in the pipe: takes exactly what is buffered now,
// so a grandchild that still holds the write end (and may still be writing) cannot hold the caller.
void takeBuffered(int fd, std::string& target, size_t limit) {
    // FIONREAD reports the byte count buffered in the pipe right now. Reading stops once that
    // count is consumed.
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) {
        return;
    }
    auto left = static_cast<size_t>(available);
    char buffer[65536];
    while (left > 0) {
        const ssize_t n = ::read(fd, buffer, std::min(left, sizeof buffer));
        if (n > 0) {
            appendLimited(target, buffer, static_cast<size_t>(n), limit);
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Writes to the child's standard input. A child that closed its end gives EPIPE here; the SIGPIPE
// that comes with it is blocked and taken back, so it can never end the calling process.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    // If SIGPIPE was already pending before the write, it is left alone. Only a SIGPIPE raised by
    // this write is consumed.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !alreadyPending) {
        const timespec immediately{0, 0};
        // A zero timeout collects the pending SIGPIPE without waiting, retrying only on
        // interruption.
        while (::sigtimedwait(&pipeSignal, nullptr, &immediately) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // errno is restored because the signal calls above may overwrite the write's error.
    errno = error;
    return n;
}

// A signalled child gets the shell convention; for example, SIGKILL (9) gives exitStatus 137. Any
// other status leaves the outcome unchanged.
void recordStatus(int status, ProcessOutcome& outcome) {
    if (WIFEXITED(status)) {
        outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.terminationSignal = WTERMSIG(status);
        outcome.exitStatus = 128 + outcome.terminationSignal;
    }
}

// Retries on EINTR. Any other waitpid failure returns -1 and leaves the outcome untouched.
int waitForExit(pid_t pid, ProcessOutcome& outcome) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    recordStatus(status, outcome);
    return 0;
}

}  // namespace

ProcessLaunchError::ProcessLaunchError(const std::string& executable, int errorNumber)
    : std::runtime_error("cannot launch " + executable + ": " + std::strerror(errorNumber)),
      errorNumber_(errorNumber) {}

ProcessOutcome ProcessLauncher::run(const ProcessLaunchRequest& request) {
    Spawned child = spawn(request);
    ProcessOutcome outcome;
    // The pidfd turns readable when the child ends, whoever holds its pipes. Without one (an old
    // kernel), the exit is looked for with waitpid every few milliseconds instead.
    Fd pidfd(pidfdOpen(child.pid));
    constexpr int exitCheckMs = 20;

    // Non-blocking pipes make read and write return EAGAIN instead of stalling the loop.
    for (auto& fd : child.pipes) {
        if (fd) {
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        }
    }
    size_t inputOffset = 0;
    // With no input to send, stdin is closed at once so the child reads end of file.
    if (child.pipes[0] && request.inputData.empty()) {
        child.pipes[0].reset();
    }
    // Index 0 is stdin, which is never read, so it has no target.
    std::array<std::string*, 3> targets{nullptr, &outcome.standardOutput, &outcome.standardError};
    const bool hasDeadline = request.timeout.has_value();
    // The deadline is only consulted when hasDeadline is true; otherwise it is just the current
    // time.
    const auto deadline =
        std::chrono::steady_clock::now() + request.timeout.value_or(std::chrono::milliseconds(0));
    bool exited = false;
    bool reaped = false;

    while (!exited) {
        std::vector<pollfd> fds;
        if (child.pipes[0]) {
            fds.push_back({child.pipes[0].get(), POLLOUT, 0});
        }
        for (size_t s = 1; s < 3; ++s) {
            if (child.pipes[s]) {
                fds.push_back({child.pipes[s].get(), POLLIN, 0});
            }
        }
        if (pidfd) {
            fds.push_back({pidfd.get(), POLLIN, 0});
        }
        // With a pidfd, poll can block until something happens. Without one, it wakes every 20 ms
        // to retry waitpid.
        int waitMs = pidfd ? -1 : exitCheckMs;
        if (hasDeadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Adding 1 ms stops truncation from waking just before the deadline and spinning; for
            // example, 1500.4 ms left gives a count of 1500 and a wait of 1501. The clamp keeps
            // the value a non-negative int.
            const int leftMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60'000));
            waitMs = waitMs < 0 ? leftMs : std::min(waitMs, leftMs);
        }
        const int ready = ::poll(fds.data(), fds.size(), waitMs);
        if (ready < 0 && errno != EINTR) {
            break;  // cannot watch the child any more: take what is there and wait for it below
        }
        for (const auto& p : fds) {
            // On a timeout or EINTR, no revents are trusted.
            if (ready <= 0 || p.revents == 0) {
                continue;
            }
            if (pidfd && p.fd == pidfd.get()) {
                exited = true;
            } else if (child.pipes[0] && p.fd == child.pipes[0].get()) {
                const ssize_t n = writeWithoutSigpipe(p.fd, request.inputData.data() + inputOffset,
                                                      request.inputData.size() - inputOffset);
                if (n > 0) {
                    inputOffset += static_cast<size_t>(n);
                }
                // Stdin is closed once all input is written or on a hard error such as EPIPE.
                // EAGAIN and EINTR simply retry on the next readiness.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || inputOffset >= request.inputData.size()) {
                    child.pipes[0].reset();
                }
            } else {
                for (size_t s = 1; s < 3; ++s) {
                    if (child.pipes[s] && p.fd == child.pipes[s].get() &&
                        !readOnce(p.fd, *targets[s], request.outputLimit)) {
                        child.pipes[s].reset();
                    }
                }
            }
        }
        // Without a pidfd, the exit is detected by reaping directly, and reaped records that no
        // final wait is needed.
        if (!pidfd && !exited) {
            int status = 0;
            if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
                recordStatus(status, outcome);
                exited = reaped = true;
            }
        }
        // On timeout, reaped stays false, so the killed child is collected by waitForExit below.
        if (!exited && hasDeadline && std::chrono::steady_clock::now() >= deadline) {
            ::kill(child.pid, SIGKILL);
            if (request.newSession) {
                ::kill(-child.pid, SIGKILL);  // the child leads its own process group
            }
            outcome.timedOut = true;
            exited = true;
        }
    }
    // After the exit, only what is already buffered is taken, so a descendant still holding a
    // write end cannot block the return.
    for (size_t s = 1; s < 3; ++s) {
        if (child.pipes[s]) {
            takeBuffered(child.pipes[s].get(), *targets[s], request.outputLimit);
            child.pipes[s].reset();
        }
    }
    child.pipes[0].reset();
    // On the pidfd path and after a timeout, the child is reaped here.
    if (!reaped) {
        waitForExit(child.pid, outcome);
    }
    return outcome;
}

namespace {

// Streams that would be pipes go to the null device: nobody reads them.
ProcessLaunchRequest withoutPipes(ProcessLaunchRequest request) {
    // The request is taken by value, so the caller's copy keeps its pipe settings.
    for (auto* stream : {&request.standardInput, &request.standardOutput, &request.standardError}) {
        if (*stream == StreamDisposition::pipe) {
            *stream = StreamDisposition::null;
        }
    }
    return request;
}

}  // namespace

// Nothing here waits for this child.
pid_t ProcessLauncher::spawnChild(const ProcessLaunchRequest& request) {
    return spawn(withoutPipes(request)).pid;
}

pid_t ProcessLauncher::spawnDetached(ProcessLaunchRequest request) {
    const pid_t pid = spawn(withoutPipes(std::move(request))).pid;
    // The detached thread blocks in waitpid until the child ends, so it does not linger as a
    // zombie. Its status is discarded.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace velto
