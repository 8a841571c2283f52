/*
 * Runs an external tool, whose path is fixed at build time, with the single argument
 * displaysleepnow, and reports its exit status and both output streams. isAvailable only checks
 * that a path names an executable regular file. sleepNow does not call it, so callers that need
 * the check make it first.
 */
#include "VeltoSpikeCore/DisplaySleepProbe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "VeltoSpikeCore/BuildConfig.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto {

Json DisplaySleepResult::toJson() const {
    Json j = Json::object();
    j["executable"] = executable;
    j["terminationStatus"] = terminationStatus;
    j["standardOutput"] = standardOutput;
    j["standardError"] = standardError;
    return j;
}

DisplaySleepResult DisplaySleepResult::fromJson(const Json& j) {
    json::object(j, "DisplaySleepResult");
    return {
        json::required<std::string>(j, "executable"), json::required<std::int32_t>(j, "terminationStatus"),
        json::required<std::string>(j, "standardOutput"), json::required<std::string>(j, "standardError")};
}

namespace DisplaySleepProbe {

std::string executable() {
    return build::pmsetPath;
}

bool isAvailable() {
    return isAvailable(executable());
}

bool isAvailable(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to an executable regular file counts as available.
    // access tests execute permission for the real user rather than the effective one.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

DisplaySleepResult sleepNow() {
    return sleepNow(executable());
}

DisplaySleepResult sleepNow(const std::string& path) {
    ProcessLaunchRequest request;
    request.executable = path;
    request.arguments = {"displaysleepnow"};
    request.standardInput = StreamDisposition::inherit;
    request.standardOutput = StreamDisposition::pipe;
    request.standardError = StreamDisposition::pipe;
    request.outputLimit = std::numeric_limits<size_t>::max();  // everything the tool says comes back
    const ProcessOutcome outcome = ProcessLauncher::run(request);
    // Both streams are decoded lossily, so output that is not valid UTF-8 still produces a result.
    return {path, outcome.exitStatus, text::decodeUtf8Lossy(outcome.standardOutput),
            text::decodeUtf8Lossy(outcome.standardError)};
}

}  // namespace DisplaySleepProbe
}  // namespace velto
