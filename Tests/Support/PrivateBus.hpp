#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"

namespace velto::testing {

// A child process of a test, pinned by a pidfd so that a recycled pid can never be signalled in its
// place. Destruction terminates it (SIGTERM, then SIGKILL after five seconds) and waits for its end.
class PrivateBusProcess {
  public:
    // Starts `executable` with `arguments`; `environment` entries ("NAME=value") replace or add to
    // the inherited environment. Standard streams are inherited. Throws on failure.
    PrivateBusProcess(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {});
    ~PrivateBusProcess();
    PrivateBusProcess(const PrivateBusProcess&) = delete;
    PrivateBusProcess& operator=(const PrivateBusProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool isRunning() const;
    // Terminates the process and waits until it is gone; harmless when it already ended.
    void terminate();

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

// A private dbus-daemon in a temporary directory, with a generated configuration: one Unix socket,
// EXTERNAL authentication, and a policy that lets every connection own any name and call anything.
class PrivateBus {
  public:
    enum class Type { system, session };

    // Starts the daemon and waits until it accepts connections. Throws on failure.
    explicit PrivateBus(Type type);

    Type type() const { return type_; }
    // "unix:path=..."
    const std::string& address() const { return address_; }
    const std::string& socketPath() const { return socketPath_; }

  private:
    Type type_;
    TemporaryDirectory directory_;
    std::string socketPath_;
    std::string address_;
    std::optional<PrivateBusProcess> daemon_;
};

// A private system bus and a private session bus, and the environment that points D-Bus clients
// (sd-bus, libdbus, GDBus) at them.
class PrivateBuses {
  public:
    PrivateBuses();
    // Puts back the bus addresses this process had before exportToEnvironment().
    ~PrivateBuses();
    PrivateBuses(const PrivateBuses&) = delete;
    PrivateBuses& operator=(const PrivateBuses&) = delete;

    const PrivateBus& system() const { return system_; }
    const PrivateBus& session() const { return session_; }

    // DBUS_SYSTEM_BUS_ADDRESS=... and DBUS_SESSION_BUS_ADDRESS=..., for child processes.
    std::vector<std::string> environment() const;
    // Sets both variables in this process (call before starting threads that read the environment).
    void exportToEnvironment();

  private:
    PrivateBus system_;
    PrivateBus session_;
    std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

}  // namespace velto::testing
