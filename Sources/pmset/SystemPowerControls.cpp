/*
 * Applies the tool's settings to the running system through three separate channels: a systemctl
 * child process for the sleep targets, the system D-Bus for the power profile, and the X server
 * for display power. Each function opens and closes its own process or connection, so they share
 * no state and can be called in any order. maskSleepTargets and putDisplaysToSleep report a
 * failure as text, while applyPowerProfile drops it.
 */
#include "SystemPowerControls.hpp"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::pmset {

bool isSystemdHost() {
    struct stat info {};
    return ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

// --runtime limits the mask to the running boot. Standard output is discarded, but standard error
// is kept so that it can become the failure text.
std::optional<std::string> maskSleepTargets(bool mask) {
    ProcessLaunchRequest request;
    request.executable = "/usr/bin/systemctl";
    request.arguments = {mask ? "mask" : "unmask",
                         "--runtime",
                         "--quiet",
                         "sleep.target",
                         "suspend.target",
                         "hibernate.target",
                         "hybrid-sleep.target",
                         "suspend-then-hibernate.target"};
    request.standardOutput = StreamDisposition::null;
    request.timeout = std::chrono::seconds(30);
    // A non-zero exit returns systemctl's trimmed standard error, or a status text when that is
    // empty; any exception from the launcher is returned as its message.
    try {
        const auto outcome = ProcessLauncher::run(request);
        if (outcome.exitStatus == 0) {
            return std::nullopt;
        }
        const auto message = text::trimmed(text::decodeUtf8Lossy(outcome.standardError));
        return message.empty() ? "systemctl failed with status " + std::to_string(outcome.exitStatus)
                               : message;
    } catch (const std::exception& error) {
        return error.what();
    }
}

void applyPowerProfile(bool lowPower) {
    sd_bus* raw = nullptr;
    // If the system bus cannot be opened, the function returns without any change.
    if (sd_bus_open_system(&raw) < 0) {
        return;
    }
    // The deleter flushes pending outgoing messages before closing, on every return path below.
    const std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);
    // The value is in microseconds, so each bus call waits at most 2 seconds.
    sd_bus_set_method_call_timeout(bus.get(), 2'000'000);
    // Only a running daemon is asked; nothing is started for this.
    for (const char* name : {"org.freedesktop.UPower.PowerProfiles", "net.hadess.PowerProfiles"}) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int hasOwner = 0;
        if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name) >= 0) {
            // If NameHasOwner fails, hasOwner stays 0 and the name is skipped; reply is released
            // either way.
            sd_bus_message_read(reply, "b", &hasOwner);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (!hasOwner) {
            continue;
        }
        // The object path is the bus name with dots turned into slashes:
        // "org.freedesktop.UPower.PowerProfiles" becomes "/org/freedesktop/UPower/PowerProfiles".
        // The interface name is the bus name itself.
        std::string objectPath = std::string("/") + name;
        for (auto& c : objectPath) {
            c = c == '.' ? '/' : c;
        }
        sd_bus_set_property(bus.get(), name, objectPath.c_str(), name, "ActiveProfile", &error, "s",
                            lowPower ? "power-saver" : "balanced");
        sd_bus_error_free(&error);
        return;
    }
}

std::optional<std::string> putDisplaysToSleep() {
    int screen = 0;
    // With a null display name, xcb connects to the display named by the DISPLAY environment
    // variable. xcb_connect returns a connection object even on failure, and that object must
    // still be disconnected, so it is wrapped before the check.
    xcb_connection_t* raw = xcb_connect(nullptr, &screen);
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(raw, &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0) {
        return "no X display is reachable, so no display can be put to sleep";
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection.get(), &xcb_dpms_id);
    xcb_generic_error_t* error = nullptr;
    if (extension != nullptr && extension->present != 0) {
        // Forcing a level needs DPMS to be enabled.
        error = xcb_request_check(connection.get(), xcb_dpms_enable_checked(connection.get()));
        // Forcing the level is sent only after the enable request succeeded; the first error stops
        // the sequence.
        if (error == nullptr) {
            error = xcb_request_check(connection.get(),
                                      xcb_dpms_force_level_checked(connection.get(), XCB_DPMS_DPMS_MODE_OFF));
        }
    } else {
        // A server without display power management (a virtual one): blank it with the screen saver.
        error = xcb_request_check(connection.get(),
                                  xcb_force_screen_saver_checked(connection.get(), XCB_SCREEN_SAVER_ACTIVE));
    }
    // An error returned by xcb_request_check is malloc'd and owned by the caller, so its code is
    // copied before the error is freed.
    if (error != nullptr) {
        const int code = error->error_code;
        std::free(error);
        return "the X display refused to turn the displays off (X error " + std::to_string(code) + ")";
    }
    return std::nullopt;
}

}  // namespace velto::pmset
