// The privileged helper's speed: a ping round trip over an admitted connection against a raw
// Unix-socket echo in the same run, and the cost of admitting a new connection of a 5 MB signed
// client. The program signs a copy of itself padded to 5 MB with a throwaway team key, starts the
// built helper in a temporary sandbox, and runs the measurements from that copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "VeltoSpikeCore/CodeSigning.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

extern char** environ;  // NOLINT

namespace {

using namespace velto;
namespace stdfs = std::filesystem;

constexpr const char* sandboxVariable = "VELTO_BENCHMARK_SANDBOX";
constexpr std::uintmax_t clientSize = 5 * 1024 * 1024;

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

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads one whole frame (length prefix and body).
bool readFrame(int fd, std::string& frame) {
    frame.resize(4);
    size_t have = 0;
    size_t want = 4;
    while (have < want) {
        const ssize_t n = ::recv(fd, frame.data() + have, want - have, 0);
        if (n <= 0) {
            return false;
        }
        have += static_cast<size_t>(n);
        if (have == 4 && want == 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
            want = 4 + ((size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]});
            frame.resize(want);
        }
    }
    return true;
}

std::string socketPath() {
    return wire::socketPath(VeltoPrivilegedService::production());
}
const std::string pingFrame = wire::encodeFrame(wire::Request{1, wire::PingArguments{}}.toJson());

void BM_PingRoundTripThroughHelper(benchmark::State& state) {
    const int fd = connectTo(socketPath());
    std::string reply;
    for (auto _ : state) {
        if (!writeAll(fd, pingFrame) || !readFrame(fd, reply)) {
            state.SkipWithError("the helper did not answer");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(BM_PingRoundTripThroughHelper)->UseRealTime();

// The floor: the same bytes echoed by a thread on the other end of a Unix stream socket, answered
// with a reply of the helper's size.
void BM_RawUnixSocketEchoFloor(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    const std::string replyFrame =
        wire::encodeFrame(wire::Reply{1, true, std::nullopt, std::nullopt}.toJson());
    std::thread echo([fd = fds[1], &replyFrame] {
        std::string request;
        while (readFrame(fd, request) && writeAll(fd, replyFrame)) {
        }
    });
    std::string reply;
    for (auto _ : state) {
        writeAll(fds[0], pingFrame);
        readFrame(fds[0], reply);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_RawUnixSocketEchoFloor)->UseRealTime();

// A new connection up to its first answer: admission (the peer's signature over its whole file)
// plus one ping. Subtract the ping round trip for the admission alone.
void BM_NewConnectionOf5MBSignedClient(benchmark::State& state) {
    std::string reply;
    for (auto _ : state) {
        const int fd = connectTo(socketPath());
        if (fd < 0 || !writeAll(fd, pingFrame) || !readFrame(fd, reply)) {
            state.SkipWithError("the helper refused the client");
            ::close(fd);
            break;
        }
        ::close(fd);
    }
    state.counters["clientBytes"] = static_cast<double>(stdfs::file_size("/proc/self/exe"));
}
BENCHMARK(BM_NewConnectionOf5MBSignedClient)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SignatureReadOf5MBClient(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            CodeSigning::signingInformationForProcess(::getpid(), platform::trustDirectory()));
    }
}
BENCHMARK(BM_SignatureReadOf5MBClient)->UseRealTime()->Unit(benchmark::kMillisecond);

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "PrivilegedHelperBenchmark: " << what << "\n";
    std::exit(1);
}

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) {
        fail("cannot start " + argv[0]);
    }
    return pid;
}

// Makes the sandbox and runs the measurements from a padded, signed copy of this program.
int prepareAndRun(int argc, char** argv) {
    const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
    const stdfs::path helperSource =
        self.parent_path().parent_path() / "Sources/VeltoPrivilegedHelper/VeltoPrivilegedHelper";
    std::string pattern = platform::temporaryDirectory() + "/velto-benchmark-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    const stdfs::path sandbox = pattern;
    const auto key = CodeSigning::generateKeyPair();
    fs::writeAtomically(sandbox / "trust/BENCHTEAM.pub", key.publicKey + "\n");
    fs::createDirectories(sandbox / "run");
    const std::pair<std::string, std::string> team{"BENCHTEAM", key.secretKey};

    const stdfs::path helper = sandbox / "VeltoPrivilegedHelper";
    stdfs::copy_file(helperSource, helper);
    fs::writeAtomically(
        CodeSigning::signaturePath(helper),
        json::encode(CodeSigning::sign(helper, VeltoPrivilegedService::production().machServiceName, team)));
    const stdfs::path client = sandbox / "client";
    stdfs::copy_file(self, client);
    if (stdfs::file_size(client) < clientSize) {
        stdfs::resize_file(client, clientSize);  // zero padding after the ELF image changes nothing it runs
    }
    ::chmod(client.c_str(), 0755);
    fs::writeAtomically(CodeSigning::signaturePath(client),
                        json::encode(CodeSigning::sign(
                            client, VeltoPrivilegedService::production().hostBundleIdentifier, team)));

    ::setenv("VELTO_SERVICE_DIRECTORY", (sandbox / "run").c_str(), 1);
    ::setenv("VELTO_TRUST_DIRECTORY", (sandbox / "trust").c_str(), 1);
    ::setenv("VELTO_PMSET_STATE", (sandbox / "pmset.json").c_str(), 1);
    ::setenv(sandboxVariable, sandbox.c_str(), 1);
    const pid_t helperPid =
        spawn({helper, "--mach-service-name", VeltoPrivilegedService::production().machServiceName});
    for (int i = 0; i < 500 && !stdfs::exists(socketPath()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> arguments{client};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    const pid_t runner = spawn(arguments);
    int status = 0;
    ::waitpid(runner, &status, 0);
    ::kill(helperPid, SIGTERM);
    ::waitpid(helperPid, nullptr, 0);
    stdfs::remove_all(sandbox);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(sandboxVariable) == nullptr) {
        return prepareAndRun(argc, argv);
    }
    // Keeps the helper from its idle exit between the measurements.
    const int anchor = connectTo(socketPath());
    std::string reply;
    if (anchor < 0 || !writeAll(anchor, pingFrame) || !readFrame(anchor, reply)) {
        std::cerr << "PrivilegedHelperBenchmark: the helper does not admit the signed benchmark\n";
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::close(anchor);
    return 0;
}
