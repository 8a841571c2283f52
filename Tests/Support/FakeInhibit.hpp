#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/PrivateBus.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/Json.hpp"

namespace velto::testing {

// The fake idle-inhibitor service (Tests/Fakes/Inhibit) on a pair of private buses: it serves
// org.freedesktop.login1.Manager.Inhibit on the system bus and org.freedesktop.ScreenSaver on the
// session bus, and records what it sees. Construction starts it and waits until its names are taken;
// destruction stops it.
class FakeInhibitService {
  public:
    struct Options {
        bool login1 = true;       // serve org.freedesktop.login1
        bool screenSaver = true;  // serve org.freedesktop.ScreenSaver
    };

    // One call of login1's Inhibit; `closed` once every copy of the descriptor handed out is closed.
    struct LogindInhibitor {
        int id = 0;
        std::string what, who, why, mode;
        bool closed = false;
        bool operator==(const LogindInhibitor&) const = default;
    };

    // One call of the screen saver's Inhibit; `unInhibited` once UnInhibit named its cookie.
    struct ScreenSaverInhibitor {
        std::uint32_t cookie = 0;
        std::string application, reason;
        bool unInhibited = false;
        bool operator==(const ScreenSaverInhibitor&) const = default;
    };

    explicit FakeInhibitService(const PrivateBuses& buses);
    FakeInhibitService(const PrivateBuses& buses, Options options);

    // Stops the service now (its names vanish from the buses).
    void stop() { process_.terminate(); }

    // Everything seen so far, in order (one JSON object per event, see the fake's source).
    std::vector<Json> events() const;
    std::vector<LogindInhibitor> logindInhibitors() const;
    std::vector<ScreenSaverInhibitor> screenSaverInhibitors() const;
    // UnInhibit calls, including ones with cookies the service never handed out.
    std::vector<std::uint32_t> unInhibitCookies() const;

    // Polls until the condition holds for this service; false after the limit.
    bool waitUntil(const std::function<bool(const FakeInhibitService&)>& condition,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Path of the fake's executable in the build tree.
    static std::string executablePath();

  private:
    TemporaryDirectory directory_;
    std::string eventsPath_;
    PrivateBusProcess process_;
};

}  // namespace velto::testing
