#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace velto {

// The outcome of every privileged operation of the library, whichever way it ran (the helper or an
// administrator-authorised shell command).
struct PrivilegedCommandResult {
    enum class Kind { succeeded, cancelled, failed };

    Kind kind = Kind::succeeded;
    std::string message;  // the user-facing message of `failed`; empty for the other two

    static PrivilegedCommandResult succeeded() { return {Kind::succeeded, {}}; }
    // The user dismissed the authorisation prompt; nothing was changed.
    static PrivilegedCommandResult cancelled() { return {Kind::cancelled, {}}; }
    static PrivilegedCommandResult failed(std::string message) { return {Kind::failed, std::move(message)}; }

    bool isSucceeded() const { return kind == Kind::succeeded; }
    bool operator==(const PrivilegedCommandResult&) const = default;
};

// For test failure output.
std::ostream& operator<<(std::ostream& out, const PrivilegedCommandResult& result);

// Runs one shell command as root after an administrator has authenticated: `<elevation program>
// /bin/sh -c COMMAND`, polkit's pkexec by default.
namespace PrivilegedCommandExecutor {

inline constexpr const char* defaultElevationProgram = "/usr/bin/pkexec";

// VELTO_PKEXEC_PATH, or /usr/bin/pkexec.
std::string elevationProgramPath();

// Blocks until the user has answered the prompt and the command has finished. Exit status 0:
// succeeded; 126 (the prompt was dismissed): cancelled; any other end: failed with the trimmed error
// output, or a fixed text when there is none. The command reaches /bin/sh unchanged, as one argument.
PrivilegedCommandResult execute(const std::string& command);
PrivilegedCommandResult execute(const std::string& command, const std::string& elevationProgram);

// Quotes a text for the POSIX shell: 'text', every ' inside written as '\''.
std::string shellQuoted(std::string_view text);
// The text itself when it is one plain shell word (letters, digits and / . _ + - :), quoted otherwise.
std::string shellWord(std::string_view text);

}  // namespace PrivilegedCommandExecutor
}  // namespace velto
