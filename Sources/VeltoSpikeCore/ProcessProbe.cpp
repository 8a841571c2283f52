/*
 * Gathers process and application facts and converts them to and from JSON. Process listings and
 * single-pid lookups come from a ProcFileSystem, either the system one or one passed in. snapshot
 * and descendants are built on those results, and descendants walks parent links breadth first.
 * Running applications come from the X11 workspace and are sorted for display with an ICU
 * collator. sortByPID gives the pid order that listings are compared in elsewhere, and the
 * std::hash specialization lets ProcessIdentity key unordered containers.
 */
#include "VeltoSpikeCore/ProcessProbe.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "Linux/X11Workspace.hpp"
#include "VeltoSpikeCore/ProcFileSystem.hpp"

namespace velto {

// Joins pid, start seconds and start microseconds with colons, e.g. pid 42 started at 100 s and 5
// µs gives 42:100:5.
std::string ProcessIdentity::description() const {
    return std::to_string(pid) + ":" + std::to_string(startTimeSeconds) + ":" +
           std::to_string(startTimeMicroseconds);
}

Json ProcessIdentity::toJson() const {
    Json j = Json::object();
    j["pid"] = pid;
    j["startTimeSeconds"] = startTimeSeconds;
    j["startTimeMicroseconds"] = startTimeMicroseconds;
    return j;
}

// All three fields are required; the braces fill the identity positionally as pid, seconds,
// microseconds.
ProcessIdentity ProcessIdentity::fromJson(const Json& j) {
    json::object(j, "process identity");
    return {json::required<std::int32_t>(j, "pid"), json::required<std::uint64_t>(j, "startTimeSeconds"),
            json::required<std::uint64_t>(j, "startTimeMicroseconds")};
}

Json ProcessSnapshot::toJson() const {
    Json j = Json::object();
    j["pid"] = pid;
    j["parentPID"] = parentPID;
    j["name"] = name;
    json::putOptional(j, "executablePath", executablePath);
    j["startTimeSeconds"] = startTimeSeconds;
    j["startTimeMicroseconds"] = startTimeMicroseconds;
    return j;
}

// Only executablePath may be absent; the braces fill the snapshot positionally, so this list must
// keep the same order as toJson's fields map to members.
ProcessSnapshot ProcessSnapshot::fromJson(const Json& j) {
    json::object(j, "process snapshot");
    return {json::required<std::int32_t>(j, "pid"),
            json::required<std::int32_t>(j, "parentPID"),
            json::required<std::string>(j, "name"),
            json::optional<std::string>(j, "executablePath"),
            json::required<std::uint64_t>(j, "startTimeSeconds"),
            json::required<std::uint64_t>(j, "startTimeMicroseconds")};
}

// Returns a pointer into this result, valid only while the result lives; null for missing or
// inaccessible.
const ProcessSnapshot* ProcessLookupResult::runningSnapshot() const {
    const auto* running = std::get_if<Running>(&value_);
    return running ? &running->snapshot : nullptr;
}

std::optional<std::int32_t> ProcessLookupResult::inaccessibleErrorCode() const {
    const auto* inaccessible = std::get_if<Inaccessible>(&value_);
    return inaccessible ? std::optional(inaccessible->errorCode) : std::nullopt;
}

// Checks running first, then inaccessible with its error code; anything else is reported as
// missing.
std::string ProcessLookupResult::description() const {
    if (const auto* snapshot = runningSnapshot()) {
        return "running(" + snapshot->identity() + ")";
    }
    if (const auto code = inaccessibleErrorCode()) {
        return "inaccessible(" + std::to_string(*code) + ")";
    }
    return "missing";
}

Json RunningApplicationSnapshot::toJson() const {
    Json j = Json::object();
    j["pid"] = pid;
    json::putOptional(j, "localizedName", localizedName);
    json::putOptional(j, "bundleIdentifier", bundleIdentifier);
    json::putOptional(j, "executablePath", executablePath);
    j["isActive"] = isActive;
    j["isHidden"] = isHidden;
    j["ownsMenuBar"] = ownsMenuBar;
    return j;
}

RunningApplicationSnapshot RunningApplicationSnapshot::fromJson(const Json& j) {
    json::object(j, "running application");
    return {json::required<std::int32_t>(j, "pid"),
            json::optional<std::string>(j, "localizedName"),
            json::optional<std::string>(j, "bundleIdentifier"),
            json::optional<std::string>(j, "executablePath"),
            json::required<bool>(j, "isActive"),
            json::required<bool>(j, "isHidden"),
            json::required<bool>(j, "ownsMenuBar")};
}

namespace ProcessProbe {

std::vector<ProcessSnapshot> allProcesses() {
    return ProcFileSystem::system().allProcesses();
}
std::vector<ProcessSnapshot> allProcesses(const ProcFileSystem& proc) {
    return proc.allProcesses();
}

ProcessLookupResult lookup(std::int32_t pid) {
    // Pids below 1 are answered as missing without reading the file system.
    if (pid < 1) {
        return ProcessLookupResult::missing();
    }
    return ProcFileSystem::system().lookup(pid);
}
ProcessLookupResult lookup(std::int32_t pid, const ProcFileSystem& proc) {
    return proc.lookup(pid);
}

std::optional<ProcessSnapshot> snapshot(std::int32_t pid) {
    return snapshot(pid, ProcFileSystem::system());
}

// Folds missing and inaccessible into nullopt, so callers cannot tell the two apart.
std::optional<ProcessSnapshot> snapshot(std::int32_t pid, const ProcFileSystem& proc) {
    auto result = proc.lookup(pid);
    if (const auto* running = result.runningSnapshot()) {
        return *running;
    }
    return std::nullopt;
}

// Reads a fresh full listing on each call.
std::vector<ProcessSnapshot> descendants(std::int32_t root) {
    return descendants(root, allProcesses());
}

std::vector<ProcessSnapshot> descendants(std::int32_t root, const std::vector<ProcessSnapshot>& in) {
    std::vector<ProcessSnapshot> result;
    if (in.empty()) {
        return result;
    }
    // Groups the listing by parent pid so each step of the walk finds a process's children with
    // one lookup.
    std::unordered_map<std::int32_t, std::vector<const ProcessSnapshot*>> children;
    for (const auto& process : in) {
        children[process.parentPID].push_back(&process);
    }
    std::deque<const ProcessSnapshot*> queue;
    // The root itself is never added; only processes whose parentPID is root start the walk, so a
    // root absent from the listing still yields its children.
    if (const auto group = children.find(root); group != children.end()) {
        queue.assign(group->second.begin(), group->second.end());
    }
    std::unordered_set<std::int32_t> visited;
    while (!queue.empty()) {
        const ProcessSnapshot* process = queue.front();
        queue.pop_front();
        // visited skips a pid already taken, which stops repeats when a pid appears twice or
        // parent links form a cycle; the first record reached for a pid is the one kept.
        if (!visited.insert(process->pid).second) {
            continue;
        }
        result.push_back(*process);
        if (const auto group = children.find(process->pid); group != children.end()) {
            queue.insert(queue.end(), group->second.begin(), group->second.end());
        }
    }
    // Breadth-first order is not kept; results come back in pid order.
    sortByPID(result);
    return result;
}

std::vector<RunningApplicationSnapshot> runningApplications() {
    // Passes no display name; the other overload passes the given one as a C string.
    auto applications = x11::runningApplications(nullptr);
    sortForDisplay(applications);
    return applications;
}

std::vector<RunningApplicationSnapshot> runningApplications(const std::string& displayName) {
    auto applications = x11::runningApplications(displayName.c_str());
    sortForDisplay(applications);
    return applications;
}

void sortForDisplay(std::vector<RunningApplicationSnapshot>& applications) {
    // Fewer than two entries need no ordering, which also avoids creating a collator.
    if (applications.size() < 2) {
        return;
    }
    // The POSIX locale's tailoring orders by code point, upper case apart from lower case; names
    // are then compared under the root collation instead.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") {
        locale = icu::Locale::getRoot();
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    // If the locale's collator cannot be built, fall back to the root collator; if that also
    // fails, the list keeps its given order.
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (U_FAILURE(status) || !collator) {
        return;
    }
    // SECONDARY strength ignores case differences but not accents, and numeric collation compares
    // digit runs as numbers, so "App 9" sorts before "App 10".
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);

    // Sort key is the localized name, else the bundle identifier, else the empty string, so
    // unnamed entries compare as empty.
    const auto key = [](const RunningApplicationSnapshot& application) -> std::string_view {
        if (application.localizedName) {
            return *application.localizedName;
        }
        if (application.bundleIdentifier) {
            return *application.bundleIdentifier;
        }
        return {};
    };
    // stable_sort keeps the incoming order for names that collate equal, such as ones differing
    // only in case.
    std::stable_sort(applications.begin(), applications.end(),
                     [&](const RunningApplicationSnapshot& a, const RunningApplicationSnapshot& b) {
                         UErrorCode compareStatus = U_ZERO_ERROR;
                         return collator->compareUTF8(icu::StringPiece(key(a).data(), key(a).size()),
                                                      icu::StringPiece(key(b).data(), key(b).size()),
                                                      compareStatus) == UCOL_LESS;
                     });
}

// Stable, so records sharing a pid keep their relative order, which the later-record tie rule in
// the observation diff relies on.
void sortByPID(std::vector<ProcessSnapshot>& processes) {
    const auto byPID = [](const ProcessSnapshot& a, const ProcessSnapshot& b) { return a.pid < b.pid; };
    if (!std::is_sorted(processes.begin(), processes.end(), byPID)) {
        std::stable_sort(processes.begin(), processes.end(), byPID);
    }
}

}  // namespace ProcessProbe
}  // namespace velto

// Starts from the pid's hash and mixes in both start-time fields with shifts and a fixed constant,
// so identities that differ in any field usually hash apart.
size_t std::hash<velto::ProcessIdentity>::operator()(const velto::ProcessIdentity& identity) const noexcept {
    size_t seed = std::hash<std::int32_t>()(identity.pid);
    const auto mix = [&seed](std::uint64_t value) {
        seed ^= std::hash<std::uint64_t>()(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(identity.startTimeSeconds);
    mix(identity.startTimeMicroseconds);
    return seed;
}
