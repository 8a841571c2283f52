/*
 * Turns successive process listings into change events. ProcessObservationProvider::sample reads a
 * listing through its reader and sorts it by pid. After the first call, it passes the stored
 * previous listing and the new one to ProcessSnapshotDiffer::events. That function reduces each
 * list to one record per pid and walks both in pid order to emit started, terminated and replaced
 * events. The first sample after construction or reset is a baseline and carries no events, and
 * sample and reset share the stored listing under one mutex.
 */
#include "VeltoSpikeCore/ProcessObservationProvider.hpp"

#include <algorithm>

namespace velto {
namespace {

// Orders two snapshots by start time, seconds first and microseconds only on a tie; equal times
// give false both ways, which callers use to let the later record win.
bool startsBefore(const ProcessSnapshot& a, const ProcessSnapshot& b) {
    if (a.startTimeSeconds != b.startTimeSeconds) {
        return a.startTimeSeconds < b.startTimeSeconds;
    }
    return a.startTimeMicroseconds < b.startTimeMicroseconds;
}

// The record that represents each pid, ascending by pid: the newest instance, and among equal start
// times the one later in the list. Same choice as indexByPID, without copying the records.
std::vector<const ProcessSnapshot*> representatives(const std::vector<ProcessSnapshot>& processes) {
    std::vector<const ProcessSnapshot*> ordered;
    ordered.reserve(processes.size());
    for (const auto& process : processes) {
        ordered.push_back(&process);
    }
    const auto byPID = [](const ProcessSnapshot* a, const ProcessSnapshot* b) { return a->pid < b->pid; };
    // Skips the sort when the input is already in pid order, as sample's readings are after
    // sortByPID; stable_sort keeps equal pids in list order, which the tie rule below depends on.
    if (!std::is_sorted(ordered.begin(), ordered.end(), byPID)) {
        std::stable_sort(ordered.begin(), ordered.end(), byPID);
    }
    size_t kept = 0;
    for (const ProcessSnapshot* process : ordered) {
        // Compacts in place: kept counts the representatives written so far, and a repeated pid
        // can only replace the last one. Example: pid 5 starting at 10 then pid 5 at 8 keeps the
        // first; a second record at 10 would replace it.
        if (kept > 0 && ordered[kept - 1]->pid == process->pid) {
            if (!startsBefore(*process, *ordered[kept - 1])) {
                ordered[kept - 1] = process;
            }
        } else {
            ordered[kept++] = process;
        }
    }
    ordered.resize(kept);
    return ordered;
}

}  // namespace

// Replaced events carry two snapshots and report the current one's pid; started and terminated
// carry a single process.
std::int32_t ProcessObservationEvent::pid() const {
    return std::visit(
        [](const auto& event) {
            if constexpr (std::is_same_v<std::decay_t<decltype(event)>, Replaced>) {
                return event.current.pid;
            } else {
                return event.process.pid;
            }
        },
        value_);
}

std::string ProcessObservationEvent::description() const {
    if (const auto* event = asStarted()) {
        return "started(" + event->process.identity() + ")";
    }
    if (const auto* event = asTerminated()) {
        return "terminated(" + event->process.identity() + ")";
    }
    // Neither started nor terminated, so the variant must hold Replaced; std::get throws
    // std::bad_variant_access if it does not.
    const auto& event = std::get<Replaced>(value_);
    return "replaced(" + event.previous.identity() + " -> " + event.current.identity() + ")";
}

std::map<std::int32_t, ProcessSnapshot> ProcessObservationFrame::processesByPID() const {
    return ProcessSnapshotDiffer::indexByPID(processes);
}

namespace ProcessSnapshotDiffer {

// try_emplace stores the first record for a pid; a later duplicate overwrites it unless it started
// strictly earlier, so the newest start wins and ties go to the later record, as in
// representatives.
std::map<std::int32_t, ProcessSnapshot> indexByPID(const std::vector<ProcessSnapshot>& processes) {
    std::map<std::int32_t, ProcessSnapshot> index;
    for (const auto& process : processes) {
        const auto [entry, inserted] = index.try_emplace(process.pid, process);
        if (!inserted && !startsBefore(process, entry->second)) {
            entry->second = process;
        }
    }
    return index;
}

std::vector<ProcessObservationEvent> events(const std::vector<ProcessSnapshot>& previous,
                                            const std::vector<ProcessSnapshot>& current) {
    const auto before = representatives(previous);
    const auto after = representatives(current);
    std::vector<ProcessObservationEvent> result;
    size_t i = 0;
    size_t j = 0;
    // Merge walk over two pid-sorted lists: a pid present only before is terminated, only after is
    // started, and in both is compared.
    while (i < before.size() || j < after.size()) {
        // Example: before pids {1, 3}, after {3, 4} gives terminated 1, a comparison for 3, then
        // started 4.
        if (j == after.size() || (i < before.size() && before[i]->pid < after[j]->pid)) {
            result.push_back(ProcessObservationEvent::terminated(*before[i++]));
        } else if (i == before.size() || after[j]->pid < before[i]->pid) {
            result.push_back(ProcessObservationEvent::started(*after[j++]));
        } else {
            const ProcessSnapshot& was = *before[i++];
            const ProcessSnapshot& is = *after[j++];
            // Same pid with a different stableIdentity is reported as a replacement; equal
            // identities produce no event.
            if (was.stableIdentity() != is.stableIdentity()) {
                result.push_back(ProcessObservationEvent::replaced(was, is));
            }
        }
    }
    return result;
}

}  // namespace ProcessSnapshotDiffer

// The default reader lists every process of the running system through ProcessProbe.
ProcessObservationProvider::ProcessObservationProvider()
    : ProcessObservationProvider([] { return ProcessProbe::allProcesses(); }) {}

ProcessObservationProvider::ProcessObservationProvider(ProcessReader processReader)
    : processReader_(std::move(processReader)) {}

ProcessObservationFrame ProcessObservationProvider::sample() {
    const std::lock_guard guard(lock_);
    // Reading under the lock means a concurrent reset cannot fall between this read and storing
    // previous_.
    std::vector<ProcessSnapshot> reading = processReader_();
    ProcessProbe::sortByPID(reading);
    ProcessObservationFrame frame;
    // No stored listing, whether on the first call or after reset, makes this frame a baseline
    // with no events.
    frame.isBaseline = !previous_;
    if (previous_) {
        frame.events = ProcessSnapshotDiffer::events(*previous_, reading);
    }
    // The frame gets a copy; the sorted reading is then moved into previous_ for the next diff.
    frame.processes = reading;
    previous_ = std::move(reading);
    return frame;
}

// Dropping the stored listing makes the next sample a fresh baseline instead of a diff against an
// old reading.
void ProcessObservationProvider::reset() {
    const std::lock_guard guard(lock_);
    previous_.reset();
}

}  // namespace velto
