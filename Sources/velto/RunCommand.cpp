// velto run: option parsing and wiring of the foreground session.
#include "RunSession.hpp"
#include "VeltoSpikeCore/VeltoPreferencesStore.hpp"

namespace velto::cli {
namespace {

// Registers velto run and builds RunSessionSettings from its options and the stored preferences,
// then hands them with the system environment to a RunSession and runs it. The options are
// collected in one shared RunOptions. The preset defaults to alwaysReachable, --for and --until
// exclude each other, and --watch replaces the watched list from the preferences for this session
// only. A session status other than done leaves through CommandExit.
struct RunOptions {
    std::string preset = "alwaysReachable";
    std::vector<std::string> watch;
    std::string forText;
    std::string untilText;
    std::vector<std::string> command;
};

// An argument with a slash is a path: it becomes both the ID and the executable path, and its last
// part becomes the name, so "/usr/bin/make" is named "make". Without a slash, the argument is a
// process name used as both ID and name, with no path.
WatchedApplication watchedFromArgument(const std::string& argument) {
    const auto slash = argument.find_last_of('/');
    WatchedApplication application{
        argument, slash == std::string::npos ? argument : argument.substr(slash + 1), std::nullopt};
    if (slash != std::string::npos) {
        application.executablePath = argument;
    }
    return application;
}

}  // namespace

void addRunCommand(CLI::App& app, Console& console) {
    auto options = std::make_shared<RunOptions>();
    auto* run = app.add_subcommand(
        "run", "Keep the computer awake with a preset session in the foreground (Ctrl-C stops it)");
    run->add_option("--preset", options->preset,
                    "taskGuard: while watched applications run; alwaysReachable: until stopped (default);\n"
                    "keepDisplayAwake: also keeps the display on")
        ->check(CLI::IsMember({"taskGuard", "alwaysReachable", "keepDisplayAwake"}));
    run->add_option("--watch", options->watch,
                    "Watch this application for the task guard: an executable path or a process name\n"
                    "(repeatable; replaces the watched applications of the preferences for this session)")
        ->allow_extra_args(false);
    auto* forOption =
        run->add_option("--for", options->forText, "End the session after a duration: 90m, 1h30m, 45s");
    auto* untilOption =
        run->add_option("--until", options->untilText, "End the session at a local time HH:MM");
    forOption->excludes(untilOption);
    // Collects the positional arguments; the help text places them after --.
    run->add_option("COMMAND", options->command,
                    "After --: keep awake while this command runs, and exit with its status");
    run->footer(
        "Lease kinds come from the preferences (preventSystemIdleSleep, preventDisplayIdleSleep); the "
        "session backs\n"
        "off on its own for safety (heat, battery at the clamshell battery floor) and asks for clamshell "
        "protection\n"
        "when requestClamshellProtection is on. A session ended by time or by its command reports phase "
        "completed.");

    run->callback([options, &console] {
        RunSessionSettings settings;
        // The check on --preset admits only known presets, so the optional is dereferenced without
        // a test.
        settings.preset = *fromRawValue<VeltoPresetKind>(options->preset);
        const auto preferences = VeltoPreferencesStore().load();
        // Lease kinds, the battery floor and clamshell protection come only from the preferences.
        settings.leaseKinds = leaseKindsFor(settings.preset, preferences.activeControls);
        settings.batteryFloorPercent = preferences.activeControls.clamshellBatteryFloorPercent;
        settings.requestClamshellProtection = preferences.activeControls.requestClamshellProtection;
        settings.watched = preferences.watchedApplications;
        if (!options->watch.empty()) {
            settings.watched.clear();
            for (const auto& argument : options->watch) {
                settings.watched.push_back(watchedFromArgument(argument));
            }
        }
        if (!options->forText.empty()) {
            const auto duration = parseDuration(options->forText);
            if (!duration) {
                throw CommandExit(exitUsage, "--for takes a duration such as 90m, 1h30m or 45s, not \"" +
                                                 options->forText + "\"");
            }
            // For example, --for 90m given at 10:00 ends the session at 11:30 wall-clock time.
            settings.endsAt = std::chrono::system_clock::now() + *duration;
        }
        if (!options->untilText.empty()) {
            // parseClockTime gets the current time as its reference; an empty result is a usage
            // error.
            settings.endsAt = parseClockTime(options->untilText, std::chrono::system_clock::now());
            if (!settings.endsAt) {
                throw CommandExit(exitUsage,
                                  "--until takes a local time HH:MM, not \"" + options->untilText + "\"");
            }
        }
        settings.command = options->command;
        // Checked before anything starts, so no lease, clamshell session or child process exists
        // when this usage error is thrown.
        if (!settings.command.empty() && settings.preset == VeltoPresetKind::taskGuard) {
            throw CommandExit(exitUsage, "a command cannot be combined with the taskGuard preset");
        }
        auto environment = RunSessionEnvironment::system();
        // Clamshell callbacks are attached only when requestClamshellProtection is on.
        environment.clamshell = clamshellForRun(preferences.activeControls);
        RunSession session(std::move(settings), std::move(environment), console);
        const int code = session.run();
        // The session's status, including a command's exit status, becomes the process exit code.
        if (code != exitDone) {
            throw CommandExit(code, "");
        }
    });
}

}  // namespace velto::cli
