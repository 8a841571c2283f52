#include "PrivilegedCommandRunner.hpp"

#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto {
namespace {

// 'text' with every single quote written as '\''.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The tool's path as a shell word: unchanged when it holds only plain characters.
std::string shellWord(const std::string& path) {
    for (const char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
        if (!plain) {
            return shellQuoted(path);
        }
    }
    return path;
}

}  // namespace

PMSetResult runPMSet(const std::vector<std::string>& arguments) {
    return runPMSet(build::pmsetPath, arguments);
}

PMSetResult runPMSet(const std::string& pmsetPath, const std::vector<std::string>& arguments) {
    ProcessLaunchRequest request;
    request.executable = pmsetPath;
    request.arguments = arguments;
    request.standardInput = StreamDisposition::inherit;
    request.standardOutput = StreamDisposition::null;
    request.standardError = StreamDisposition::pipe;
    try {
        const auto outcome = ProcessLauncher::run(request);
        std::string message = text::trimmed(text::decodeUtf8Lossy(outcome.standardError));
        return {outcome.exitStatus,
                message.empty() ? std::nullopt : std::optional<std::string>(std::move(message))};
    } catch (const std::exception& error) {
        return {launchFailureStatus, std::string(error.what())};
    }
}

std::string clamshellWatchdogScript(std::int32_t ownerPID, const std::string& markerPath,
                                    std::int64_t deadline, std::int64_t batteryFloorPercent,
                                    const std::string& pmsetPath) {
    const std::string owner = std::to_string(ownerPID);
    const std::string marker = shellQuoted(markerPath);
    const std::string pmset = shellWord(pmsetPath);
    const std::vector<std::string> pieces{
        "while /bin/kill -0 " + owner + " 2>/dev/null && /bin/test -f " + marker,
        "do",
        "now=$(/bin/date +%s)",
        "[ \"$now\" -ge " + std::to_string(deadline) + " ] && break",
        "power=$(" + pmset + " -g batt 2>/dev/null)",
        "case \"$power\" in *\"Battery Power\"*) percent=$(printf '%s\\n' \"$power\" | /usr/bin/sed -n "
        "'s/.*[[:space:]]\\([0-9][0-9]*\\)%.*/\\1/p' | /usr/bin/head -n 1); [ -n \"$percent\" ] && [ "
        "\"$percent\" "
        "-le " +
            std::to_string(batteryFloorPercent) + " ] && break ;; esac",
        "/bin/sleep 2",
        "done",
        pmset + " -a disablesleep 0",
        "/bin/rm -f " + marker,
    };
    std::string script;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            script += i == 2 ? " " : "; ";  // "do" joins the loop body with a space
        }
        script += pieces[i];
    }
    return script;
}

void startClamshellWatchdog(std::int32_t ownerPID, const std::string& markerPath, std::int64_t deadline,
                            std::int64_t batteryFloorPercent) {
    ProcessLaunchRequest request;
    request.executable = "/bin/sh";
    request.arguments = {
        "-c", clamshellWatchdogScript(ownerPID, markerPath, deadline, batteryFloorPercent, build::pmsetPath)};
    request.standardInput = StreamDisposition::null;
    request.standardOutput = StreamDisposition::null;
    request.standardError = StreamDisposition::null;
    // Its own session: the watchdog outlives the helper and is no part of the helper's process group.
    request.newSession = true;
    ProcessLauncher::spawnDetached(std::move(request));
}

}  // namespace velto
