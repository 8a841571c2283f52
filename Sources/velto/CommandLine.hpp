#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velto::cli {

// Exit statuses of the command line.
enum ExitCode : int { exitDone = 0, exitFailed = 1, exitUsage = 2, exitCancelled = 3, exitRefused = 4 };

// Ends a command with a status and a one-line reason on standard error.
class CommandExit : public std::runtime_error {
  public:
    CommandExit(int code, const std::string& reason) : std::runtime_error(reason), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// What every command shares: where output goes and whether it is for a script.
struct Console {
    std::ostream& out;
    std::ostream& err;
    bool json = false;
    bool interactive = false;  // standard output is a terminal
};

// "90m", "1h30m", "45s", "2h", "1d", or a bare number of minutes. nullopt when malformed or zero.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// "HH:MM" (24-hour) as the next such local time strictly after `now`; nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parseClockTime(
    std::string_view text, std::chrono::system_clock::time_point now);

// Booleans on the command line: true/false, yes/no, on/off, 1/0 (any letter case).
std::optional<bool> parseBool(std::string_view text);

// Registers each group of subcommands on the application. Commands report their outcome by
// returning normally (status 0) or throwing CommandExit.
void addPrefsCommands(CLI::App& app, Console& console);
void addProcessesCommands(CLI::App& app, Console& console);
void addPrivilegedCommands(CLI::App& app, Console& console);
void addStatusCommand(CLI::App& app, Console& console);
void addDisplayCommands(CLI::App& app, Console& console);
void addRunCommand(CLI::App& app, Console& console);

// Sets the privileged runtime's mode from --privileged (helper, admin, or auto: helper when it answers).
void configurePrivilegedRuntime();

// Builds the whole command line.
int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool interactive);

}  // namespace velto::cli
