// velto processes: the process table, or its changes as they happen.
#include <ctime>
#include <iomanip>

#include "CommandLine.hpp"
#include "StopSignals.hpp"
#include "VeltoSpikeCore/ProcessObservationProvider.hpp"

namespace velto::cli {
namespace {

// Registers velto processes, which samples the process table with a ProcessObservationProvider.
// Without --watch it prints the first sample once, either as a fixed-width table or as a JSON
// array. With --watch the first sample is not printed. Each later sample's started, terminated and
// replaced events are printed one per line, in JSON or as text, until a stop signal arrives.
std::string startTimeText(const ProcessSnapshot& process) {
    const auto seconds = static_cast<std::time_t>(process.startTimeSeconds);
    std::tm local{};
    // localtime_r fills the caller's struct and converts to the local time zone.
    localtime_r(&seconds, &local);
    // 32 bytes hold the 19 characters of "YYYY-MM-DD HH:MM:SS" and the terminator for four-digit
    // years.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

void printProcess(std::ostream& out, const ProcessSnapshot& process) {
    // Widths match the command's header: PID and PPID right-aligned in 8 columns, the name
    // left-aligned in 16, and "-" for a missing path.
    out << std::right << std::setw(8) << process.pid << " " << std::setw(8) << process.parentPID << "  "
        << startTimeText(process) << "  " << std::left << std::setw(16) << process.name << " "
        << process.executablePath.value_or("-") << "\n";
}

// An event that is none of the three kinds yields an empty JSON object.
Json eventJson(const ProcessObservationEvent& event) {
    Json j = Json::object();
    if (const auto* started = event.asStarted()) {
        j["event"] = "started";
        j["process"] = started->process.toJson();
    } else if (const auto* terminated = event.asTerminated()) {
        j["event"] = "terminated";
        j["process"] = terminated->process.toJson();
    } else if (const auto* replaced = event.asReplaced()) {
        j["event"] = "replaced";
        j["previous"] = replaced->previous.toJson();
        j["current"] = replaced->current.toJson();
    }
    return j;
}

void printEvent(std::ostream& out, const ProcessObservationEvent& event) {
    const auto describe = [](const ProcessSnapshot& p) {
        return std::to_string(p.pid) + " " + p.name + (p.executablePath ? " " + *p.executablePath : "");
    };
    if (const auto* started = event.asStarted()) {
        out << "started     " << describe(started->process) << "\n";
    } else if (const auto* terminated = event.asTerminated()) {
        out << "terminated  " << describe(terminated->process) << "\n";
    } else if (const auto* replaced = event.asReplaced()) {
        // A replacement prints the old and new process on one line, joined by "->".
        out << "replaced    " << describe(replaced->previous) << " -> " << describe(replaced->current)
            << "\n";
    }
}

}  // namespace

void addProcessesCommands(CLI::App& app, Console& console) {
    auto watch = std::make_shared<bool>(false);
    // Defaults to one second; the option's check accepts 0.05 to 3600.
    auto interval = std::make_shared<double>(1.0);
    auto* processes = app.add_subcommand("processes", "Print the process table, or follow its changes");
    processes->add_flag("--watch", *watch, "Print started, terminated and replaced processes until stopped");
    processes->add_option("--interval", *interval, "Seconds between two samples with --watch")
        ->check(CLI::Range(0.05, 3600.0));
    processes->callback([&console, watch, interval] {
        ProcessObservationProvider provider;
        // Taken in both modes; in watch mode its contents are not printed.
        const auto baseline = provider.sample();
        if (!*watch) {
            if (console.json) {
                console.out << json::dump(json::from(baseline.processes)) << "\n";
                return;
            }
            console.out << "     PID     PPID  STARTED              NAME             PATH\n";
            for (const auto& process : baseline.processes) {
                printProcess(console.out, process);
            }
            return;
        }
        // For example, --interval 0.25 gives 250 ms; fractions of a millisecond are truncated.
        const auto wait = std::chrono::milliseconds(static_cast<long long>(*interval * 1000));
        while (!waitForStopSignal(wait)) {
            for (const auto& event : provider.sample().events) {
                if (console.json) {
                    console.out << json::dump(eventJson(event)) << "\n";
                } else {
                    printEvent(console.out, event);
                }
            }
            // Flushed after each sample so piped output appears without waiting for the buffer.
            console.out.flush();
        }
    });
}

}  // namespace velto::cli
