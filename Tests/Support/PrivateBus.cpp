/*
 * Runs test child processes pinned by a pidfd and builds private dbus-daemon instances on them.
 * PrivateBus writes a permissive configuration into its temporary directory, starts the daemon in
 * the foreground and probes its socket until it connects or the daemon dies. PrivateBuses pairs a
 * system and a session bus and can point this process's own D-Bus variables at them, restoring the
 * old values on destruction.
 */
#include "Support/PrivateBus.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velto::testing {
namespace {

// Takes the error code as an argument rather than reading errno, since posix_spawn returns its
// error instead of setting errno.
std::runtime_error systemError(const std::string& what, int errorNumber) {
    return std::runtime_error(what + ": " + std::strerror(errorNumber));
}

// A pidfd becomes readable once its process has ended; zero milliseconds checks without blocking
// and -1 blocks until the end.
bool waitForExit(int pidfd, int milliseconds) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

// Probes the socket with a throwaway connection; a missing or refusing socket gives false rather
// than an error.
bool acceptsConnections(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Every user may connect and own any name and eavesdropping is allowed, so test processes can
// stand in for real services.
std::string busConfiguration(PrivateBus::Type type, const std::string& socketPath) {
    return std::string(
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>") +
           (type == PrivateBus::Type::system ? "system" : "session") +
           "</type>\n"
           "  <listen>unix:path=" +
           socketPath +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

}  // namespace

// ---- PrivateBusProcess ----

PrivateBusProcess::PrivateBusProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment) {
    // An inherited variable is dropped when any given entry has the same name, then all given
    // entries are appended, e.g. inherited PATH and HOME with {"HOME=/tmp"} gives PATH followed by
    // HOME=/tmp.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& extra : environment) {
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), environment.begin(), environment.end());

    std::vector<char*> argv{const_cast<char*>(executable.c_str())};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const int error = ::posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (error != 0) {
        throw systemError("cannot start " + executable, error);
    }
    // Our own unreaped child cannot be recycled, so the pidfd names exactly this process.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        // errno is saved first because kill and waitpid may overwrite it; the child is killed and
        // reaped so no zombie is left.
        const int openError = errno;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw systemError("pidfd_open", openError);
    }
}

PrivateBusProcess::~PrivateBusProcess() {
    terminate();
}

bool PrivateBusProcess::isRunning() const {
    // After terminate() the pidfd is -1, so the process counts as not running.
    return pidfd_ >= 0 && !waitForExit(pidfd_, 0);
}

void PrivateBusProcess::terminate() {
    if (pidfd_ < 0) {
        return;
    }
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
    // Five seconds of grace after SIGTERM, then SIGKILL and an unbounded wait, so the waitpid
    // below never blocks on a live process.
    if (!waitForExit(pidfd_, 5000)) {
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        waitForExit(pidfd_, -1);
    }
    ::waitpid(pid_, nullptr, 0);
    ::close(pidfd_);
    // Marking the pidfd closed makes later terminate() calls, including the destructor's, return
    // at once.
    pidfd_ = -1;
}

// ---- PrivateBus ----

PrivateBus::PrivateBus(Type type) : type_(type) {
    socketPath_ = directory_ / "bus";
    address_ = "unix:path=" + socketPath_;
    const std::string configuration = directory_.write("bus.conf", busConfiguration(type, socketPath_));
    daemon_.emplace(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + configuration, "--nofork", "--nopidfile", "--nosyslog"});
    // The wait also stops when the daemon dies early; checking isRunning again tells a live,
    // listening daemon from one that exited.
    if (!waitUntil([&] { return acceptsConnections(socketPath_) || !daemon_->isRunning(); }) ||
        !daemon_->isRunning()) {
        throw std::runtime_error("the private dbus-daemon did not start");
    }
}

// ---- PrivateBuses ----

PrivateBuses::PrivateBuses() : system_(PrivateBus::Type::system), session_(PrivateBus::Type::session) {}

PrivateBuses::~PrivateBuses() {
    // Only variables touched by exportToEnvironment() are in the map; one that had no value before
    // is removed rather than set empty.
    for (const auto& [name, value] : savedEnvironment_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

std::vector<std::string> PrivateBuses::environment() const {
    return {"DBUS_SYSTEM_BUS_ADDRESS=" + system_.address(), "DBUS_SESSION_BUS_ADDRESS=" + session_.address()};
}

void PrivateBuses::exportToEnvironment() {
    const std::pair<const char*, const std::string*> variables[] = {
        {"DBUS_SYSTEM_BUS_ADDRESS", &system_.address()}, {"DBUS_SESSION_BUS_ADDRESS", &session_.address()}};
    for (const auto& [name, address] : variables) {
        // The old value is saved only the first time, so repeated exports still restore what the
        // process had before the first one.
        if (!savedEnvironment_.contains(name)) {
            const char* old = std::getenv(name);
            savedEnvironment_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name, address->c_str(), 1);
    }
}

}  // namespace velto::testing
