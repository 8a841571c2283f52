// velto run: keep the computer awake with a preset session in the foreground.
#include "RunSession.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "StopSignals.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/ProcessObservationProvider.hpp"

namespace velto::cli {
namespace {

// Runs the foreground session of velto run. It starts a wake lease through the preset controller,
// then loops about every 200 ms until a stop signal, the end time, the command's exit or the
// preset's completion. Each pass takes the safety events queued by the monitor callback under
// eventLock_, and refreshes the count of running watched applications on its own interval. It then
// updates the controller with the lease kinds the latest safety decision still allows. Shutdown
// stops the monitor and the controller, ends clamshell protection, releases all leases and prints
// a final status.
std::string kindsText(const std::set<PowerAssertionKind>& kinds) {
    if (kinds.empty()) {
        return "none";
    }
    std::string text;
    for (const auto kind : kinds) {
        // Joins the raw names with "+" in set order; two kinds give "first+second".
        text += (text.empty() ? "" : "+") + std::string(rawValue(kind));
    }
    return text;
}

// The path of a command as the shell would find it: a name with a slash as it is, else the first
// executable file of that name in $PATH.
std::optional<std::string> findExecutable(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const std::string path = platform::environment("PATH", "/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    // The <= lets a trailing colon produce a last empty entry. Example: PATH "a::b" tries "a",
    // then "." for the empty entry, then "b".
    while (start <= path.size()) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string directory = end > start ? path.substr(start, end - start) : ".";
        const std::string candidate = platform::joinPath(directory, name);
        struct stat info {};
        // Only a regular file that this process may execute counts, so a directory with that name
        // is skipped.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Counts applications, not processes: each watched entry adds at most one, however many processes
// match it. A process matches when its path equals the entry's path, when its path equals the ID,
// or when its non-empty name equals the ID.
std::int64_t countRunningWatchedApplications(const std::vector<WatchedApplication>& watched,
                                             const std::vector<ProcessSnapshot>& processes) {
    std::int64_t count = 0;
    for (const auto& application : watched) {
        const bool running =
            std::any_of(processes.begin(), processes.end(), [&](const ProcessSnapshot& process) {
                if (process.executablePath &&
                    ((application.executablePath && *application.executablePath == *process.executablePath) ||
                     application.id == *process.executablePath)) {
                    return true;
                }
                return !process.name.empty() && application.id == process.name;
            });
        count += running ? 1 : 0;
    }
    return count;
}

// keepDisplayAwake always adds the display kind, while the system kind comes only from the
// preference. With both preferences off and another preset, the set is empty.
std::set<PowerAssertionKind> leaseKindsFor(VeltoPresetKind preset, const AtomicControlPreferences& controls) {
    std::set<PowerAssertionKind> kinds;
    if (controls.preventSystemIdleSleep) {
        kinds.insert(PowerAssertionKind::systemIdleSleep);
    }
    if (controls.preventDisplayIdleSleep || preset == VeltoPresetKind::keepDisplayAwake) {
        kinds.insert(PowerAssertionKind::displayIdleSleep);
    }
    return kinds;
}

// Drops each kind that the safety decision asks to release; before the first decision, the request
// is returned unchanged.
std::set<PowerAssertionKind> kindsAllowedBy(const std::set<PowerAssertionKind>& requested,
                                            const std::optional<SystemSafetyDecision>& decision) {
    auto kinds = requested;
    if (decision && decision->shouldReleaseDisplayLease) {
        kinds.erase(PowerAssertionKind::displayIdleSleep);
    }
    if (decision && decision->shouldReleaseSystemLease) {
        kinds.erase(PowerAssertionKind::systemIdleSleep);
    }
    return kinds;
}

RunSessionEnvironment RunSessionEnvironment::system() {
    RunSessionEnvironment environment;
    environment.engine = WakeLeaseEngine::create();
    environment.processReader = [] { return ProcessProbe::allProcesses(); };
    environment.monitor = std::make_shared<SystemSafetyMonitor>();
    environment.waitForStop = waitForStopSignal;
    return environment;
}

// controller_ reads environment_.engine after the move, which relies on environment_ being
// declared before controller_.
RunSession::RunSession(RunSessionSettings settings, RunSessionEnvironment environment, Console& console)
    : settings_(std::move(settings)),
      environment_(std::move(environment)),
      console_(console),
      controller_(environment_.engine) {}

PresetSessionContext RunSession::context() const {
    const auto allowed = kindsAllowedBy(settings_.leaseKinds, decision_);
    // Suspended means leases were requested but safety removed them all; with nothing requested,
    // the session is never suspended.
    const bool suspended = !settings_.leaseKinds.empty() && allowed.empty();
    return PresetSessionContext(settings_.preset, allowed, !settings_.watched.empty(), watchedRunning_,
                                suspended);
}

void RunSession::ingestSafetyEvents() {
    std::vector<SystemSafetyEvent> events;
    {
        // Swapping under the lock keeps the time the lock is held short; the events are then
        // handled without it while the monitor keeps queuing.
        const std::lock_guard guard(eventLock_);
        events.swap(pendingEvents_);
    }
    for (const auto& event : events) {
        // Events are applied in arrival order, and decision_ keeps only the last one.
        const auto transition = stateMachine_.ingest(event.snapshot, settings_.batteryFloorPercent);
        decision_ = transition.current;
        status_.safetyDetail = transition.current.detail;
        // Clearing clamshellActive_ makes sure clamshell is ended only once; shutdown will not end
        // it again.
        if (transition.current.shouldEndClamshellProtection && clamshellActive_ && environment_.clamshell) {
            status_.clamshell = environment_.clamshell->end();
            clamshellActive_ = false;
        }
    }
}

void RunSession::sampleProcesses() {
    // With no watched applications, the process table is never read and the count keeps its
    // starting value.
    if (settings_.watched.empty()) {
        return;
    }
    watchedRunning_ = countRunningWatchedApplications(settings_.watched, environment_.processReader());
    status_.watchedRunning = watchedRunning_;
}

void RunSession::emit(bool final) {
    // Lines that are not final print only when the status changed, so an idle loop adds no output.
    if (!final && lastShown_ == status_) {
        return;
    }
    lastShown_ = status_;
    if (console_.json) {
        Json j = Json::object();
        j["session"] = status_.session.toJson();
        j["safety"] = decision_ ? decision_->toJson() : Json(nullptr);
        j["watchedApplicationsRunning"] = status_.watchedRunning;
        json::putOptional(j, "clamshell", status_.clamshell);
        json::putOptional(j, "problem", status_.problem);
        console_.out << json::dump(j) << "\n";
    } else {
        std::string line = std::string(rawValue(status_.session.phase)) +
                           " | leases: " + kindsText(status_.session.activeLeaseKinds) + " | " +
                           (status_.safetyDetail.empty() ? "checking safety" : status_.safetyDetail);
        if (!settings_.watched.empty()) {
            line += " | watched running: " + std::to_string(status_.watchedRunning) + "/" +
                    std::to_string(settings_.watched.size());
        }
        if (status_.clamshell) {
            line += " | " + *status_.clamshell;
        }
        if (status_.problem) {
            line += " | " + *status_.problem;
        }
        // On a terminal, carriage return and erase-line rewrite the line in place. The final line,
        // and every line when not interactive, ends with a newline.
        if (console_.interactive && !final) {
            console_.out << "\r\033[K" << line;
        } else {
            console_.out << (console_.interactive ? "\r\033[K" : "") << line << "\n";
        }
    }
    console_.out.flush();
}

pid_t RunSession::startCommand() {
    // Resolved through PATH here, so the launcher gets a path. The first element is the command
    // and the rest are its arguments.
    const auto executable = findExecutable(settings_.command.front());
    if (!executable) {
        throw CommandExit(exitFailed, "command not found: " + settings_.command.front());
    }
    ProcessLaunchRequest request;
    request.executable = *executable;
    request.arguments.assign(settings_.command.begin() + 1, settings_.command.end());
    request.standardInput = StreamDisposition::inherit;
    request.standardOutput = StreamDisposition::inherit;
    request.standardError = StreamDisposition::inherit;
    try {
        return ProcessLauncher::spawnChild(request);
    } catch (const ProcessLaunchError& error) {
        // A launch failure becomes a failed exit that carries the launcher's message.
        throw CommandExit(exitFailed, error.what());
    }
}

int RunSession::run() {
    // Sampled before start so that the first context already has the watched count.
    sampleProcesses();
    try {
        status_.session =
            controller_.start(context(), "velto run: " + std::string(rawValue(settings_.preset)));
    } catch (const std::exception& error) {
        // A failed start leaves before the monitor, clamshell protection or the command is
        // started.
        throw CommandExit(exitFailed,
                          std::string("cannot keep the computer awake: ") + error.what() +
                              " (systemd-logind must answer on the system bus, and a screen saver on "
                              "the session bus for the display)");
    }

    if (environment_.monitor) {
        // The lock shows the callback may run away from this loop. Events wait in pendingEvents_
        // until the next pass.
        environment_.monitor->start([this](const SystemSafetyEvent& event) {
            const std::lock_guard guard(eventLock_);
            pendingEvents_.push_back(event);
        });
    }
    if (settings_.requestClamshellProtection && environment_.clamshell) {
        status_.clamshell = environment_.clamshell->begin();
        clamshellActive_ = true;
    }
    // -1 means no command; the command starts only after the lease and clamshell protection are in
    // place.
    const pid_t child = settings_.command.empty() ? -1 : startCommand();
    int exitCode = exitDone;
    auto stopReason = PresetSessionExitReason::none;
    auto nextSample = std::chrono::steady_clock::now() + settings_.processInterval;

    while (true) {
        emit(false);
        // With a command, the signal is passed on and the loop keeps going until the child exits.
        // Without one, the first stop ends the session as userStopped.
        if (const auto signal = environment_.waitForStop(std::chrono::milliseconds(200))) {
            if (child > 0) {
                ::kill(child, *signal);  // the command decides; the session ends when it exits
            } else {
                stopReason = PresetSessionExitReason::userStopped;
                break;
            }
        }
        if (child > 0) {
            int status = 0;
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child) {
                // Example: exit 3 gives 3, while death by SIGTERM (15) gives 143, as shells report
                // it.
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
        }
        // Ending at the set time leaves stopReason at none.
        if (settings_.endsAt && std::chrono::system_clock::now() >= *settings_.endsAt) {
            break;
        }
        ingestSafetyEvents();
        if (std::chrono::steady_clock::now() >= nextSample) {
            sampleProcesses();
            nextSample = std::chrono::steady_clock::now() + settings_.processInterval;
        }
        try {
            // An update error is shown as the problem and tried again on the next pass; a
            // successful update clears it.
            status_.session =
                controller_.update(context(), "velto run: " + std::string(rawValue(settings_.preset)));
            status_.problem.reset();
        } catch (const std::exception& error) {
            status_.problem = error.what();
        }
        if (status_.session.phase == PresetSessionPhase::completed) {
            break;  // the task guard's watched applications have all quit
        }
    }

    if (environment_.monitor) {
        environment_.monitor->stop();
    }
    // Stop is skipped only for a session that reached completed.
    if (status_.session.phase != PresetSessionPhase::completed) {
        try {
            status_.session = controller_.stop(stopReason);
        } catch (const std::exception& error) {
            status_.problem = error.what();
            // A stop error turns success into failure but keeps a command's own status.
            exitCode = exitCode == exitDone ? exitFailed : exitCode;
        }
    }
    if (clamshellActive_ && environment_.clamshell) {
        status_.clamshell = environment_.clamshell->end();
        clamshellActive_ = false;
    }
    // Releases whatever leases the engine still holds, even after a failed stop.
    environment_.engine->releaseAll();
    // The final status prints even when unchanged and always ends with a newline.
    emit(true);
    return exitCode;
}

}  // namespace velto::cli
