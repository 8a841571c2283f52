#include "VeltoSpikeCore/ProcessLauncher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;  // NOLINT

namespace velto {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd parent;
    Fd child;
};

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

struct Spawned {
    pid_t pid = -1;
    std::array<Fd, 3> pipes;  // parent ends for stdin, stdout, stderr
};

Spawned spawn(const ProcessLaunchRequest& request) {
    Spawned result;
    std::array<Fd, 3> childEnds;
    FileActions actions;
    const std::array<StreamDisposition, 3> dispositions{request.standardInput, request.standardOutput,
                                                        request.standardError};
    for (int stream = 0; stream < 3; ++stream) {
        switch (dispositions[static_cast<size_t>(stream)]) {
            case StreamDisposition::inherit:
                break;
            case StreamDisposition::null:
                posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY,
                                                 0);
                break;
            case StreamDisposition::pipe: {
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
    if (request.environment) {
        envStorage = *request.environment;
        for (auto& e : envStorage) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        environment = envp.data();
    }

    const int rc =
        posix_spawn(&result.pid, request.executable.c_str(), actions.get(), attributes.get(), argv.data(), environment);
    if (rc != 0) {
        throw ProcessLaunchError(request.executable, rc);
    }
    return result;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void appendLimited(std::string& target, const char* data, size_t size, size_t limit) {
    if (target.size() < limit) {
        target.append(data, std::min(size, limit - target.size()));
    }
}

// Reads what is in the pipe now; returns false at end of file or on error.
bool drainOnce(int fd, std::string& target, size_t limit) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            appendLimited(target, buffer, static_cast<size_t>(n), limit);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return true;
        }
        return false;
    }
}

int waitForExit(pid_t pid, ProcessOutcome& outcome) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.terminationSignal = WTERMSIG(status);
        outcome.exitStatus = 128 + outcome.terminationSignal;
    }
    return 0;
}

}  // namespace

ProcessLaunchError::ProcessLaunchError(const std::string& executable, int errorNumber)
    : std::runtime_error("cannot launch " + executable + ": " + std::strerror(errorNumber)), errorNumber_(errorNumber) {}

ProcessOutcome ProcessLauncher::run(const ProcessLaunchRequest& request) {
    Spawned child = spawn(request);
    ProcessOutcome outcome;
    Fd pidfd(pidfdOpen(child.pid));

    for (auto& fd : child.pipes) {
        if (fd) {
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        }
    }
    size_t inputOffset = 0;
    if (child.pipes[0] && request.inputData.empty()) {
        child.pipes[0].reset();
    }
    std::array<std::string*, 3> targets{nullptr, &outcome.standardOutput, &outcome.standardError};
    const bool hasDeadline = request.timeout.has_value();
    const auto deadline = std::chrono::steady_clock::now() + request.timeout.value_or(std::chrono::milliseconds(0));
    bool exited = false;

    while (true) {
        std::vector<pollfd> fds;
        if (child.pipes[0]) {
            fds.push_back({child.pipes[0].get(), POLLOUT, 0});
        }
        for (size_t s = 1; s < 3; ++s) {
            if (child.pipes[s]) {
                fds.push_back({child.pipes[s].get(), POLLIN, 0});
            }
        }
        if (fds.empty()) {
            break;
        }
        if (pidfd && !exited) {
            fds.push_back({pidfd.get(), POLLIN, 0});
        }
        int waitMs = -1;
        if (hasDeadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::max<long long>(0, left.count()));
        }
        if (exited) {
            waitMs = 0;
        }
        const int ready = ::poll(fds.data(), fds.size(), waitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0 && !exited && hasDeadline && std::chrono::steady_clock::now() >= deadline) {
            ::kill(child.pid, SIGKILL);
            outcome.timedOut = true;
            exited = true;  // after the kill: take what is buffered and stop
            continue;
        }
        for (const auto& p : fds) {
            if (p.revents == 0) {
                continue;
            }
            if (p.fd == pidfd.get()) {
                exited = true;
                continue;
            }
            if (child.pipes[0] && p.fd == child.pipes[0].get()) {
                const ssize_t n = ::write(p.fd, request.inputData.data() + inputOffset, request.inputData.size() - inputOffset);
                if (n > 0) {
                    inputOffset += static_cast<size_t>(n);
                }
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || inputOffset >= request.inputData.size()) {
                    child.pipes[0].reset();
                }
                continue;
            }
            for (size_t s = 1; s < 3; ++s) {
                if (child.pipes[s] && p.fd == child.pipes[s].get()) {
                    if (!drainOnce(p.fd, *targets[s], request.outputLimit)) {
                        child.pipes[s].reset();
                    }
                }
            }
        }
        if (exited) {
            // Everything the child wrote is in the pipes now: take it, and do not wait for a
            // grandchild that may still hold a write end.
            for (size_t s = 1; s < 3; ++s) {
                if (child.pipes[s]) {
                    drainOnce(child.pipes[s].get(), *targets[s], request.outputLimit);
                    child.pipes[s].reset();
                }
            }
            child.pipes[0].reset();
            break;
        }
    }
    waitForExit(child.pid, outcome);
    return outcome;
}

pid_t ProcessLauncher::spawnDetached(ProcessLaunchRequest request) {
    for (auto* stream : {&request.standardInput, &request.standardOutput, &request.standardError}) {
        if (*stream == StreamDisposition::pipe) {
            *stream = StreamDisposition::null;
        }
    }
    Spawned child = spawn(request);
    const pid_t pid = child.pid;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace velto
