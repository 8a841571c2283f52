/*
 * Runs a shell command with elevated rights by launching an elevation program with /bin/sh -c, and
 * maps the outcome to succeeded, cancelled or failed. shellQuoted and shellWord turn arbitrary
 * text into single shell words, for building that command. The stream operator prints a result for
 * logs and test output.
 */
#include "VeltoSpikeCore/PrivilegedCommandExecutor.hpp"

#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto {
namespace {

// The authorisation prompt was dismissed, or the user is not allowed to authenticate at all.
constexpr int dismissedStatus = 126;

constexpr const char* refusedText = "macOS 拒绝了系统电源设置变更。";
constexpr const char* cannotRequestText = "无法创建管理员授权请求。";

}  // namespace

// Prints, for example, failed("text"). The message is written as is, without escaping.
std::ostream& operator<<(std::ostream& out, const PrivilegedCommandResult& result) {
    switch (result.kind) {
        case PrivilegedCommandResult::Kind::succeeded:
            return out << "succeeded";
        case PrivilegedCommandResult::Kind::cancelled:
            return out << "cancelled";
        case PrivilegedCommandResult::Kind::failed:
            return out << "failed(\"" << result.message << "\")";
    }
    return out;
}

std::string PrivilegedCommandExecutor::elevationProgramPath() {
    // VELTO_PKEXEC_PATH, when set and non-empty, replaces the default program.
    return platform::environment("VELTO_PKEXEC_PATH", defaultElevationProgram);
}

PrivilegedCommandResult PrivilegedCommandExecutor::execute(const std::string& command) {
    return execute(command, elevationProgramPath());
}

PrivilegedCommandResult PrivilegedCommandExecutor::execute(const std::string& command,
                                                           const std::string& elevationProgram) {
    ProcessLaunchRequest request;
    request.executable = elevationProgram;
    // The whole command is one argument to sh -c, so every word inside it must already be quoted
    // with shellWord or shellQuoted.
    request.arguments = {"/bin/sh", "-c", command};
    // A terminal, when there is one, lets the elevation program ask for the password itself.
    request.standardInput = StreamDisposition::inherit;
    ProcessOutcome outcome;
    try {
        outcome = ProcessLauncher::run(request);
    } catch (const std::exception&) {
        // Any exception from launching becomes a failure with the fixed text instead of
        // propagating.
        return PrivilegedCommandResult::failed(cannotRequestText);
    }
    // A process ended by a signal never counts as success or cancel, whatever its exit status.
    if (outcome.terminationSignal == 0 && outcome.exitStatus == 0) {
        return PrivilegedCommandResult::succeeded();
    }
    if (outcome.terminationSignal == 0 && outcome.exitStatus == dismissedStatus) {
        return PrivilegedCommandResult::cancelled();
    }
    std::string message = text::trimmed(text::decodeUtf8Lossy(outcome.standardError));
    // The trimmed error output becomes the message; when it is blank, the fixed refused text is
    // used.
    return PrivilegedCommandResult::failed(message.empty() ? refusedText : std::move(message));
}

std::string PrivilegedCommandExecutor::shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Each single quote closes the quoted run, adds an escaped quote and reopens the run.
            // For example, it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string PrivilegedCommandExecutor::shellWord(std::string_view text) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
               c == '.' || c == '_' || c == '+' || c == '-' || c == ':';
    };
    // Empty text is never plain, so it becomes '' and still counts as one argument.
    bool allPlain = !text.empty();
    for (const char c : text) {
        // For example, /usr/bin/x stays as it is, while "a b" is quoted to 'a b'.
        allPlain = allPlain && plain(c);
    }
    return allPlain ? std::string(text) : shellQuoted(text);
}

}  // namespace velto
