// VeltoPrivilegedHelper: the root helper. Serves the power service of one installation, named by
// --mach-service-name, to signed copies of that installation's host application.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "HelperListener.hpp"
#include "VeltoSpikeCore/VeltoPrivilegedService.hpp"

namespace {

constexpr int usageStatus = 64;
constexpr const char* refusal = "Velto helper requires a recognized --mach-service-name.\n";

// Written once before the listener resumes, kept for the life of the process.
std::shared_ptr<velto::VeltoPrivilegedListenerDelegate> listenerDelegate;
std::unique_ptr<velto::HelperListener> listener;

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    std::optional<std::string> name;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--mach-service-name") {
            if (i + 1 < arguments.size()) {
                name = arguments[i + 1];
            }
            break;
        }
    }
    const auto configuration = velto::VeltoPrivilegedService::configurationForMachServiceName(name);
    if (!configuration) {
        const std::string message = refusal;
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message.data(), message.size());
        return usageStatus;
    }

    ::signal(SIGPIPE, SIG_IGN);
    // Every connection holds a socket and a pidfd: allow as many descriptors as the system lets us.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    static velto::MainQueue mainQueue;
    listenerDelegate = std::make_shared<velto::VeltoPrivilegedListenerDelegate>(
        *configuration, [](std::chrono::milliseconds delay, std::function<void()> task) {
            mainQueue.asyncAfter(delay, std::move(task));
        });
    listener = std::make_unique<velto::HelperListener>(*configuration, listenerDelegate, mainQueue);
    try {
        listener->resume();
        listener->run();
    } catch (const std::exception& error) {
        std::cerr << "VeltoPrivilegedHelper: " << error.what() << "\n";
        ::_exit(1);
    }
    return 0;
}
