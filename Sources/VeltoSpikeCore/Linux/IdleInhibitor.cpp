#include "Linux/IdleInhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "VeltoSpikeCore/Text.hpp"

namespace velto::idle_inhibitor {
namespace {

constexpr const char* kApplication = "Velto";

// A logind inhibitor: the descriptor, close-on-exec so that child processes never keep it alive.
struct HeldDescriptor {
    int fd = -1;
};

// A screen-saver inhibitor: the cookie and the connection it was taken on.
struct HeldCookie {
    sd_bus* bus = nullptr;
    std::uint32_t cookie = 0;
};

using Held = std::variant<HeldDescriptor, HeldCookie>;

// Identifiers of the inhibitors this process holds. The mutex is a leaf: it is held only to look
// up or change the table, never across a bus call. The table is never destroyed, so assertions held
// by objects that outlive static destruction can still be released.
struct Registry {
    std::mutex lock;
    std::map<std::uint32_t, Held> held;
    std::uint32_t lastIdentifier = 0;
};

Registry& registry() {
    static auto* instance = new Registry();
    return *instance;
}

std::uint32_t remember(Held held) {
    Registry& table = registry();
    std::lock_guard guard(table.lock);
    do {
        ++table.lastIdentifier;
    } while (table.lastIdentifier == 0 || table.held.contains(table.lastIdentifier));
    table.held.emplace(table.lastIdentifier, held);
    return table.lastIdentifier;
}

struct Call {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ~Call() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
};

std::int32_t inhibitSystemIdle(const std::string& name, std::uint32_t& identifier) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        return r;
    }
    int held = -1;
    {
        Call call;
        r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &call.error, &call.reply, "ssss",
                               "idle", kApplication, name.c_str(), "block");
        int fd = -1;
        if (r >= 0) {
            r = sd_bus_message_read(call.reply, "h", &fd);
        }
        if (r >= 0) {
            // The message owns its descriptor; keep a close-on-exec duplicate of our own.
            held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (held < 0) {
                r = -errno;
            }
        }
    }
    sd_bus_flush_close_unref(bus);
    if (r < 0) {
        return r;
    }
    identifier = remember(HeldDescriptor{held});
    return 0;
}

std::int32_t inhibitDisplayIdle(const std::string& name, std::uint32_t& identifier) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        return r;
    }
    std::uint32_t cookie = 0;
    {
        Call call;
        r = sd_bus_call_method(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "Inhibit", &call.error, &call.reply, "ss",
                               kApplication, name.c_str());
        if (r >= 0) {
            r = sd_bus_message_read(call.reply, "u", &cookie);
        }
    }
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        return r;
    }
    identifier = remember(HeldCookie{bus, cookie});
    return 0;
}

std::int32_t releaseHeld(const Held& held) {
    if (const auto* descriptor = std::get_if<HeldDescriptor>(&held)) {
        // The descriptor is gone after close() whatever it reports; only EBADF is a real failure.
        if (::close(descriptor->fd) < 0 && errno == EBADF) {
            return -EBADF;
        }
        return 0;
    }
    const auto& cookie = std::get<HeldCookie>(held);
    Call call;
    int r = sd_bus_call_method(cookie.bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "UnInhibit", &call.error, &call.reply, "u",
                               cookie.cookie);
    // Closing the connection also ends the inhibitor on servers that track their clients.
    sd_bus_flush_close_unref(cookie.bus);
    return r < 0 ? r : 0;
}

}  // namespace

std::int32_t create(PowerAssertionKind kind, const std::string& name, std::uint32_t& identifier) {
    // D-Bus strings must be valid UTF-8; a name is only a label, so repair it rather than fail.
    const std::string label = text::decodeUtf8Lossy(name);
    return kind == PowerAssertionKind::systemIdleSleep ? inhibitSystemIdle(label, identifier)
                                                       : inhibitDisplayIdle(label, identifier);
}

std::int32_t release(std::uint32_t identifier) {
    std::optional<Held> held;
    {
        Registry& table = registry();
        std::lock_guard guard(table.lock);
        const auto it = table.held.find(identifier);
        if (it == table.held.end()) {
            return -ENOENT;
        }
        held = it->second;
        table.held.erase(it);
    }
    return releaseHeld(*held);
}

}  // namespace velto::idle_inhibitor
