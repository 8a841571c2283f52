/*
 * Holds the parsers that subcommands use for durations, clock times and booleans, and the entry
 * point that builds the whole command line. runCommandLine blocks stop signals, creates one
 * Console that every subcommand group shares by reference, registers the groups, and parses.
 * Commands end with an error by throwing, so each way a run can end is turned into an exit code in
 * one catch chain.
 */
#include "CommandLine.hpp"

#include <cctype>
#include <ctime>

#include "StopSignals.hpp"
#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto::cli {

// Reads number-and-unit pairs from left to right and adds them up: "1h30m" is 3600 + 1800 = 5400
// s, and a repeated unit adds again, so "30m30m" is 3600 s. A trailing bare number counts as
// minutes only when no unit came before it, so "90" is 5400 s. Each number is capped at
// 10,000,000, so even a number of days stays far from overflow.
std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    long long total = 0;
    size_t i = 0;
    bool sawUnit = false;
    while (i < text.size()) {
        long long number = 0;
        const size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
            number = number * 10 + (text[i] - '0');
            if (number > 10'000'000) {
                return std::nullopt;
            }
            ++i;
        }
        // A unit needs digits before it, so "h" fails, and so does "1hm" at its second unit.
        if (i == start) {
            return std::nullopt;
        }
        if (i == text.size()) {
            if (sawUnit) {
                return std::nullopt;  // "1h30" is ambiguous
            }
            total += number * 60;  // a bare number counts minutes
            break;
        }
        long long unit = 0;
        switch (text[i]) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                return std::nullopt;
        }
        total += number * unit;
        sawUnit = true;
        ++i;
    }
    // A total of zero, as in "0m", is refused.
    if (total <= 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(total);
}

std::optional<std::chrono::system_clock::time_point> parseClockTime(
    std::string_view text, std::chrono::system_clock::time_point now) {
    const auto colon = text.find(':');
    // Accepts one or two hour digits and exactly two minute digits: "7:05" and "07:05" pass, while
    // "7:5" and "007:05" fail.
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() - colon - 1 != 2) {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == colon) {
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return std::nullopt;
        }
        (i < colon ? hour : minute) = (i < colon ? hour : minute) * 10 + (text[i] - '0');
    }
    if (hour > 23 || minute > 59) {
        return std::nullopt;
    }
    // Builds today's date at the given local time; tm_isdst of -1 lets mktime decide daylight
    // saving itself. A time that is not strictly after now moves to the next day, and mktime
    // normalises an overflowing day: at 14:00, both "09:00" and "14:00" mean tomorrow.
    const std::time_t nowT = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&nowT, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    auto candidate = std::chrono::system_clock::from_time_t(std::mktime(&local));
    if (candidate <= now) {
        local.tm_mday += 1;
        local.tm_isdst = -1;
        candidate = std::chrono::system_clock::from_time_t(std::mktime(&local));
    }
    return candidate;
}

std::optional<bool> parseBool(std::string_view text) {
    // Folding the case first lets "YES" and "On" match.
    const std::string folded = text::caseFolded(text);
    for (const char* yes : {"true", "yes", "on", "1"}) {
        if (folded == yes) {
            return true;
        }
    }
    for (const char* no : {"false", "no", "off", "0"}) {
        if (folded == no) {
            return false;
        }
    }
    return std::nullopt;
}

int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   bool interactive) {
    blockStopSignals();
    Console console{out, err, false, interactive};
    CLI::App app{"velto: keep this computer awake on your terms", "velto"};
    app.set_version_flag("--version", std::string(build::version));
    app.require_subcommand(1);
    // With fallthrough, an option a subcommand does not know is tried on the parent, so --json
    // also works after the subcommand name.
    app.fallthrough();
    // Commands read console.json through their reference when their callbacks run, after the flag
    // has been parsed.
    app.add_flag("--json", console.json, "Print JSON for scripts instead of text for people");
    app.footer(
        "Exit status: 0 done, 1 failed, 2 usage error, 3 cancelled at the authorisation prompt,\n"
        "4 refused because the state belongs to someone else.\n"
        "Run 'velto COMMAND --help' for the options of one command.\n");

    addStatusCommand(app, console);
    addRunCommand(app, console);
    addPrivilegedCommands(app, console);
    addProcessesCommands(app, console);
    addDisplayCommands(app, console);
    addPrefsCommands(app, console);

    // CallForHelp, CallForAllHelp and CallForVersion derive from CLI::ParseError, so they must be
    // caught before it, or help would exit as a usage error. A CommandExit with an empty reason
    // prints nothing.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        out << app.help();
        return exitDone;
    } catch (const CLI::CallForAllHelp& e) {
        out << app.help("", CLI::AppFormatMode::All);
        return exitDone;
    } catch (const CLI::CallForVersion& e) {
        out << build::version << "\n";
        return exitDone;
    } catch (const CLI::ParseError& e) {
        err << "velto: " << e.what() << "\n";
        return exitUsage;
    } catch (const CommandExit& e) {
        if (e.what()[0] != '\0') {
            err << "velto: " << e.what() << "\n";
        }
        return e.code();
    } catch (const std::exception& e) {
        err << "velto: " << e.what() << "\n";
        return exitFailed;
    }
    return exitDone;
}

}  // namespace velto::cli
