// velto status: one look at everything that decides whether the computer stays awake.
#include <iomanip>

#include "CommandLine.hpp"
#include "VeltoSpikeCore/ClamshellSleepController.hpp"
#include "VeltoSpikeCore/LowPowerModeController.hpp"
#include "VeltoSpikeCore/NetworkProbe.hpp"
#include "VeltoSpikeCore/PowerSourceProbe.hpp"
#include "VeltoSpikeCore/SystemSafetyPolicy.hpp"
#include "VeltoSpikeCore/SystemStateProbe.hpp"
#include "VeltoSpikeCore/VeltoPreferencesStore.hpp"

namespace velto::cli {
namespace {

// Builds one line from the path: its status, then ", NAME" for each flag that is set, in the fixed
// order IPv4, IPv6, DNS, expensive, constrained, then the interfaces in parentheses. With IPv4 and
// DNS set and interfaces a and b, the line reads STATUS, IPv4, DNS (a b).
std::string networkLine(const std::optional<NetworkPathSnapshot>& path) {
    if (!path) {
        // A missing path means the probe gave no report, and the callback passes it a limit of
        // 1.0, which is the second this text names.
        return "no report within one second";
    }
    std::string line(rawValue(path->status));
    for (const auto& [flag, name] :
         {std::pair{path->supportsIPv4, "IPv4"}, std::pair{path->supportsIPv6, "IPv6"},
          std::pair{path->supportsDNS, "DNS"}, std::pair{path->isExpensive, "expensive"},
          std::pair{path->isConstrained, "constrained"}}) {
        if (flag) {
            line += ", " + std::string(name);
        }
    }
    if (!path->interfaces.empty()) {
        line += " (";
        for (size_t i = 0; i < path->interfaces.size(); ++i) {
            // A single space goes before every interface but the first, so the list has no leading
            // or trailing blank.
            line += (i == 0 ? "" : " ") + path->interfaces[i];
        }
        line += ")";
    }
    return line;
}

}  // namespace

void addStatusCommand(CLI::App& app, Console& console) {
    app.add_subcommand("status",
                       "Show power source, system state, network, safety, clamshell, Low Power Mode\n"
                       "and preferences")
        ->callback([&console] {
            // The battery floor from the active controls is both handed to the safety evaluation
            // and printed, so the decision and the text shown agree.
            const auto preferences = VeltoPreferencesStore().load();
            const auto floor = preferences.activeControls.clamshellBatteryFloorPercent;
            // Each probe is read once into one snapshot, and every row and JSON key below comes
            // from it, so all parts describe the same moment.
            const SystemSafetySnapshot safety{SystemStateProbe::snapshot(ProcessInfo::shared()),
                                              PowerSourceProbe::snapshot(), NetworkProbe::currentPath(1.0),
                                              ReferenceClock::now()};
            const auto decision = SystemSafetyPolicy::evaluate(safety, floor);
            const auto clamshell = ClamshellSleepController().snapshot();
            const auto lowPower = LowPowerModeController().snapshot();

            // JSON mode prints a single object on one line and returns before any text row is
            // written.
            if (console.json) {
                Json j = Json::object();
                j["powerSource"] = safety.powerSource.toJson();
                j["systemState"] = safety.systemState.toJson();
                // Without a network report the key is still written, as null, so readers of the
                // JSON always find it.
                j["networkPath"] = safety.networkPath ? safety.networkPath->toJson() : Json(nullptr);
                j["safetySnapshot"] = safety.toJson();
                j["safetyDecision"] = decision.toJson();
                j["batteryFloorPercent"] = floor;
                j["clamshell"] = clamshell.toJson();
                j["lowPowerMode"] = lowPower.toJson();
                j["preferences"] = preferences.toJson();
                console.out << json::dump(j) << "\n";
                return;
            }
            // Labels are left-aligned and padded to 16 columns, so values line up under each
            // other; the longest label, Low Power Mode, has 14 characters.
            const auto row = [&console](const char* name, const std::string& value) {
                console.out << std::left << std::setw(16) << name << value << "\n";
            };
            const auto& state = safety.systemState;
            row("Power source", safety.powerSource.detail);
            row("System",
                state.operatingSystemVersion + ", thermal " + std::string(rawValue(state.thermalState)) +
                    ", Low Power Mode " + (state.lowPowerModeEnabled ? "on" : "off") + ", " +
                    std::to_string(state.activeProcessorCount) + "/" + std::to_string(state.processorCount) +
                    " CPUs, " + std::to_string(state.physicalMemoryBytes >> 20) + " MiB");
            row("Network", networkLine(safety.networkPath));
            row("Safety", decision.detail + " [" + std::string(rawValue(decision.severity)) + ", floor " +
                              std::to_string(floor) + "%]");
            row("Clamshell", clamshell.detail);
            row("Low Power Mode", lowPower.detail);
            const auto& c = preferences.activeControls;
            std::string leases;
            // Yields system, display, system+display, or, when neither lease is asked for, the row
            // below prints none.
            leases += c.preventSystemIdleSleep ? "system" : "";
            leases += c.preventDisplayIdleSleep ? (leases.empty() ? "display" : "+display") : "";
            row("Preferences", "leases " + (leases.empty() ? std::string("none") : leases) + ", clamshell " +
                                   (c.requestClamshellProtection ? "on" : "off") + " (" +
                                   std::to_string(c.clamshellMaximumDurationMinutes) + " min, floor " +
                                   std::to_string(c.clamshellBatteryFloorPercent) + "%), " +
                                   std::to_string(preferences.watchedApplications.size()) + " watched");
        });
}

}  // namespace velto::cli
