#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoSpikeCore/ProcessProbe.hpp"

namespace velto {

// The process table as a proc file system shows it: the pid list from the root directory,
// <pid>/stat for the parent, the name and the start time, the <pid>/exe link for the executable.
//
// A start time is the boot time plus the start ticks of the process. The boot time ("btime" of
// <root>/stat, 0 when it cannot be read) and the clock tick rate are read once, when the object is
// made, so every read of one process gives the same start time and its identity stays stable.
class ProcFileSystem {
  public:
    // Opens a file below the root for reading: a descriptor, or -1 with errno set. Replaces open(2)
    // for the stat and status files, so that a refused read can be shown without permissions.
    using Opener = std::function<int(const char* path)>;

    // The system's /proc.
    ProcFileSystem();
    explicit ProcFileSystem(std::string root, Opener opener = {});

    // The shared instance over /proc, made on first use.
    static const ProcFileSystem& system();

    const std::string& root() const { return root_; }
    std::uint64_t bootTimeSeconds() const { return bootTimeSeconds_; }

    // Every process that could be read, ascending by pid. One open and one read of its stat file
    // and one read of its exe link per process.
    std::vector<ProcessSnapshot> allProcesses() const;

    // One pid: missing when the kernel has no such process (ENOENT, ESRCH) or the pid names a thread
    // of another process, inaccessible with the errno of any other refused read (0 when the file
    // could not be understood), running otherwise; the path is absent when the link is unreadable.
    ProcessLookupResult lookup(std::int32_t pid) const;

    // The target of <pid>/exe, or nothing.
    std::optional<std::string> executablePath(std::int32_t pid) const;

    // One stat line as the record it describes (without the executable path), or nothing when the
    // line does not have the stat form. The name may hold any bytes a process chose for itself: it
    // runs from the first "(" to the last ")", is cut at a NUL and after 32 bytes, and is repaired
    // to valid UTF-8.
    std::optional<ProcessSnapshot> parseStat(std::string_view line) const;

  private:
    int openFile(const char* path) const;

    std::string root_;
    Opener opener_;
    std::uint64_t bootTimeSeconds_ = 0;
    std::uint64_t ticksPerSecond_ = 100;
};

}  // namespace velto
