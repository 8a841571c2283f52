#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VeltoSpikeCore/Json.hpp"

namespace velto {

class ProcFileSystem;

// One process instance. The kernel hands a freed pid to a later process, but that process has
// another start time, so the three numbers together never name two processes.
struct ProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t startTimeSeconds = 0;
    std::uint64_t startTimeMicroseconds = 0;

    bool operator==(const ProcessIdentity&) const = default;
    // "pid:seconds:microseconds" in decimal, e.g. "42:7:5".
    std::string description() const;
    Json toJson() const;
    static ProcessIdentity fromJson(const Json& json);
};

// One process as read at one moment.
struct ProcessSnapshot {
    std::int32_t pid = 0;
    std::int32_t parentPID = 0;
    std::string name;                           // the kernel's process name; may be empty
    std::optional<std::string> executablePath;  // absent when the kernel gives none
    std::uint64_t startTimeSeconds = 0;         // seconds since the Unix epoch
    std::uint64_t startTimeMicroseconds = 0;    // microsecond part of the start time

    bool operator==(const ProcessSnapshot&) const = default;
    ProcessIdentity stableIdentity() const { return {pid, startTimeSeconds, startTimeMicroseconds}; }
    std::string identity() const { return stableIdentity().description(); }
    Json toJson() const;
    static ProcessSnapshot fromJson(const Json& json);
};

// The outcome of reading one pid: running with its snapshot, inaccessible with the errno the
// kernel gave, or missing (no such process, or a pid below 1).
class ProcessLookupResult {
  public:
    struct Running {
        ProcessSnapshot snapshot;
        bool operator==(const Running&) const = default;
    };
    struct Inaccessible {
        std::int32_t errorCode = 0;
        bool operator==(const Inaccessible&) const = default;
    };
    struct Missing {
        bool operator==(const Missing&) const = default;
    };

    static ProcessLookupResult running(ProcessSnapshot snapshot) {
        return ProcessLookupResult(Running{std::move(snapshot)});
    }
    static ProcessLookupResult inaccessible(std::int32_t errorCode) {
        return ProcessLookupResult(Inaccessible{errorCode});
    }
    static ProcessLookupResult missing() { return ProcessLookupResult(Missing{}); }

    bool isRunning() const { return std::holds_alternative<Running>(value_); }
    bool isMissing() const { return std::holds_alternative<Missing>(value_); }
    // The snapshot of a running process, else nothing.
    const ProcessSnapshot* runningSnapshot() const;
    // The errno of an inaccessible process, else nothing.
    std::optional<std::int32_t> inaccessibleErrorCode() const;
    const std::variant<Running, Inaccessible, Missing>& value() const { return value_; }
    // "running(<identity>)", "inaccessible(<errno>)" or "missing".
    std::string description() const;

    bool operator==(const ProcessLookupResult&) const = default;

  private:
    explicit ProcessLookupResult(std::variant<Running, Inaccessible, Missing> value)
        : value_(std::move(value)) {}
    std::variant<Running, Inaccessible, Missing> value_;
};

// One application of the desktop's running-application list.
struct RunningApplicationSnapshot {
    std::int32_t pid = 0;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> executablePath;
    bool isActive = false;
    bool isHidden = false;
    bool ownsMenuBar = false;

    bool operator==(const RunningApplicationSnapshot&) const = default;
    Json toJson() const;
    static RunningApplicationSnapshot fromJson(const Json& json);
};

// Stateless reads of the process table and the running applications. Nothing here throws: an
// unreadable process is left out or reported as inaccessible, an unreachable desktop gives no
// applications.
namespace ProcessProbe {

// Every readable process, ascending by pid. The second form reads another proc file system.
std::vector<ProcessSnapshot> allProcesses();
std::vector<ProcessSnapshot> allProcesses(const ProcFileSystem& proc);

// Reads one pid. A pid below 1 is missing without touching the system.
ProcessLookupResult lookup(std::int32_t pid);
ProcessLookupResult lookup(std::int32_t pid, const ProcFileSystem& proc);

// lookup reduced to its running snapshot.
std::optional<ProcessSnapshot> snapshot(std::int32_t pid);
std::optional<ProcessSnapshot> snapshot(std::int32_t pid, const ProcFileSystem& proc);

// Every descendant of `root`, ascending by pid: breadth first over the parent links of `in` (the
// live table when not given), each pid once, so a cycle of parent links ends. The first record
// reached for a pid wins over later ones with the same pid.
std::vector<ProcessSnapshot> descendants(std::int32_t root);
std::vector<ProcessSnapshot> descendants(std::int32_t root, const std::vector<ProcessSnapshot>& in);

// One record per running application of the X11 desktop named by $DISPLAY (or `displayName`), in
// display order. Without a reachable display: an empty list.
std::vector<RunningApplicationSnapshot> runningApplications();
std::vector<RunningApplicationSnapshot> runningApplications(const std::string& displayName);

// Display order: a stable sort by localized name, else bundle identifier, else the empty string,
// compared the way a file browser orders names (case-insensitive, digit runs by numeric value,
// locale-aware). Equal keys keep the given order.
void sortForDisplay(std::vector<RunningApplicationSnapshot>& applications);

// Ascending by pid as signed numbers; records with equal pids keep their order.
void sortByPID(std::vector<ProcessSnapshot>& processes);

}  // namespace ProcessProbe
}  // namespace velto

template <>
struct std::hash<velto::ProcessIdentity> {
    size_t operator()(const velto::ProcessIdentity& identity) const noexcept;
};
