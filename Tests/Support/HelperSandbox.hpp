#pragma once

// Shared pieces of the tests that run the real helper, pmset tool and watchdog: child processes under
// the test's control, a sandbox of temporary service, trust, state and sysfs directories with
// throwaway signing keys, and throwaway users.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/ClamshellSleepStatus.hpp"
#include "VeltoSpikeCore/CodeSigning.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/LowPowerModeStatus.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/Text.hpp"

extern char** environ;  // NOLINT

namespace velto::testing {

// The environment of this process with some variables replaced.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto name = text.substr(0, text.find('='));
        if (!overrides.contains(name)) {
            result.push_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// A child process that the test waits for or kills; killed and reaped when the object goes.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          const std::string& outputPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (outputPath + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& e : environment) {
            env.push_back(const_cast<char*>(e.c_str()));
        }
        env.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw ProcessLaunchError(argv[0], rc);
        }
        outputPath_ = outputPath;
    }
    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            waitExit(std::chrono::seconds(10));
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal when killed), or nullopt while it still runs after the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        waitUntil(
            [&] {
                int status = 0;
                if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return status_.has_value();
            },
            limit);
        return status_;
    }
    bool running() { return !waitExit(std::chrono::milliseconds(0)); }
    void kill(int signal) { ::kill(pid_, signal); }
    std::string output() const { return fs::readFile(outputPath_).value_or(""); }
    std::string errorOutput() const { return fs::readFile(outputPath_ + ".err").value_or(""); }
    // Waits until the standard output holds the text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, limit);
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outputPath_;
};

// The pmset tool of this build.
inline std::string builtPMSetPath() {
    return binaryPath("Sources/pmset/pmset");
}

// The pmset tool must stand where the helper and the watchdog run it (the build's pmset path). On
// the throwaway test machines that is the system location: the built tool is put there.
inline void installBuiltPMSet() {
    const std::string target = build::pmsetPath;
    const std::string built = builtPMSetPath();
    if (target == built) {
        return;
    }
    try {
        if (CodeSigning::sha256OfFile(target) == CodeSigning::sha256OfFile(built)) {
            return;
        }
    } catch (const CodeSigningError&) {
    }
    const std::string temporary = target + ".install-" + std::to_string(::getpid());
    std::filesystem::copy_file(built, temporary, std::filesystem::copy_options::overwrite_existing);
    ::chmod(temporary.c_str(), 0755);
    std::filesystem::rename(temporary, target);
}

// Temporary directories for one helper installation and its clients.
class HelperSandbox {
  public:
    static constexpr const char* team = "VELTOTEAM1";

    HelperSandbox() {
        // Readable by the throwaway users that some clients run as.
        ::chmod(directory.path().c_str(), 0755);
        for (const auto* sub : {"trust", "run", "state", "sys/class/power_supply", "bin", "keys"}) {
            fs::createDirectories(directory / sub);
        }
        addTeam(team, true);
        installBuiltPMSet();
    }

    TemporaryDirectory directory;

    std::string trustDirectory() const { return directory / "trust"; }
    std::string serviceDirectory() const { return directory / "run"; }
    std::string statePath() const { return directory / "state/pmset.json"; }
    std::string sysfsRoot() const { return directory / "sys"; }

    std::map<std::string, std::string> variables() const {
        return {{"VELTO_SERVICE_DIRECTORY", serviceDirectory()},
                {"VELTO_TRUST_DIRECTORY", trustDirectory()},
                {"VELTO_PMSET_STATE", statePath()},
                {"VELTO_SYSFS_ROOT", sysfsRoot()}};
    }
    std::vector<std::string> environment() const { return environmentWith(variables()); }

    // A team key pair; the public key goes to the trust directory when `trusted`.
    void addTeam(const std::string& name, bool trusted) {
        const auto pair = CodeSigning::generateKeyPair();
        secretKeys_[name] = pair.secretKey;
        fs::writeAtomically(directory / ("keys/" + name + ".pub"), pair.publicKey + "\n");
        if (trusted) {
            fs::writeAtomically(platform::joinPath(trustDirectory(), name + ".pub"), pair.publicKey + "\n");
        }
    }

    // Copies an executable into the sandbox and signs it: by `signingTeam`, ad hoc when that is
    // empty, or not at all when `identifier` is absent.
    std::string install(const std::string& source, const std::string& name,
                        const std::optional<std::string>& identifier, const std::string& signingTeam = team) {
        const std::string path = directory / ("bin/" + name);
        std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
        ::chmod(path.c_str(), 0755);
        if (identifier) {
            std::optional<std::pair<std::string, std::string>> key;
            if (!signingTeam.empty()) {
                key.emplace(signingTeam, secretKeys_.at(signingTeam));
            }
            fs::writeAtomically(CodeSigning::signaturePath(path),
                                json::encode(CodeSigning::sign(path, *identifier, key)));
        }
        return path;
    }

    std::string socketPath(const VeltoPrivilegedServiceConfiguration& configuration) const {
        return platform::joinPath(serviceDirectory(), configuration.machServiceName + ".sock");
    }

    std::string outputPath(const std::string& name) const { return directory / ("out-" + name); }

    // Starts a helper and waits until its socket accepts connections.
    std::unique_ptr<Child> startHelper(const std::string& helperPath,
                                       const std::vector<std::string>& arguments,
                                       const VeltoPrivilegedServiceConfiguration& configuration) {
        std::vector<std::string> argv{helperPath};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::string socket = socketPath(configuration);
        ::unlink(socket.c_str());
        auto child =
            std::make_unique<Child>(argv, environment(), outputPath("helper-" + std::to_string(++counter_)));
        waitUntil([&] {
            struct stat info {};
            return ::stat(socket.c_str(), &info) == 0 || !child->running();
        });
        return child;
    }

    // Runs a client to its end and returns its standard output.
    ProcessOutcome runClient(const std::string& clientPath, const std::vector<std::string>& arguments) const {
        ProcessLaunchRequest request;
        request.executable = clientPath;
        request.arguments = arguments;
        request.environment = environment();
        request.timeout = std::chrono::seconds(120);
        return ProcessLauncher::run(request);
    }

    // The battery, and whether the machine runs on it (else on mains).
    void setPower(std::optional<int> batteryPercent, bool onBattery) {
        const std::string supplies = sysfsRoot() + "/class/power_supply";
        std::filesystem::remove_all(supplies);
        fs::createDirectories(supplies);
        fs::writeAtomically(supplies + "/AC/type", "Mains\n");
        fs::writeAtomically(supplies + "/AC/online", onBattery ? "0\n" : "1\n");
        if (batteryPercent) {
            fs::writeAtomically(supplies + "/BAT0/type", "Battery\n");
            fs::writeAtomically(supplies + "/BAT0/capacity", std::to_string(*batteryPercent) + "\n");
            fs::writeAtomically(supplies + "/BAT0/status", onBattery ? "Discharging\n" : "Charging\n");
        }
    }

    ProcessOutcome pmset(const std::vector<std::string>& arguments) const {
        ProcessLaunchRequest request;
        request.executable = builtPMSetPath();
        request.arguments = arguments;
        request.environment = environment();
        request.timeout = std::chrono::seconds(30);
        return ProcessLauncher::run(request);
    }

    bool sleepDisabled() const {
        return ClamshellSleepOutputParser::isSleepDisabled(pmset({"-g"}).standardOutput);
    }

    // A signed client (the test client program) that stays connected to the helper, keeping it from
    // its idle exit while the test runs other clients; nullptr when it was not admitted.
    std::unique_ptr<Child> holdHelperConnection(const std::string& clientPath,
                                                const VeltoPrivilegedServiceConfiguration& configuration) {
        auto child = std::make_unique<Child>(
            std::vector<std::string>{clientPath, "--socket", socketPath(configuration), "--request",
                                     R"({"id":1,"selector":"pingWithReply:","arguments":{}})",
                                     "--hold-connection"},
            environment(), outputPath("anchor-" + configuration.machServiceName));
        if (!child->waitForOutput("holding")) {
            return nullptr;
        }
        return child;
    }

  private:
    std::map<std::string, std::string> secretKeys_;
    int counter_ = 0;
};

// A user made for one test, with its home directory at the given path (created and given to the
// user); removed again with the object.
class ThrowawayUser {
  public:
    explicit ThrowawayUser(const std::string& home) {
        name_ = "veltoe2e" + std::to_string(::getpid() % 100000);
        removeUser();  // left behind by a run that was killed
        ProcessLaunchRequest request;
        request.executable = "/usr/sbin/useradd";
        request.arguments = {"--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin", name_};
        // Test programs running side by side may hold the user database's lock for a moment.
        ProcessOutcome outcome;
        waitUntil([&] {
            outcome = ProcessLauncher::run(request);
            return outcome.exitStatus == 0;
        });
        if (outcome.exitStatus != 0) {
            throw std::runtime_error("useradd failed: " + outcome.standardError);
        }
        const passwd* entry = ::getpwnam(name_.c_str());
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        fs::createDirectories(home);
        if (::chown(home.c_str(), uid_, gid_) != 0) {
            throw std::runtime_error("cannot give the home directory to " + name_);
        }
    }
    ~ThrowawayUser() { removeUser(); }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

  private:
    void removeUser() const {
        ProcessLaunchRequest request;
        request.executable = "/usr/sbin/userdel";
        request.arguments = {name_};
        waitUntil([&] {
            const auto outcome = ProcessLauncher::run(request);
            return outcome.exitStatus == 0 || outcome.exitStatus == 6;  // 6: no such user
        });
    }

    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace velto::testing
