// velto: keep this computer awake on your terms.
#include <CLI/CLI.hpp>
#include <iostream>

#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/VeltoPreferencesStore.hpp"

namespace {

using namespace velto;

// Exit statuses of the command line.
enum ExitCode : int { done = 0, failed = 1, usage = 2, cancelled = 3, refused = 4 };

const char* yesNo(bool value) { return value ? "yes" : "no"; }

void printPreferences(const VeltoPreferences& preferences, std::ostream& out) {
    const auto& c = preferences.activeControls;
    out << "Preferences (schema " << preferences.version << ")\n"
        << "  prevent display idle sleep:   " << yesNo(c.preventDisplayIdleSleep) << "\n"
        << "  prevent system idle sleep:    " << yesNo(c.preventSystemIdleSleep) << "\n"
        << "  request clamshell protection: " << yesNo(c.requestClamshellProtection) << "\n"
        << "  clamshell maximum duration:   " << c.clamshellMaximumDurationMinutes << " min\n"
        << "  clamshell battery floor:      " << c.clamshellBatteryFloorPercent << " %\n"
        << "  prefer Low Power Mode:        " << yesNo(c.preferLowPowerMode) << "\n"
        << "  watched applications:";
    if (preferences.watchedApplications.empty()) {
        out << " none\n";
        return;
    }
    out << "\n";
    for (const auto& application : preferences.watchedApplications) {
        out << "    " << application.id << "  \"" << application.displayName << "\"";
        if (application.executablePath) {
            out << "  " << *application.executablePath;
        }
        out << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::setMainBundleIdentifier(std::string(build::hostBundleIdentifier));

    CLI::App app{"velto: keep this computer awake on your terms"};
    app.set_version_flag("--version", std::string(build::version));
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done, 1 failed, 2 usage error, 3 cancelled at the authorisation prompt,\n"
        "4 refused because the state belongs to someone else.");

    auto* prefs = app.add_subcommand("prefs", "Show or change the preferences");
    prefs->require_subcommand(1);
    bool prefsJson = false;
    auto* prefsShow = prefs->add_subcommand("show", "Print the preferences in force");
    prefsShow->add_flag("--json", prefsJson, "Print the preferences document as JSON");
    prefsShow->callback([&] {
        const VeltoPreferencesStore store;
        const auto preferences = store.load();
        if (prefsJson) {
            std::cout << json::encode(preferences) << "\n";
        } else {
            printPreferences(preferences, std::cout);
        }
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "velto: " << e.what() << "\n";
        return usage;
    } catch (const std::exception& e) {
        std::cerr << "velto: " << e.what() << "\n";
        return failed;
    }
    return done;
}
