// Reading the whole process table, side by side: the probe, one sample of the observation provider
// over an unchanged table, ps, psutil, and a floor (the least /proc reading that yields the same
// facts: the pid list, one read of each stat file and one read of each exe link, nothing parsed).
// 1,000 extra sleeping children make the table large. Run it as
//   build/default/Benchmarks/ProcessProbeBenchmark [--children=N] [benchmark flags]
// The summary at the end compares the medians.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VeltoSpikeCore/ProcessLauncher.hpp"
#include "VeltoSpikeCore/ProcessObservationProvider.hpp"
#include "VeltoSpikeCore/ProcessProbe.hpp"

namespace {

constexpr int repetitions = 5;

// Children that sleep until the benchmark ends, and die with it if it crashes.
std::vector<pid_t> startSleepers(int count) {
    // A failed fork (negative pid) is skipped, so fewer children than requested may start; main
    // prints the real count.
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        // In the child, PR_SET_PDEATHSIG kills it when the parent dies. If exec fails, _exit(127)
        // ends it without running the parent's atexit handlers or flushing its stdio.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid > 0) {
            children.push_back(pid);
        }
    }
    return children;
}

void stopSleepers(const std::vector<pid_t>& children) {
    // All children are killed before any wait, so their exits overlap. waitpid then reaps each
    // one, so no zombies stay in the table.
    for (const pid_t pid : children) {
        ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : children) {
        ::waitpid(pid, nullptr, 0);
    }
}

void BM_AllProcesses(benchmark::State& state) {
    size_t count = 0;
    for (auto _ : state) {
        auto processes = velto::ProcessProbe::allProcesses();
        // Keeps the table size from the last iteration for the counter.
        count = processes.size();
        benchmark::DoNotOptimize(processes);
    }
    state.counters["processes"] = static_cast<double>(count);
}

void BM_ProviderSampleUnchanged(benchmark::State& state) {
    velto::ProcessObservationProvider provider;
    // This first sample, outside the timing, records the table, so the timed samples see it
    // unchanged. The events counter is averaged per iteration.
    provider.sample();
    size_t events = 0;
    for (auto _ : state) {
        auto frame = provider.sample();
        events += frame.events.size();
        benchmark::DoNotOptimize(frame);
    }
    state.counters["events"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}

// The same facts with nothing but the system calls: getdents64 over /proc, then for each pid one
// open, read and close of <pid>/stat and one readlinkat of <pid>/exe.
void BM_Floor(benchmark::State& state) {
    size_t count = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter holds the process count of the last pass.
        count = 0;
        const int directory = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Aligned for the dirent64 records that getdents64 packs into the buffer.
        alignas(8) char entries[32768];
        char path[64];
        char buffer[4096];
        char link[4096];
        long n = 0;
        while ((n = ::syscall(SYS_getdents64, directory, entries, sizeof entries)) > 0) {
            // Records have variable length, and d_reclen steps to the next one.
            for (long offset = 0; offset < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
                offset += entry->d_reclen;
                // Only names starting with a digit from 1 to 9 are pid directories; this drops
                // ".", "..", "self" and other named entries.
                if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
                    continue;
                }
                const size_t length = std::strlen(entry->d_name);
                std::memcpy(path, entry->d_name, length);
                // Copying six bytes includes the terminator, so for example "1234" becomes
                // "1234/stat".
                std::memcpy(path + length, "/stat", 6);
                const int fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    // A process that exited after the listing is skipped and not counted.
                    continue;
                }
                benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
                ::close(fd);
                // Overwrites "/stat" with "/exe" and its terminator, reusing the pid prefix. The
                // pid is counted even if readlinkat fails.
                std::memcpy(path + length, "/exe", 5);
                benchmark::DoNotOptimize(::readlinkat(directory, path, link, sizeof link));
                ++count;
            }
        }
        ::close(directory);
        // Makes the writes into the buffers observable, so the reads are not optimised away.
        benchmark::ClobberMemory();
    }
    state.counters["processes"] = static_cast<double>(count);
}

void BM_Ps(benchmark::State& state) {
    size_t lines = 0;
    for (auto _ : state) {
        velto::ProcessLaunchRequest request;
        request.executable = "/usr/bin/ps";
        // The "=" after every column name empties its header, so each output line is one process
        // and the newline count equals the process count.
        request.arguments = {"-e", "-o", "pid=,ppid=,lstart=,comm="};
        const auto outcome = velto::ProcessLauncher::run(request);
        lines = static_cast<size_t>(
            std::count(outcome.standardOutput.begin(), outcome.standardOutput.end(), '\n'));
        // Checked after counting, so a failure still leaves the counted lines; the loop stops at
        // the first failure.
        if (outcome.exitStatus != 0) {
            state.SkipWithError("ps failed");
            break;
        }
    }
    state.counters["processes"] = static_cast<double>(lines);
}

// psutil's steady state: one interpreter times its own calls (after two warm-up calls), so neither
// the interpreter's start nor the import is counted against it.
constexpr const char* psutilScript = R"(
import sys, time, psutil
attrs = ['pid', 'ppid', 'name', 'create_time', 'exe']
def once():
    return [p.info for p in psutil.process_iter(attrs)]
once(); once()
for _ in range(int(sys.argv[1])):
    start = time.perf_counter()
    n = len(once())
    print(time.perf_counter() - start, n)
)";

void BM_Psutil(benchmark::State& state) {
    // This equals the fixed Iterations(10), so the script is asked for exactly as many timings as
    // the loop uses.
    const auto iterations = static_cast<int>(state.max_iterations);
    velto::ProcessLaunchRequest request;
    request.executable = "/usr/bin/python3";
    request.arguments = {"-c", psutilScript, std::to_string(iterations)};
    // All timings come from one interpreter run before the loop, and each output line is "seconds
    // count".
    const auto outcome = velto::ProcessLauncher::run(request);
    std::deque<std::pair<double, size_t>> times;
    std::istringstream lines(outcome.standardOutput);
    double seconds = 0;
    size_t count = 0;
    while (lines >> seconds >> count) {
        times.emplace_back(seconds, count);
    }
    // A missing psutil, a crash or short output gives a different number of lines, and the
    // benchmark is skipped with python's standard error.
    if (outcome.exitStatus != 0 || times.size() != static_cast<size_t>(iterations)) {
        state.SkipWithError(("python3 with psutil failed: " + outcome.standardError).c_str());
        return;
    }
    for (auto _ : state) {
        // Each iteration reports the next recorded psutil time as its manual time and then drops
        // it.
        state.SetIterationTime(times.front().first);
        count = times.front().second;
        times.pop_front();
    }
    state.counters["processes"] = static_cast<double>(count);
}

// Five repetitions give each benchmark a median aggregate for the summary.
BENCHMARK(BM_AllProcesses)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);
BENCHMARK(BM_ProviderSampleUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);
// ps starts a process on every iteration, so its iteration count is fixed at 10 instead of chosen
// by the library.
BENCHMARK(BM_Ps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(repetitions);
BENCHMARK(BM_Psutil)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(repetitions);

// Keeps the median of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Only the median aggregate of a benchmark without an error is kept, keyed by function
            // name such as "BM_Floor". GetAdjustedRealTime gives it in that benchmark's unit,
            // which is milliseconds for all five here.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    int children = 1000;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        // --children=N is removed before Initialize, which would otherwise reject it; every other
        // argument, argv[0] included, is passed on. A non-numeric N gives 0 children.
        if (std::strncmp(argv[i], "--children=", 11) == 0) {
            children = std::atoi(argv[i] + 11);
        } else {
            arguments.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    // The sleepers start only after the flags are checked, so a bad flag exits without forking.
    const auto sleepers = startSleepers(children);
    std::printf("%zu extra sleeping children; %zu processes in the table\n", sleepers.size(),
                velto::ProcessProbe::allProcesses().size());

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The children are stopped before the summary is printed.
    stopSleepers(sleepers);

    const auto& m = reporter.medians;
    const auto get = [&](const char* name) {
        const auto it = m.find(name);
        // A benchmark with no median, because it was skipped or filtered out, reads as 0.
        return it == m.end() ? 0.0 : it->second;
    };
    const double probe = get("BM_AllProcesses");
    std::printf("\nMedians (ms): allProcesses %.3f, provider sample %.3f, floor %.3f, ps %.3f, psutil %.3f\n",
                probe, get("BM_ProviderSampleUnchanged"), get("BM_Floor"), get("BM_Ps"), get("BM_Psutil"));
    // The ratios need a nonzero probe median. For example, a probe median of 2.0 ms and a ps
    // median of 30.0 ms print 15.00x.
    if (probe > 0) {
        std::printf("ps / allProcesses %.2fx, psutil / allProcesses %.2fx, allProcesses / floor %.2fx\n",
                    get("BM_Ps") / probe, get("BM_Psutil") / probe, probe / get("BM_Floor"));
    }
    return 0;
}
