#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "VeltoSpikeCore/ProcessProbe.hpp"

namespace velto {

// One change between two readings of the process table.
class ProcessObservationEvent {
  public:
    // A pid that was not in the previous reading; the current record.
    struct Started {
        ProcessSnapshot process;
        bool operator==(const Started&) const = default;
    };
    // A pid of the previous reading that is gone; the previous record.
    struct Terminated {
        ProcessSnapshot process;
        bool operator==(const Terminated&) const = default;
    };
    // A pid in both readings that now names another process instance.
    struct Replaced {
        ProcessSnapshot previous;
        ProcessSnapshot current;
        bool operator==(const Replaced&) const = default;
    };

    static ProcessObservationEvent started(ProcessSnapshot process) {
        return ProcessObservationEvent(Started{std::move(process)});
    }
    static ProcessObservationEvent terminated(ProcessSnapshot process) {
        return ProcessObservationEvent(Terminated{std::move(process)});
    }
    static ProcessObservationEvent replaced(ProcessSnapshot previous, ProcessSnapshot current) {
        return ProcessObservationEvent(Replaced{std::move(previous), std::move(current)});
    }

    const std::variant<Started, Terminated, Replaced>& value() const { return value_; }
    const Started* asStarted() const { return std::get_if<Started>(&value_); }
    const Terminated* asTerminated() const { return std::get_if<Terminated>(&value_); }
    const Replaced* asReplaced() const { return std::get_if<Replaced>(&value_); }
    // The pid the event is about.
    std::int32_t pid() const;
    // "started(<identity>)", "terminated(<identity>)" or "replaced(<identity> -> <identity>)".
    std::string description() const;

    bool operator==(const ProcessObservationEvent&) const = default;

  private:
    explicit ProcessObservationEvent(std::variant<Started, Terminated, Replaced> value)
        : value_(std::move(value)) {}
    std::variant<Started, Terminated, Replaced> value_;
};

// The result of one sample.
struct ProcessObservationFrame {
    std::vector<ProcessSnapshot> processes;       // the current reading, ascending by pid
    std::vector<ProcessObservationEvent> events;  // changes since the previous sample, ascending by pid
    bool isBaseline = false;                      // there was no previous reading to compare with

    bool operator==(const ProcessObservationFrame&) const = default;
    std::map<std::int32_t, ProcessSnapshot> processesByPID() const;
};

// Indexes and compares readings of the process table. Only the start time tells a continuing
// process from a new one under the same pid: a changed name, path or parent is no event.
namespace ProcessSnapshotDiffer {

// Keyed by pid. Among records with one pid the newest instance wins: the later start time, or on
// equal start times the record later in the list.
std::map<std::int32_t, ProcessSnapshot> indexByPID(const std::vector<ProcessSnapshot>& processes);

// At most one event per pid, ascending by pid as signed numbers.
std::vector<ProcessObservationEvent> events(const std::vector<ProcessSnapshot>& previous,
                                            const std::vector<ProcessSnapshot>& current);

}  // namespace ProcessSnapshotDiffer

// Remembers the previous reading and turns each new one into a frame of events. Any thread may
// sample and reset; one lock serialises them and is held while the reader runs, so each frame's
// events are relative to exactly the frame returned before it. The reader must not call back into
// the same provider.
class ProcessObservationProvider {
  public:
    using ProcessReader = std::function<std::vector<ProcessSnapshot>()>;

    // Reads the live process table.
    ProcessObservationProvider();
    explicit ProcessObservationProvider(ProcessReader processReader);
    ProcessObservationProvider(const ProcessObservationProvider&) = delete;
    ProcessObservationProvider& operator=(const ProcessObservationProvider&) = delete;

    // The first sample, and the first after reset, is a baseline without events.
    ProcessObservationFrame sample();
    void reset();

  private:
    std::mutex lock_;
    const ProcessReader processReader_;
    std::optional<std::vector<ProcessSnapshot>> previous_;
};

}  // namespace velto
