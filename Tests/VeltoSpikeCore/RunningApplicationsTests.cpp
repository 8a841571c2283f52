/*
 * Starts a private Xvfb server, plays the window manager on it by creating client windows and
 * setting the root window's EWMH client list and active window, and checks what
 * ProcessProbe::runningApplications reports. VirtualDisplay owns the server for the whole test.
 * WindowManager holds one xcb connection and does a round trip after each change to the root
 * window, so the probe, on its own connection, sees the new state. The expected results show
 * windows merged per pid, named from WM_CLASS, flagged hidden or active, and sorted for display.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/ProcessProbe.hpp"

extern char** environ;

namespace velto {

void PrintTo(const RunningApplicationSnapshot& application, std::ostream* os) {
    *os << json::encode(application);
}

namespace {

// A private X server on a free display number. The number is drawn at random from a wide range,
// since other X servers may share /tmp/.X11-unix from other pid namespaces, where their lock files
// look stale; a number that is taken or refused is given up for the next one. The server does not
// reset when its last client leaves, so connections come and go freely.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        // Mixing the pid into the seed keeps test processes started together from drawing the same
        // numbers.
        std::mt19937 random(static_cast<unsigned>(::getpid()) ^ std::random_device()());
        for (int attempt = 0; attempt < 10 && pid_ <= 0; ++attempt) {
            // Display numbers fall in the range 200 to 30199.
            const int number = 200 + static_cast<int>(random() % 30000);
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            // An existing socket or lock file means the number is in use or reserved, so it is
            // skipped without starting a server.
            if (std::filesystem::exists(socket) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
                continue;
            }
            const pid_t server = start(":" + std::to_string(number));
            int status = 0;
            const bool ready = testing::waitUntil(
                [&] {
                    // Polling ends when the socket appears or when a nonblocking waitpid reaps a
                    // server that has exited, so a dead server does not cost the full 30 seconds.
                    return std::filesystem::exists(socket) || ::waitpid(server, &status, WNOHANG) == server;
                },
                std::chrono::seconds(30));
            // A server is kept only if its socket exists and a client can connect; otherwise it is
            // killed and reaped before the next try.
            if (ready && std::filesystem::exists(socket) && reachable(":" + std::to_string(number))) {
                pid_ = server;
                name_ = ":" + std::to_string(number);
            } else {
                ::kill(server, SIGKILL);
                ::waitpid(server, nullptr, 0);
            }
        }
        if (pid_ <= 0) {
            throw std::runtime_error("Xvfb could not be started on a free display");
        }
    }
    // SIGTERM and then waitpid stop the server and reap it, so no zombie outlives the test.
    ~VirtualDisplay() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& name() const { return name_; }

  private:
    static pid_t start(const std::string& display) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // All three standard streams of Xvfb go to /dev/null.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // -noreset keeps the server state as clients leave, and -nolisten tcp confines it to the
        // local socket.
        std::vector<std::string> arguments = {"/usr/bin/Xvfb", display,   "-noreset", "-nolisten",
                                              "tcp",           "-screen", "0",        "320x240x24"};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("Xvfb could not be started");
        }
        return pid;
    }
    static bool reachable(const std::string& display) {
        // xcb_connect returns a connection object even on failure, so the error is read from that
        // object and the object is always disconnected.
        xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
        const bool ok = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        return ok;
    }

    pid_t pid_ = 0;
    std::string name_;
};

// The window manager's side of the protocol: client windows and the root window's lists.
class WindowManager {
  public:
    // xcb_connect writes the preferred screen number into screen_, which later indexes
    // ewmh_.screens.
    explicit WindowManager(const std::string& display) : connection_(xcb_connect(display.c_str(), &screen_)) {
        if (xcb_connection_has_error(connection_) != 0 ||
            xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(connection_, &ewmh_), nullptr) == 0) {
            throw std::runtime_error("cannot reach " + display);
        }
    }
    ~WindowManager() {
        xcb_ewmh_connection_wipe(&ewmh_);
        xcb_disconnect(connection_);
    }

    // A client window; pid 0 leaves _NET_WM_PID unset, an empty class leaves WM_CLASS unset.
    xcb_window_t client(std::uint32_t pid, std::string_view wmClass, bool hidden = false) {
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, ewmh_.screens[screen_]->root, 0, 0, 10,
                          10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (pid != 0) {
            xcb_ewmh_set_wm_pid(&ewmh_, window, pid);
        }
        if (!wmClass.empty()) {
            // WM_CLASS holds two NUL-terminated strings, and the whole view is stored with both
            // NULs, which is why callers pass literals with embedded NULs.
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                                XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(wmClass.size()),
                                wmClass.data());
        }
        // Every window gets _NET_WM_STATE_ABOVE, and hidden ones also get _NET_WM_STATE_HIDDEN.
        std::vector<xcb_atom_t> state = {ewmh_._NET_WM_STATE_ABOVE};
        if (hidden) {
            state.push_back(ewmh_._NET_WM_STATE_HIDDEN);
        }
        xcb_ewmh_set_wm_state(&ewmh_, window, static_cast<std::uint32_t>(state.size()), state.data());
        return window;
    }
    void setClientList(std::vector<xcb_window_t> windows) {
        xcb_ewmh_set_client_list(&ewmh_, screen_, static_cast<std::uint32_t>(windows.size()), windows.data());
        sync();
    }
    void setActiveWindow(xcb_window_t window) {
        xcb_ewmh_set_active_window(&ewmh_, screen_, window);
        sync();
    }

  private:
    // A GetInputFocus round trip makes the server handle every earlier request before the probe
    // reads; the reply is freed unread.
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    // screen_ is declared before connection_, so its default of 0 is set before xcb_connect in the
    // constructor writes the real screen number into it.
    int screen_ = 0;
    xcb_connection_t* connection_;
    xcb_ewmh_connection_t ewmh_{};
};

using namespace std::string_view_literals;

TEST(RunningApplicationsTest, ReadsTheWindowManagersClientsOnePerProcessInDisplayOrder) {
    const VirtualDisplay display;
    // A desktop without a window manager's list has no applications.
    EXPECT_TRUE(ProcessProbe::runningApplications(display.name()).empty());

    WindowManager manager(display.name());
    const auto self = static_cast<std::uint32_t>(::getpid());
    // Pids above the kernel's limit stand for processes that have no entry under /proc.
    constexpr std::uint32_t two = 2100000002, hidden = 2100000003, nameless = 2100000004,
                            bundleOnly = 2100000005;
    // Each WM_CLASS literal is instance then class; the expected results take the class as
    // localizedName and the instance as the bundle value.
    const xcb_window_t selfWindow = manager.client(self, "velto-tests\0App 10\0"sv);
    const xcb_window_t twoHidden = manager.client(two, "two\0app 2\0"sv, true);
    const xcb_window_t twoShown = manager.client(two, "second\0Other\0"sv);
    const xcb_window_t hiddenWindow = manager.client(hidden, "zeta\0Zeta\0"sv, true);
    const xcb_window_t namelessWindow = manager.client(nameless, "");
    const xcb_window_t withoutPID = manager.client(0, "orphan\0Orphan\0"sv);
    const xcb_window_t bundleWindow = manager.client(bundleOnly, "b.only\0\0"sv);
    const xcb_window_t latin1Window = manager.client(hidden, "x\0Caf\xe9\0"sv, true);
    // twoHidden precedes twoShown in the list, so pid two takes its names from the hidden window.
    manager.setClientList({selfWindow, twoHidden, hiddenWindow, twoShown, namelessWindow, withoutPID,
                           bundleWindow, latin1Window});
    manager.setActiveWindow(twoShown);

    const std::string selfPath = std::filesystem::canonical("/proc/self/exe").string();
    // There is one record per pid, in display order: the nameless pid, "app 2", "App 10",
    // "b.only", then "Zeta". Pid two is active and owns the menu bar because the active window is
    // one of its windows, and it is not hidden because twoShown is shown. Both of hidden's windows
    // are hidden. The window without a pid is dropped, and only this process has a /proc entry and
    // hence a path.
    const std::vector<RunningApplicationSnapshot> expected = {
        {static_cast<std::int32_t>(nameless), std::nullopt, std::nullopt, std::nullopt, false, false, false},
        {static_cast<std::int32_t>(two), "app 2", "two", std::nullopt, true, false, true},
        {static_cast<std::int32_t>(self), "App 10", "velto-tests", selfPath, false, false, false},
        {static_cast<std::int32_t>(bundleOnly), std::nullopt, "b.only", std::nullopt, false, false, false},
        {static_cast<std::int32_t>(hidden), "Zeta", "zeta", std::nullopt, false, true, false},
    };
    EXPECT_EQ(ProcessProbe::runningApplications(display.name()), expected);

    // The same through $DISPLAY; without an active window nothing is active or owns the menu bar.
    manager.setActiveWindow(XCB_WINDOW_NONE);
    const char* previousDisplay = std::getenv("DISPLAY");
    // The value is copied because a later setenv may invalidate the pointer returned by getenv.
    const std::string saved = previousDisplay ? previousDisplay : "";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    const auto inactive = ProcessProbe::runningApplications();
    ASSERT_EQ(inactive.size(), expected.size());
    for (size_t i = 0; i < inactive.size(); ++i) {
        EXPECT_EQ(inactive[i].pid, expected[i].pid);
        EXPECT_FALSE(inactive[i].isActive);
        EXPECT_FALSE(inactive[i].ownsMenuBar);
    }

    // A name that is not UTF-8 is read as Latin-1.
    manager.setClientList({latin1Window});
    const auto latin1 = ProcessProbe::runningApplications();
    ASSERT_EQ(latin1.size(), 1u);
    EXPECT_EQ(latin1[0].localizedName, "Caf\xC3\xA9");

    ::unsetenv("DISPLAY");
    // With DISPLAY unset there is no display to reach, so the list is empty.
    EXPECT_TRUE(ProcessProbe::runningApplications().empty());
    if (previousDisplay) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    }
}

TEST(RunningApplicationsTest, WithoutAReachableDisplayTheListIsEmpty) {
    // No server answers on :4711 and "not a display" does not parse, and both must give an empty
    // list rather than an error.
    EXPECT_TRUE(ProcessProbe::runningApplications(":4711").empty());
    EXPECT_TRUE(ProcessProbe::runningApplications("not a display").empty());
}

}  // namespace
}  // namespace velto
