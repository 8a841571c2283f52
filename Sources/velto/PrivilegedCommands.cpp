// velto clamshell, velto lowpower, velto helper: the changes that need root.
#include <unistd.h>

#include "CommandLine.hpp"
#include "RunSession.hpp"
#include "StopSignals.hpp"
#include "VeltoSpikeCore/ClamshellSleepController.hpp"
#include "VeltoSpikeCore/LowPowerModeController.hpp"
#include "VeltoSpikeCore/PrivilegedPowerRuntime.hpp"
#include "VeltoSpikeCore/PrivilegedPowerServiceClient.hpp"
#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"
#include "VeltoSpikeCore/VeltoPreferencesStore.hpp"

namespace velto::cli {
namespace {

using Seconds = PrivilegedPowerServiceClient::Seconds;

// Registers the commands that change settings needing root: clamshell sessions with the lid
// closed, Low Power Mode, and a ping of the helper daemon, plus the global --privileged choice.
// Before a root-only change, configurePrivilegedRuntime picks either the helper daemon or legacy
// authorization and configures the shared PrivilegedPowerRuntime. It reads the global
// privilegedModeChoice, so parsing must have set it first. Controllers return transitions that
// report prints as text or JSON and maps to an exit status, and finish turns any status other than
// done into a CommandExit. clamshellForRun wraps a clamshell controller in begin and end callbacks
// for velto run.
const VeltoPrivilegedServiceConfiguration& helperConfiguration() {
    return VeltoPrivilegedService::production();
}

// Exit status of a clamshell outcome.
int exitCodeFor(ClamshellSleepTransitionState state) {
    // Both successful directions count as done; a sleep setting managed by someone else is a
    // refusal rather than a failure.
    switch (state) {
        case ClamshellSleepTransitionState::activated:
        case ClamshellSleepTransitionState::deactivated:
            return exitDone;
        case ClamshellSleepTransitionState::externallyManaged:
            return exitRefused;
        case ClamshellSleepTransitionState::cancelled:
            return exitCancelled;
        case ClamshellSleepTransitionState::failed:
            return exitFailed;
    }
    // Reached only for a value outside the listed enumerators, which is treated as failure.
    return exitFailed;
}

int exitCodeFor(LowPowerModeTransitionState state) {
    switch (state) {
        case LowPowerModeTransitionState::updated:
        case LowPowerModeTransitionState::unchanged:
            return exitDone;
        case LowPowerModeTransitionState::cancelled:
            return exitCancelled;
        case LowPowerModeTransitionState::failed:
            return exitFailed;
    }
    return exitFailed;
}

void printClamshell(Console& console, const ClamshellSleepSnapshot& snapshot) {
    if (console.json) {
        console.out << json::encode(snapshot) << "\n";
    } else {
        console.out << snapshot.detail << "\n";
    }
}

// Prints the outcome of a change (clamshell or Low Power Mode) and returns its exit status.
template <typename Transition>
int report(Console& console, const Transition& transition) {
    if (console.json) {
        // JSON form: the state as its raw string and the snapshot, plus the message only when one
        // is present.
        Json j = Json::object();
        j["state"] = std::string(rawValue(transition.state));
        j["snapshot"] = transition.snapshot.toJson();
        json::putOptional(j, "message", transition.message);
        console.out << json::dump(j) << "\n";
    } else {
        // Text form shows the transition's message and falls back to the snapshot's detail when
        // there is none.
        console.out << rawValue(transition.state) << ": "
                    << transition.message.value_or(transition.snapshot.detail) << "\n";
    }
    return exitCodeFor(transition.state);
}

// Returns normally for exitDone. Other codes leave through CommandExit with an empty message,
// because report has already printed the outcome.
void finish(int code) {
    if (code != exitDone) {
        throw CommandExit(code, "");
    }
}

}  // namespace

// Set by --privileged during parsing; the option's check lets only auto, helper and admin through.
std::string privilegedModeChoice = "auto";

void configurePrivilegedRuntime() {
    auto mode = PrivilegedPowerRuntimeMode::legacyAuthorization();
    // "helper" forces the helper. "auto" uses it only when a ping answers within one second.
    // "admin", or a failed ping, keeps legacy authorization.
    if (privilegedModeChoice == "helper" ||
        (privilegedModeChoice == "auto" &&
         PrivilegedPowerServiceClient::shared().ping(helperConfiguration(), Seconds(1.0)))) {
        mode = PrivilegedPowerRuntimeMode::helper(helperConfiguration());
    }
    PrivilegedPowerRuntime::shared().configure(mode);
}

std::optional<RunSessionClamshell> clamshellForRun(const AtomicControlPreferences& controls) {
    // With the preference off, velto run gets no clamshell callbacks.
    if (!controls.requestClamshellProtection) {
        return std::nullopt;
    }
    // Both callbacks share one controller, so end deactivates the same session that begin
    // activated.
    auto controller = std::make_shared<ClamshellSleepController>();
    const auto minutes = controls.clamshellMaximumDurationMinutes;
    const auto floor = controls.clamshellBatteryFloorPercent;
    return RunSessionClamshell{[controller, minutes, floor] {
                                   // The runtime is configured when the session begins, not when
                                   // the callbacks are built. The false third argument means begin
                                   // never takes over a sleep setting disabled by someone else.
                                   configurePrivilegedRuntime();
                                   const auto transition = controller->activate(minutes, floor, false);
                                   // Each callback returns "clamshell " plus the state's raw name,
                                   // followed by ": message" only when a message is present.
                                   return "clamshell " + std::string(rawValue(transition.state)) +
                                          (transition.message ? ": " + *transition.message : "");
                               },
                               [controller] {
                                   const auto transition = controller->deactivate();
                                   return "clamshell " + std::string(rawValue(transition.state)) +
                                          (transition.message ? ": " + *transition.message : "");
                               }};
}

void addPrivilegedCommands(CLI::App& app, Console& console) {
    app.add_option("--privileged", privilegedModeChoice,
                   "How root-only changes are made: helper (the Velto helper daemon) or admin (pkexec);\n"
                   "default: helper when its socket answers a ping, else admin")
        ->check(CLI::IsMember({"auto", "helper", "admin"}));

    auto* clamshell = app.add_subcommand("clamshell", "Keep running with the lid closed, for a bounded time");
    clamshell->require_subcommand(1);
    // -1 marks an option that was not given, so the value from the preferences is used instead.
    auto minutes = std::make_shared<std::int64_t>(-1);
    auto floor = std::make_shared<std::int64_t>(-1);
    auto takeOver = std::make_shared<bool>(false);
    auto* on = clamshell->add_subcommand(
        "on",
        "Turn system sleep off and hold the session until Ctrl-C, 'velto clamshell\n"
        "off' or its end; a watchdog then turns sleep back on");
    on->add_option("--minutes", *minutes, "Longest session, 15 to 480 (default: the preferences)");
    on->add_option("--floor", *floor, "Battery floor in percent, 10 to 50 (default: the preferences)");
    on->add_flag("--take-over", *takeOver, "Take over a sleep setting disabled by someone else");
    on->callback([&console, minutes, floor, takeOver] {
        const auto controls = VeltoPreferencesStore().load().activeControls;
        // For example, with no --minutes and a stored 60, m is 60, while --minutes 30 gives 30.
        const auto m = *minutes >= 0 ? *minutes : controls.clamshellMaximumDurationMinutes;
        const auto f = *floor >= 0 ? *floor : controls.clamshellBatteryFloorPercent;
        // The bounds are checked after the fallback, so an out-of-range value from the preferences
        // is rejected as well.
        if (m < 15 || m > 480) {
            throw CommandExit(exitUsage, "--minutes takes 15 to 480");
        }
        if (f < 10 || f > 50) {
            throw CommandExit(exitUsage, "--floor takes 10 to 50");
        }
        configurePrivilegedRuntime();
        const ClamshellSleepController controller;
        // A failed, refused or cancelled activation exits at once with its code, and no session is
        // held.
        const int code = report(console, controller.activate(m, f, *takeOver));
        if (code != exitDone) {
            finish(code);
        }
        // The session belongs to this process: hold it until the user stops it, or until the
        // watchdog or another velto ('clamshell off') has ended it.
        if (!console.json) {
            console.out << "holding the session; Ctrl-C ends it\n";
        }
        // Flushed so the report is visible before the loop blocks.
        console.out.flush();
        // Each second without a stop signal, the marker is read again. If it is gone or names
        // another process, the session has ended elsewhere, so the current state is printed and
        // the command returns without deactivating.
        while (!waitForStopSignal(std::chrono::seconds(1))) {
            const auto marker = ClamshellSessionMarker::read(controller.markerURL());
            if (!marker || marker->ownerPID != controller.processIdentifier()) {
                printClamshell(console, controller.snapshot());
                return;
            }
        }
        // Reached only on a stop signal: deactivates this process's session and exits with its
        // status.
        finish(report(console, controller.deactivate()));
    });
    clamshell
        ->add_subcommand("off", "End the clamshell session of a running 'velto clamshell on' or 'velto run'")
        ->callback([&console] {
            const ClamshellSleepController controller;
            const auto marker = ClamshellSessionMarker::read(controller.markerURL());
            // The marker's owner decides the path. A session held by another process is reported
            // from the snapshot after reconciling: failed while sleep is still disabled,
            // deactivated otherwise.
            if (marker && marker->ownerPID != controller.processIdentifier()) {
                // Another velto holds the session: removing its marker makes its watchdog end it.
                const auto snapshot = controller.reconcileStaleSession();
                finish(
                    report(console, ClamshellSleepTransition{snapshot.isSleepDisabled
                                                                 ? ClamshellSleepTransitionState::failed
                                                                 : ClamshellSleepTransitionState::deactivated,
                                                             snapshot, std::nullopt}));
                return;
            }
            // With no marker, or with one owned by this process, a plain deactivate is tried.
            finish(report(console, controller.deactivate()));
        });
    clamshell->add_subcommand("restore", "Turn system sleep back on, whoever turned it off")
        ->callback([&console] {
            configurePrivilegedRuntime();
            // Does not read the marker; it asks the controller to restore the system default
            // whoever disabled sleep.
            finish(report(console, ClamshellSleepController().restoreSystemDefault()));
        });
    clamshell->add_subcommand("reconcile", "Clean up the session marker of an earlier velto process")
        ->callback(
            [&console] { printClamshell(console, ClamshellSleepController().reconcileStaleSession()); });
    clamshell->add_subcommand("status", "Show the sleep setting and who holds it")->callback([&console] {
        printClamshell(console, ClamshellSleepController().snapshot());
    });

    auto* lowpower = app.add_subcommand("lowpower", "Low Power Mode for the power source in use");
    lowpower->require_subcommand(1);
    // One subcommand per direction; enable is captured by value, so each callback keeps its own.
    for (const bool enable : {true, false}) {
        lowpower
            ->add_subcommand(enable ? "on" : "off",
                             enable ? "Turn Low Power Mode on" : "Turn Low Power Mode off")
            ->callback([&console, enable] {
                configurePrivilegedRuntime();
                finish(report(console, LowPowerModeController().setEnabled(enable)));
            });
    }
    lowpower->add_subcommand("status", "Show Low Power Mode and the power source")->callback([&console] {
        const auto snapshot = LowPowerModeController().snapshot();
        if (console.json) {
            console.out << json::encode(snapshot) << "\n";
        } else {
            console.out << snapshot.detail << "\n";
        }
    });

    auto* helper = app.add_subcommand("helper", "The Velto helper daemon");
    helper->require_subcommand(1);
    helper->add_subcommand("ping", "Ask the helper whether it answers")->callback([&console] {
        const auto& configuration = helperConfiguration();
        // Uses an eight-second timeout, longer than the one-second probe of auto mode.
        const auto result = PrivilegedPowerServiceClient::shared().pingResult(configuration, Seconds(8.0));
        if (console.json) {
            Json j = Json::object();
            j["socket"] = wire::socketPath(configuration);
            j["alive"] = result.isSucceeded();
            if (!result.isSucceeded()) {
                j["message"] = result.message;
            }
            console.out << json::dump(j) << "\n";
        } else if (result.isSucceeded()) {
            console.out << "helper answers at " << wire::socketPath(configuration) << "\n";
        }
        if (!result.isSucceeded()) {
            throw CommandExit(exitFailed, result.message);
        }
    });
}

}  // namespace velto::cli
