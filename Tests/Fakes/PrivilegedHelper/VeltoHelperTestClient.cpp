// A client of the privileged helper for the tests: copied, signed (or not) and run as a real
// process, it connects to the helper's socket and speaks the wire protocol, well or badly.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"

namespace {

using namespace velto;

// Returns a connected descriptor, or -1 when connect fails. The path is cut to fit sun_path, and
// the zeroed address keeps its last byte as the terminator.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns writing to a closed
// connection into an error return instead of SIGPIPE, so a helper that hangs up just makes this
// return false.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The next message from the helper; nullopt when the connection ends first (or after the limit).
std::optional<Json> receive(int fd, wire::FrameDecoder& decoder, int limitMs = 20000) {
    // A message already decoded is returned before reading again, so one recv that carries two
    // replies yields both across calls with the same decoder. The limit applies to each poll, not
    // to the whole wait.
    char buffer[65536];
    while (true) {
        if (auto message = decoder.next()) {
            return message;
        }
        pollfd ready{fd, POLLIN, 0};
        // A timeout (0) and a poll error (negative) both count as no message.
        if (::poll(&ready, 1, limitMs) <= 0) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A recv result of 0 means the helper closed the connection.
        if (n <= 0) {
            return std::nullopt;
        }
        decoder.append(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

// Waits until the helper closes the connection; returns false if it stays open past the limit.
bool waitClosed(int fd, int limitMs) {
    // Anything the helper sends is read and thrown away, and the time left is recomputed on each
    // pass so the total wait stays within limitMs. Either an orderly close or a recv error counts
    // as closed.
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
}

// Lets a --request name this process. With pid 1234, {"ownerPID":$PID} becomes {"ownerPID":1234}.
// The search resumes where the digits were inserted, and digits can never form $PID again.
std::string replacePid(std::string text) {
    const std::string pid = std::to_string(::getpid());
    for (size_t at = text.find("$PID"); at != std::string::npos; at = text.find("$PID", at)) {
        text.replace(at, 4, pid);
    }
    return text;
}

// A well-formed ping frame built through the wire encoder, unlike rawFrame, which frames any text
// as it is.
std::string ping(std::uint64_t id) {
    return wire::encodeFrame(wire::Request{id, wire::PingArguments{}}.toJson());
}

// Prefixes body with its length as four bytes, most significant first. For example, "hello" (5
// bytes) gets 00 00 00 05. The body is not checked, so garbage and --request can send anything
// framed correctly.
std::string rawFrame(std::string_view body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
    return frame + std::string(body);
}

// Malformed input of several kinds; the helper must close the connection for each.
std::string garbage(size_t index, std::mt19937& random) {
    // index % 10 cycles through ten kinds, so a count of 20 sends each kind twice. random is used
    // only by case 0, and the fixed seed in main makes runs repeat exactly.
    switch (index % 10) {
        case 0: {
            std::string bytes(64, '\0');
            for (auto& c : bytes) {
                c = static_cast<char>(random());
            }
            bytes[0] = '\x7f';  // a length far beyond the cap
            return bytes;
        }
        case 1:
            return std::string("\xff\xff\xff\xff", 4) + "{}";
        case 2:
            return std::string(4, '\0');
        // Correctly framed bodies that are not a request object: text that is not JSON at all, and
        // a JSON array.
        case 3:
            return rawFrame("hello");
        case 4:
            return rawFrame("[1,2]");
        // Cases 5 to 8 are valid JSON objects that break the request rules: an unknown selector, a
        // string id, a string ownerPID and an extra top-level key.
        case 5:
            return rawFrame(R"({"id":1,"selector":"formatDiskWithReply:","arguments":{}})");
        case 6:
            return rawFrame(R"({"id":"1","selector":"pingWithReply:","arguments":{}})");
        case 7:
            return rawFrame(
                R"({"id":2,"selector":"activateClamshellProtectionWithOwnerPID:markerPath:deadline:batteryFloorPercent:reply:","arguments":{"ownerPID":"1","markerPath":"/x","deadline":1.0,"batteryFloorPercent":20}})");
        case 8:
            return rawFrame(R"({"id":3,"selector":"pingWithReply:","arguments":{},"extra":true})");
        default:
            return std::string("\x00\x01\x00\x01", 4) + std::string(65537, 'x');
    }
}

// Exits 2, as for an unknown argument, a missing --socket or failing to become the user.
int usage() {
    std::cerr << "usage: VeltoHelperTestClient --socket PATH [--user UID] [--request JSON]... "
                 "[--hold|--hold-connection]\n"
                 "       VeltoHelperTestClient --socket PATH --load CONNECTIONS PINGS\n"
                 "       VeltoHelperTestClient --socket PATH --garbage COUNT\n"
                 "       VeltoHelperTestClient --socket PATH --open COUNT\n"
                 "       VeltoHelperTestClient --socket PATH --half-frame\n";
    return 2;
}

}  // namespace

// The --user switch happens before any mode. The modes are then tried in order: --load, --open and
// --garbage, where the first with a positive count runs and returns. Otherwise one connection is
// used for --half-frame or for the --request sequence.
int main(int argc, char** argv) {
    std::string socketPath;
    std::vector<std::string> requests;
    std::optional<uid_t> user;
    bool hold = false, holdConnection = false, halfFrame = false;
    int loadConnections = 0, loadPings = 0, garbageCount = 0, openCount = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag given last without its value reads as an empty string, and std::stoi or
        // std::stoul then throws on it.
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--socket") {
            socketPath = next();
        } else if (a == "--request") {
            requests.push_back(replacePid(next()));
        } else if (a == "--user") {
            user = static_cast<uid_t>(std::stoul(next()));
        } else if (a == "--hold") {
            hold = true;
        } else if (a == "--hold-connection") {
            holdConnection = true;
        } else if (a == "--load") {
            loadConnections = std::stoi(next());
            loadPings = std::stoi(next());
        } else if (a == "--garbage") {
            garbageCount = std::stoi(next());
        } else if (a == "--open") {
            openCount = std::stoi(next());
        } else if (a == "--half-frame") {
            halfFrame = true;
        } else {
            return usage();
        }
    }
    if (socketPath.empty()) {
        return usage();
    }
    // Drops supplementary groups and sets the group before the user id, because after setuid to a
    // non-root user setgid is no longer allowed. Without a passwd entry, the uid doubles as the
    // gid.
    if (user) {
        const passwd* entry = ::getpwuid(*user);
        const gid_t group = entry != nullptr ? entry->pw_gid : *user;
        if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*user) != 0) {
            std::perror("cannot become the user");
            return 2;
        }
    }

    // Each of loadConnections threads opens its own connection and sends loadPings pings one at a
    // time, each waiting for its reply. The run succeeds only if every ping got a matching reply.
    if (loadConnections > 0) {
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < loadConnections; ++c) {
            threads.emplace_back([&, c] {
                const int fd = connectTo(socketPath);
                if (fd < 0) {
                    return;
                }
                wire::FrameDecoder decoder;
                for (int p = 0; p < loadPings; ++p) {
                    // Ids stay distinct across threads while loadPings is below 1000000: thread 2,
                    // ping 5 gets 2000005.
                    const auto id = static_cast<std::uint64_t>(c) * 1000000 + static_cast<std::uint64_t>(p);
                    if (!sendAll(fd, ping(id))) {
                        break;
                    }
                    const auto reply = receive(fd, decoder);
                    // Only a reply equal to Reply{id, true, nullopt, nullopt} counts. A missing or
                    // different reply ends that thread's pings early.
                    if (!reply ||
                        wire::Reply::fromJson(*reply) != wire::Reply{id, true, std::nullopt, std::nullopt}) {
                        break;
                    }
                    // Atomic because all threads add to it at once.
                    ++answered;
                }
                ::close(fd);
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        std::cout << "answered " << answered << std::endl;
        return answered == loadConnections * loadPings ? 0 : 1;
    }

    if (openCount > 0) {
        // Opens the connections one after the other and keeps them all: how many are served?
        std::vector<int> open;
        int answered = 0;
        for (int c = 0; c < openCount; ++c) {
            const int fd = connectTo(socketPath);
            if (fd < 0) {
                continue;
            }
            open.push_back(fd);
            wire::FrameDecoder decoder;
            // A connection counts if its ping gets any reply within 10 s. Its descriptor stays
            // open, so every later connection is tried while all the earlier ones are still held.
            answered +=
                sendAll(fd, ping(static_cast<std::uint64_t>(c))) && receive(fd, decoder, 10000) ? 1 : 0;
        }
        for (const int fd : open) {
            ::close(fd);
        }
        std::cout << "answered " << answered << std::endl;
        // Always exits 0: the printed count is the result, and the caller judges it.
        return 0;
    }

    // Each input goes on a fresh connection, and the helper must close it within 10 s. A
    // connection that fails to open is skipped but still counts in garbageCount, which then makes
    // the exit status 1.
    if (garbageCount > 0) {
        std::mt19937 random(42);
        int closed = 0;
        for (int g = 0; g < garbageCount; ++g) {
            const int fd = connectTo(socketPath);
            if (fd < 0) {
                continue;
            }
            sendAll(fd, garbage(static_cast<size_t>(g), random));
            closed += waitClosed(fd, 10000) ? 1 : 0;
            ::close(fd);
        }
        std::cout << "closed " << closed << std::endl;
        return closed == garbageCount ? 0 : 1;
    }

    // From here on a single connection is used. Exit 4 with unreachable lets the caller tell a
    // helper that cannot be reached from a closed connection, which gives 3.
    const int fd = connectTo(socketPath);
    if (fd < 0) {
        std::cout << "unreachable" << std::endl;
        return 4;
    }
    if (halfFrame) {
        // Sends only two of the four length bytes and measures how long the helper keeps the
        // connection open, up to 30 s. The elapsed milliseconds are printed either way.
        const auto started = std::chrono::steady_clock::now();
        sendAll(fd, std::string("\x00\x00", 2));
        const bool closed = waitClosed(fd, 30000);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::cout << (closed ? "closed after " : "still open after ") << elapsed.count() << std::endl;
        return closed ? 0 : 1;
    }
    wire::FrameDecoder decoder;
    // Requests go out in order, each waiting for its reply, which is printed as one JSON line. A
    // failed send or a close before the reply prints closed and exits 3.
    for (const auto& text : requests) {
        if (!sendAll(fd, rawFrame(text))) {
            std::cout << "closed" << std::endl;
            return 3;
        }
        const auto reply = receive(fd, decoder);
        if (!reply) {
            std::cout << "closed" << std::endl;
            return 3;
        }
        std::cout << json::dump(*reply) << std::endl;
    }
    // This mode keeps the connection open until the process is killed. --hold below closes the
    // connection first and keeps only the process alive.
    if (holdConnection) {
        std::cout << "holding" << std::endl;
        while (true) {
            ::pause();
        }
    }
    ::close(fd);
    if (hold) {
        std::cout << "holding" << std::endl;
        while (true) {
            ::pause();
        }
    }
    return 0;
}
