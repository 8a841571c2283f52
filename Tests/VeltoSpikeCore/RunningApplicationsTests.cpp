#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <filesystem>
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

// A private X server. Xvfb picks a free display number itself and reports it on a pipe.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> arguments = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten",
                                              "tcp",           "-screen",    "0", "320x240x24"};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (error != 0) {
            ::close(fds[0]);
            throw std::runtime_error("Xvfb could not be started");
        }
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&readable, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            throw std::runtime_error("Xvfb reported no display");
        }
        name_ = ":" + number;
        const std::string socket = "/tmp/.X11-unix/X" + number;
        if (!testing::waitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(30))) {
            throw std::runtime_error("Xvfb socket did not appear");
        }
    }
    ~VirtualDisplay() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = 0;
    std::string name_;
};

// The window manager's side of the protocol: client windows and the root window's lists.
class WindowManager {
  public:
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
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                                XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(wmClass.size()),
                                wmClass.data());
        }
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
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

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
    const xcb_window_t selfWindow = manager.client(self, "velto-tests\0App 10\0"sv);
    const xcb_window_t twoHidden = manager.client(two, "two\0app 2\0"sv, true);
    const xcb_window_t twoShown = manager.client(two, "second\0Other\0"sv);
    const xcb_window_t hiddenWindow = manager.client(hidden, "zeta\0Zeta\0"sv, true);
    const xcb_window_t namelessWindow = manager.client(nameless, "");
    const xcb_window_t withoutPID = manager.client(0, "orphan\0Orphan\0"sv);
    const xcb_window_t bundleWindow = manager.client(bundleOnly, "b.only\0\0"sv);
    const xcb_window_t latin1Window = manager.client(hidden, "x\0Caf\xe9\0"sv, true);
    manager.setClientList({selfWindow, twoHidden, hiddenWindow, twoShown, namelessWindow, withoutPID,
                           bundleWindow, latin1Window});
    manager.setActiveWindow(twoShown);

    const std::string selfPath = std::filesystem::canonical("/proc/self/exe").string();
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
    EXPECT_TRUE(ProcessProbe::runningApplications().empty());
    if (previousDisplay) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    }
}

TEST(RunningApplicationsTest, WithoutAReachableDisplayTheListIsEmpty) {
    EXPECT_TRUE(ProcessProbe::runningApplications(":4711").empty());
    EXPECT_TRUE(ProcessProbe::runningApplications("not a display").empty());
}

}  // namespace
}  // namespace velto
