#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "VeltoSpikeCore/Date.hpp"
#include "VeltoSpikeCore/LowPowerModeStatus.hpp"
#include "VeltoSpikeCore/PrivilegedCommandExecutor.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace velto {

// The library's side of the privileged helper's protocol. It keeps one connection to the helper's
// socket, turns each request into a blocking call with a time limit, and turns every outcome (a
// reply, a broken connection, a timeout, a reply of the wrong kind) into a PrivilegedCommandResult
// with a user-facing message. It never produces `cancelled`.
//
// Any number of threads may have requests in flight at once on the shared connection; each waits
// for its own reply, matched by request id.
class PrivilegedPowerServiceClient {
  public:
    using Seconds = std::chrono::duration<double>;
    // Where the socket of an installation is: <service directory>/<machServiceName>.sock.
    using SocketPathResolver = std::function<std::string(const VeltoPrivilegedServiceConfiguration&)>;

    static constexpr Seconds defaultRequestTimeLimit{8.0};

    PrivilegedPowerServiceClient();
    PrivilegedPowerServiceClient(SocketPathResolver socketPath, Seconds requestTimeLimit);
    // Invalidates the connection; requests still waiting on it fail.
    ~PrivilegedPowerServiceClient();
    PrivilegedPowerServiceClient(const PrivilegedPowerServiceClient&) = delete;
    PrivilegedPowerServiceClient& operator=(const PrivilegedPowerServiceClient&) = delete;

    static PrivilegedPowerServiceClient& shared();

    // Looks up the installation of the running application (platform::mainBundleIdentifier); false at
    // once, without connecting, when there is none.
    bool ping(Seconds timeout);
    bool ping(const VeltoPrivilegedServiceConfiguration& configuration, Seconds timeout);
    PrivilegedCommandResult pingResult(const VeltoPrivilegedServiceConfiguration& configuration,
                                       Seconds timeout);

    // The three changes, each with the request time limit (8 seconds unless injected).
    PrivilegedCommandResult activateClamshellProtection(
        const VeltoPrivilegedServiceConfiguration& configuration, std::int32_t ownerPID,
        const std::string& markerPath, Date deadline, std::int64_t batteryFloorPercent);
    PrivilegedCommandResult restoreClamshellSleep(const VeltoPrivilegedServiceConfiguration& configuration);
    PrivilegedCommandResult setLowPowerMode(bool enabled,
                                            const VeltoPrivilegedServiceConfiguration& configuration,
                                            LowPowerModePowerSource powerSource);

    // Drops the cached connection and closes it; the next request connects anew.
    void invalidate();

    // Whether a connection is cached now.
    bool hasConnection() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace velto
