#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "VeltoPrivilegedPowerService.hpp"
#include "VeltoSpikeCore/Json.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace velto {

// One incoming connection as admission sees it. The peer process is pinned (a pidfd) when the
// connection is accepted, so that the process judged is the process connected.
class HelperConnection {
  public:
    virtual ~HelperConnection() = default;
    // The peer's process identifier and effective user identifier, as of its connect().
    virtual pid_t processIdentifier() const = 0;
    virtual uid_t effectiveUserIdentifier() const = 0;
    // The pinned peer process still runs, so its process identifier still names it.
    virtual bool isPeerAlive() const = 0;
    virtual void setExportedObject(std::shared_ptr<const VeltoPrivilegedPowerService> service) = 0;
    virtual void setInvalidationHandler(std::function<void()> handler) = 0;
    // Starts serving requests.
    virtual void resume() = 0;
};

// Decides which connections may use the power service, serves one power service on each admitted
// one, counts them, and ends the process one second after the last one has gone.
class VeltoPrivilegedListenerDelegate : public std::enable_shared_from_this<VeltoPrivilegedListenerDelegate> {
  public:
    // The signing dictionary of a process (absent: the helper itself); absent on any failure.
    using SigningInformationReader = std::function<std::optional<Json>(std::optional<pid_t>)>;
    // Runs a task on the main queue after a delay.
    using MainQueueScheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    using ProcessExit = std::function<void(int)>;

    static constexpr std::chrono::milliseconds idleExitDelay{1000};

    // Signatures from the trust directory; the process exits with _exit.
    VeltoPrivilegedListenerDelegate(VeltoPrivilegedServiceConfiguration configuration,
                                    MainQueueScheduler scheduler);
    VeltoPrivilegedListenerDelegate(VeltoPrivilegedServiceConfiguration configuration,
                                    SigningInformationReader signingReader, MainQueueScheduler scheduler,
                                    ProcessExit exitProcess);

    const VeltoPrivilegedServiceConfiguration configuration;

    // Admission, in order: both signatures valid, the helper's team not empty and equal to the
    // peer's, the peer's signing identifier the configuration's host bundle identifier. Fails closed.
    bool shouldAcceptNewConnection(HelperConnection& connection);
    std::optional<Json> signingInformation(std::optional<pid_t> processIdentifier) const;
    void connectionDidInvalidate();

    std::int64_t activeConnectionCount() const;

  private:
    SigningInformationReader signingReader_;
    MainQueueScheduler scheduler_;
    ProcessExit exitProcess_;
    mutable std::mutex connectionLock_;
    std::int64_t activeConnectionCount_ = 0;
};

}  // namespace velto
