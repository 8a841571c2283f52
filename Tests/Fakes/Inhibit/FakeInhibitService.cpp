// A stand-in for systemd-logind's and the desktop screen saver's idle inhibitors, for tests on
// private buses. It serves
//   org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager.Inhibit(ssss) -> h
//     on the system bus: the descriptor handed out is the write end of a pipe; when every copy of it
//     is closed, the fake notices and records it;
//   org.freedesktop.ScreenSaver /org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver
//     .Inhibit(ss) -> u and .UnInhibit(u) on the session bus;
// and appends one JSON object per line to the events file for every call it sees:
//   {"event":"ready"}
//   {"event":"inhibit","what":..,"who":..,"why":..,"mode":..,"id":N}
//   {"event":"inhibitorClosed","id":N}
//   {"event":"screenSaverInhibit","application":..,"reason":..,"cookie":N}
//   {"event":"unInhibit","cookie":N}
// Bus addresses come from DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS.
//
// Usage: FakeInhibitService --events FILE [--no-login1] [--no-screensaver]
// Runs until SIGTERM or SIGINT.

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

int eventsFd = -1;
int nextInhibitorId = 0;
std::uint32_t nextCookie = 41;

void record(const Json& event) {
    const std::string line = event.dump() + "\n";
    // One write on an O_APPEND descriptor: a reader never sees half a line.
    if (::write(eventsFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror("FakeInhibitService: write events");
    }
}

int onInhibitorClosed(sd_event_source* source, int fd, uint32_t /*revents*/, void* userdata) {
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
    record({{"event", "inhibitorClosed"}, {"id", id}});
    sd_event_source_disable_unref(source);
    ::close(fd);
    return 0;
}

int onInhibit(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto* event = static_cast<sd_event*>(userdata);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
    if (r < 0) {
        return r;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        return -errno;
    }
    const int id = ++nextInhibitorId;
    // The read end sees EPOLLHUP once the last copy of the write end is closed.
    r = sd_event_add_io(event, nullptr, fds[0], EPOLLHUP, onInhibitorClosed,
                        reinterpret_cast<void*>(static_cast<intptr_t>(id)));
    if (r < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return r;
    }
    record({{"event", "inhibit"}, {"what", what}, {"who", who}, {"why", why}, {"mode", mode}, {"id", id}});
    r = sd_bus_reply_method_return(message, "h", fds[1]);
    ::close(fds[1]);  // the reply carries its own copy
    return r;
}

int onScreenSaverInhibit(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
    const char *application = nullptr, *reason = nullptr;
    const int r = sd_bus_message_read(message, "ss", &application, &reason);
    if (r < 0) {
        return r;
    }
    const std::uint32_t cookie = nextCookie++;
    record({{"event", "screenSaverInhibit"},
            {"application", application},
            {"reason", reason},
            {"cookie", cookie}});
    return sd_bus_reply_method_return(message, "u", cookie);
}

int onScreenSaverUnInhibit(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
    std::uint32_t cookie = 0;
    const int r = sd_bus_message_read(message, "u", &cookie);
    if (r < 0) {
        return r;
    }
    record({{"event", "unInhibit"}, {"cookie", cookie}});
    return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable login1Vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable screenSaverVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", onScreenSaverInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", onScreenSaverUnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int fail(const char* what, int r) {
    std::fprintf(stderr, "FakeInhibitService: %s: %s\n", what, std::strerror(-r));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* eventsPath = nullptr;
    bool login1 = true;
    bool screenSaver = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--events" && i + 1 < argc) {
            eventsPath = argv[++i];
        } else if (argument == "--no-login1") {
            login1 = false;
        } else if (argument == "--no-screensaver") {
            screenSaver = false;
        } else {
            std::fprintf(stderr,
                         "usage: FakeInhibitService --events FILE [--no-login1] [--no-screensaver]\n");
            return 2;
        }
    }
    if (eventsPath == nullptr) {
        std::fprintf(stderr, "FakeInhibitService: --events is required\n");
        return 2;
    }
    eventsFd = ::open(eventsPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (eventsFd < 0) {
        return fail("open events file", -errno);
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    sd_event* event = nullptr;
    int r = sd_event_default(&event);
    if (r < 0) {
        return fail("sd_event_default", r);
    }
    sd_event_add_signal(event, nullptr, SIGTERM, nullptr, nullptr);
    sd_event_add_signal(event, nullptr, SIGINT, nullptr, nullptr);

    sd_bus* systemBus = nullptr;
    sd_bus* sessionBus = nullptr;
    if (login1) {
        if ((r = sd_bus_open_system(&systemBus)) < 0) {
            return fail("connect to the system bus", r);
        }
        if ((r = sd_bus_add_object_vtable(systemBus, nullptr, "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", login1Vtable, event)) < 0 ||
            (r = sd_bus_request_name(systemBus, "org.freedesktop.login1", 0)) < 0 ||
            (r = sd_bus_attach_event(systemBus, event, SD_EVENT_PRIORITY_NORMAL)) < 0) {
            return fail("serve org.freedesktop.login1", r);
        }
    }
    if (screenSaver) {
        if ((r = sd_bus_open_user(&sessionBus)) < 0) {
            return fail("connect to the session bus", r);
        }
        if ((r = sd_bus_add_object_vtable(sessionBus, nullptr, "/org/freedesktop/ScreenSaver",
                                          "org.freedesktop.ScreenSaver", screenSaverVtable, nullptr)) < 0 ||
            (r = sd_bus_request_name(sessionBus, "org.freedesktop.ScreenSaver", 0)) < 0 ||
            (r = sd_bus_attach_event(sessionBus, event, SD_EVENT_PRIORITY_NORMAL)) < 0) {
            return fail("serve org.freedesktop.ScreenSaver", r);
        }
    }
    record({{"event", "ready"}});
    r = sd_event_loop(event);
    sd_bus_flush_close_unref(systemBus);
    sd_bus_flush_close_unref(sessionBus);
    sd_event_unref(event);
    return r < 0 ? fail("event loop", r) : 0;
}
