#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PrivilegedCommandRunner.hpp"
#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"

namespace velto {

// The status and message of one reply (the ping answers with a Boolean instead).
using PowerServiceReply = PMSetResult;

// The object served on one admitted connection: the four operations of the wire protocol, with the
// validation of every argument. It holds the peer's identity taken at admission and nothing else.
class VeltoPrivilegedPowerService {
  public:
    // Runs pmset with the given arguments and waits for it.
    using PMSetRunner = std::function<PMSetResult(const std::vector<std::string>&)>;
    // Launches the watchdog (ownerPID, markerPath, deadline, batteryFloorPercent); throws the launch error.
    using WatchdogLauncher =
        std::function<void(std::int32_t, const std::string&, std::int64_t, std::int64_t)>;
    // Seconds since 1970-01-01 UTC.
    using Clock = std::function<double()>;
    // The home directory of a user from the user database; absent when there is none.
    using UserDatabase = std::function<std::optional<std::string>(uid_t)>;

    // Status codes of the replies.
    static constexpr std::int32_t succeeded = 0;
    static constexpr std::int32_t notOwnedByClient = 1;
    static constexpr std::int32_t cannotLaunch = launchFailureStatus;
    static constexpr std::int32_t outOfRange = 22;

    // The longest clamshell session the helper accepts: eight hours and one minute from now.
    static constexpr double maximumDeadlineSeconds = 28800 + 60;

    struct Messages {
        static constexpr const char* ownerMismatch = "请求进程与当前 Velto 实例不一致。";
        static constexpr const char* batteryFloorOutOfRange = "电池安全线超出允许范围。";
        static constexpr const char* durationOutOfRange = "合盖运行时长超出允许范围。";
        static constexpr const char* invalidMarkerPath = "安全标记路径无效。";
        static constexpr const char* watchdogLaunchFailed = "无法启动合盖安全保护：";
        static constexpr const char* unknownPowerSource = "无法识别当前电源来源。";
    };

    // The real pmset runner, watchdog launcher, system clock and user database.
    VeltoPrivilegedPowerService(std::int32_t clientPID, std::uint32_t clientUID);
    VeltoPrivilegedPowerService(std::int32_t clientPID, std::uint32_t clientUID, PMSetRunner pmsetRunner,
                                WatchdogLauncher watchdogLauncher, Clock clock, UserDatabase userDatabase);

    const std::int32_t clientPID;
    const std::uint32_t clientUID;

    bool ping() const;
    PowerServiceReply activateClamshellProtection(std::int32_t ownerPID, const std::string& markerPath,
                                                  double deadline, std::int64_t batteryFloorPercent) const;
    PowerServiceReply restoreClamshellSleep() const;
    PowerServiceReply setLowPowerMode(bool enabled, const std::string& powerSource) const;

    // <home>/.local/share/Velto/clamshell-session.json for the user; absent without a home.
    std::optional<std::string> expectedMarkerPath(uid_t uid) const;

    // Answers one request: exactly one reply, carrying the request's id.
    wire::Reply handle(const wire::Request& request) const;

  private:
    PMSetRunner pmsetRunner_;
    WatchdogLauncher watchdogLauncher_;
    Clock clock_;
    UserDatabase userDatabase_;
};

}  // namespace velto
