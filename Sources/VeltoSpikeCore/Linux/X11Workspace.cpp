/*
 * Builds RunningApplicationSnapshot records from an X11 display's EWMH properties. It connects
 * with xcb, reads _NET_CLIENT_LIST and _NET_ACTIVE_WINDOW, then sends the PID, WM_CLASS and
 * _NET_WM_STATE requests for all windows before collecting any reply. Per-window facts are folded
 * into one record per PID, and each record's executable path comes from ProcFileSystem. The
 * deleters below hold the connection, each property reply and the EWMH atom state so they are
 * released when the function returns.
 */
#include "Linux/X11Workspace.hpp"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "VeltoSpikeCore/ProcFileSystem.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::x11 {
namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// xcb replies are malloc-allocated and must be released with free.
struct ReplyFree {
    void operator()(void* reply) const { std::free(reply); }
};

// WM_CLASS is a Latin-1 STRING by the book, but many programs put UTF-8 there: valid UTF-8 is taken
// as such, anything else as Latin-1.
std::string decodeString(std::string_view bytes) {
    // When lossy decoding returns exactly the input bytes, the input is taken as UTF-8 unchanged.
    std::string utf8 = text::decodeUtf8Lossy(bytes);
    if (utf8 == bytes) {
        return utf8;
    }
    std::string latin1;
    // Each Latin-1 byte becomes at most two UTF-8 bytes.
    latin1.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            latin1 += c;
        } else {
            // Example: byte 0xE9 becomes 0xC3 (0xC0 | 3) followed by 0xA9 (0x80 | 0x29).
            latin1 += static_cast<char>(0xC0 | (byte >> 6));
            latin1 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return latin1;
}

// An empty WM_CLASS part counts as no name at all rather than an empty name.
std::optional<std::string> nonEmpty(std::string_view bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    return decodeString(bytes);
}

struct WindowFacts {
    // 0 means the PID is unknown; such windows are left out of the result.
    std::uint32_t pid = 0;
    std::optional<std::string> instanceName;  // first string of WM_CLASS
    std::optional<std::string> className;     // second string of WM_CLASS
    bool isHidden = false;
};

}  // namespace

std::vector<RunningApplicationSnapshot> runningApplications(const char* displayName) {
    std::vector<RunningApplicationSnapshot> result;
    int screen = 0;
    const std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(displayName, &screen));
    // xcb_connect returns a connection object even on failure, so the error check is what detects
    // an unreachable display; the closer still disconnects it.
    if (!connection || xcb_connection_has_error(connection.get()) != 0) {
        return result;
    }
    xcb_ewmh_connection_t ewmh{};
    // Interning the EWMH atoms takes a round trip; if that fails, nothing else can be queried and
    // the list stays empty.
    if (xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(connection.get(), &ewmh), nullptr) == 0) {
        return result;
    }
    const std::unique_ptr<xcb_ewmh_connection_t, void (*)(xcb_ewmh_connection_t*)> ewmhAtoms(
        &ewmh, [](xcb_ewmh_connection_t* e) { xcb_ewmh_connection_wipe(e); });

    // Both requests are sent before either reply is awaited.
    const auto clientListCookie = xcb_ewmh_get_client_list(&ewmh, screen);
    const auto activeCookie = xcb_ewmh_get_active_window(&ewmh, screen);
    std::vector<xcb_window_t> windows;
    xcb_ewmh_get_windows_reply_t clients{};
    // Without a client list there are no windows, so the result stays empty.
    if (xcb_ewmh_get_client_list_reply(&ewmh, clientListCookie, &clients, nullptr) != 0) {
        windows.assign(clients.windows, clients.windows + clients.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&clients);
    }
    xcb_window_t activeWindow = XCB_WINDOW_NONE;
    // A failed reply is treated as no active window.
    if (xcb_ewmh_get_active_window_reply(&ewmh, activeCookie, &activeWindow, nullptr) == 0) {
        activeWindow = XCB_WINDOW_NONE;
    }

    // Every request goes out before the first reply is awaited: one round trip for all windows.
    struct Pending {
        xcb_get_property_cookie_t pid;
        xcb_get_property_cookie_t wmClass;
        xcb_get_property_cookie_t state;
    };
    std::vector<Pending> pending;
    pending.reserve(windows.size());
    for (const xcb_window_t window : windows) {
        // WM_CLASS is requested as STRING with a length of 1024 32-bit units, which allows up to
        // 4096 bytes.
        pending.push_back(
            {xcb_ewmh_get_wm_pid(&ewmh, window),
             xcb_get_property(connection.get(), 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024),
             xcb_ewmh_get_wm_state(&ewmh, window)});
    }
    std::optional<xcb_get_property_cookie_t> activePIDCookie;
    if (activeWindow != XCB_WINDOW_NONE) {
        // The active window's PID is requested in the same batch, before any reply is read.
        activePIDCookie = xcb_ewmh_get_wm_pid(&ewmh, activeWindow);
    }

    std::vector<WindowFacts> facts;
    facts.reserve(windows.size());
    for (const Pending& request : pending) {
        WindowFacts window;
        // A failed PID reply leaves 0, so the window is skipped when grouping.
        if (xcb_ewmh_get_wm_pid_reply(&ewmh, request.pid, &window.pid, nullptr) == 0) {
            window.pid = 0;
        }
        const std::unique_ptr<xcb_get_property_reply_t, ReplyFree> wmClass(
            xcb_get_property_reply(connection.get(), request.wmClass, nullptr));
        if (wmClass && wmClass->format == 8) {
            const std::string_view value(static_cast<const char*>(xcb_get_property_value(wmClass.get())),
                                         static_cast<size_t>(xcb_get_property_value_length(wmClass.get())));
            // WM_CLASS holds two NUL-terminated strings; for example "term\0Term\0" gives instance
            // "term" and class "Term". With no NUL, the whole value is the instance name and there
            // is no class.
            const size_t split = value.find('\0');
            window.instanceName = nonEmpty(value.substr(0, split));
            if (split != std::string_view::npos) {
                std::string_view rest = value.substr(split + 1);
                window.className = nonEmpty(rest.substr(0, rest.find('\0')));
            }
        }
        xcb_ewmh_get_atoms_reply_t states{};
        if (xcb_ewmh_get_wm_state_reply(&ewmh, request.state, &states, nullptr) != 0) {
            // Only the presence of _NET_WM_STATE_HIDDEN counts; a window without the property
            // stays visible.
            window.isHidden = std::find(states.atoms, states.atoms + states.atoms_len,
                                        ewmh._NET_WM_STATE_HIDDEN) != states.atoms + states.atoms_len;
            xcb_ewmh_get_atoms_reply_wipe(&states);
        }
        facts.push_back(std::move(window));
    }
    std::uint32_t activePID = 0;
    // Without a cookie or a reply, activePID is 0, and since windows with PID 0 are skipped, no
    // record becomes active.
    if (activePIDCookie && xcb_ewmh_get_wm_pid_reply(&ewmh, *activePIDCookie, &activePID, nullptr) == 0) {
        activePID = 0;
    }

    // One record per process, at the place of its first window. The first window with a WM_CLASS
    // names the application; it is hidden only when every one of its windows is.
    std::unordered_map<std::uint32_t, size_t> indexOfPID;
    for (const WindowFacts& window : facts) {
        // PIDs above INT32_MAX are skipped because the snapshot stores the PID as int32.
        if (window.pid == 0 || window.pid > static_cast<std::uint32_t>(INT32_MAX)) {
            continue;
        }
        // try_emplace keeps the index of the process's first window; later windows of the same PID
        // update that record.
        const auto [entry, inserted] = indexOfPID.try_emplace(window.pid, result.size());
        if (inserted) {
            RunningApplicationSnapshot application;
            application.pid = static_cast<std::int32_t>(window.pid);
            // Hidden starts true and is ANDed with each window, so windows that are hidden then
            // visible give false.
            application.isHidden = true;
            application.isActive = window.pid == activePID;
            application.ownsMenuBar = application.isActive;
            result.push_back(std::move(application));
        }
        RunningApplicationSnapshot& application = result[entry->second];
        // Both fields are set together from the first window with any WM_CLASS part; a missing
        // part stays nullopt. The class goes to localizedName and the instance to
        // bundleIdentifier.
        if (!application.localizedName && !application.bundleIdentifier &&
            (window.className || window.instanceName)) {
            application.localizedName = window.className;
            application.bundleIdentifier = window.instanceName;
        }
        application.isHidden = application.isHidden && window.isHidden;
    }
    for (RunningApplicationSnapshot& application : result) {
        // Filled after grouping, so there is one lookup per process instead of one per window.
        application.executablePath = ProcFileSystem::system().executablePath(application.pid);
    }
    return result;
}

}  // namespace velto::x11
