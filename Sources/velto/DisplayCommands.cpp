// velto display: brightness report and immediate display sleep.
#include <cmath>
#include <iomanip>

#include "CommandLine.hpp"
#include "VeltoSpikeCore/DisplayProbe.hpp"
#include "VeltoSpikeCore/DisplaySleepProbe.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::cli {

// The callbacks capture console by reference and run during app.parse, so the Console must outlive
// parsing, as it does on runCommandLine's stack.
void addDisplayCommands(CLI::App& app, Console& console) {
    auto* display = app.add_subcommand("display", "Display diagnostics");
    display->require_subcommand(1);
    display->add_subcommand("brightness", "Report the brightness of every backlight")->callback([&console] {
        auto snapshots = DisplayProbe::brightnessSnapshots();
        // The registry observation is added to the list when present, so it appears in both the
        // JSON and the text output.
        if (const auto observation = DisplayProbe::appleSiliconRegistryObservation()) {
            snapshots.push_back(*observation);
        }
        if (console.json) {
            console.out << json::dump(json::from(snapshots)) << "\n";
            return;
        }
        if (snapshots.empty()) {
            console.out << "no backlight devices\n";
            return;
        }
        // Each row shows the ID padded to 6 columns, the class to 20, then the brightness rounded
        // to a percentage: 0.734 prints 73%.
        for (const auto& s : snapshots) {
            console.out << std::left << std::setw(6) << s.registryEntryID << std::setw(20) << s.serviceClass;
            if (s.brightness) {
                console.out << std::lround(*s.brightness * 100.0F) << "%";
            } else {
                console.out << "unreadable (result " << s.ioResult << ")";
            }
            console.out << "  " << s.source << "\n";
        }
    });
    display->add_subcommand("sleep", "Turn the displays off now")->callback([&console] {
        if (!DisplaySleepProbe::isAvailable()) {
            throw CommandExit(exitFailed,
                              "the power-settings tool is missing: " + DisplaySleepProbe::executable());
        }
        const auto result = DisplaySleepProbe::sleepNow();
        // In JSON mode the result is printed before the status check, so a failed sleep still
        // prints its JSON and then exits with status 1.
        if (console.json) {
            console.out << json::encode(result) << "\n";
        }
        if (result.terminationStatus != 0) {
            const auto reason = text::trimmed(result.standardError);
            throw CommandExit(exitFailed, reason.empty() ? "display sleep failed with status " +
                                                               std::to_string(result.terminationStatus)
                                                         : reason);
        }
    });
}

}  // namespace velto::cli
