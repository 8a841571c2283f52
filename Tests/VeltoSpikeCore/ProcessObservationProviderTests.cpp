/*
 * Tests ProcessSnapshotDiffer, which turns two readings of the process table into started,
 * terminated and replaced events, and ProcessObservationProvider, which diffs each reading from a
 * reader against the one before. A pid's identity is its start time, seconds and then
 * microseconds; changes of name, path or parent give no event. Duplicate pids collapse to the
 * instance with the latest start time, or the later record on a tie. The provider's first sample,
 * and the first after reset, is an event-free baseline. Concurrent samples must chain so each
 * reading is diffed against exactly one predecessor.
 */
#include "VeltoSpikeCore/ProcessObservationProvider.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

namespace velto {

// Lets googletest print events in failure messages through their description.
void PrintTo(const ProcessObservationEvent& event, std::ostream* os) {
    *os << event.description();
}
// Prints snapshots as their JSON encoding.
void PrintTo(const ProcessSnapshot& snapshot, std::ostream* os) {
    *os << json::encode(snapshot);
}

namespace {

using Event = ProcessObservationEvent;

// Field order: pid, parent, name, path, start seconds, start microseconds.
ProcessSnapshot process(std::int32_t pid, std::uint64_t seconds, std::uint64_t micros = 0,
                        std::string name = "p", std::int32_t parent = 1,
                        std::optional<std::string> path = std::nullopt) {
    return {pid, parent, std::move(name), std::move(path), seconds, micros};
}

TEST(ProcessSnapshotDifferTest, EventsBetweenTwoReadings) {
    struct Case {
        const char* what;
        std::vector<ProcessSnapshot> previous;
        std::vector<ProcessSnapshot> current;
        std::vector<Event> expected;
    };
    // Events come out in ascending signed pid order, whatever their kind. In "ascending pid across
    // cases", pid 3 starts, pid 5 terminates, and pid 9 is replaced because its start moves from
    // 90 to 91.
    const std::vector<Case> cases = {
        {"unchanged", {process(1, 10), process(2, 20)}, {process(1, 10), process(2, 20)}, {}},
        {"started", {process(1, 10)}, {process(1, 10), process(4, 40)}, {Event::started(process(4, 40))}},
        {"terminated",
         {process(1, 10), process(4, 40)},
         {process(1, 10)},
         {Event::terminated(process(4, 40))}},
        {"replaced by another start second",
         {process(7, 70, 5, "old")},
         {process(7, 71, 5, "new")},
         {Event::replaced(process(7, 70, 5, "old"), process(7, 71, 5, "new"))}},
        {"replaced by another start microsecond",
         {process(7, 70, 5)},
         {process(7, 70, 6)},
         {Event::replaced(process(7, 70, 5), process(7, 70, 6))}},
        {"name, path and parent changes are no event",
         {process(3, 30, 0, "before", 1, "/a")},
         {process(3, 30, 0, "after", 9, std::nullopt)},
         {}},
        {"ascending pid across cases",
         {process(9, 90), process(5, 50)},
         {process(9, 91), process(3, 30)},
         {Event::started(process(3, 30)), Event::terminated(process(5, 50)),
          Event::replaced(process(9, 90), process(9, 91))}},
        {"signed pid order",
         {},
         {process(2, 1), process(-1, 1), process(INT32_MIN, 1), process(0, 1)},
         {Event::started(process(INT32_MIN, 1)), Event::started(process(-1, 1)),
          Event::started(process(0, 1)), Event::started(process(2, 1))}},
        {"empty after full",
         {process(1, 1), process(2, 2)},
         {},
         {Event::terminated(process(1, 1)), Event::terminated(process(2, 2))}},
        {"duplicates: the newest instance represents the pid",
         {process(5, 50)},
         {process(5, 60, 0, "newer"), process(5, 50, 0, "older")},
         {Event::replaced(process(5, 50), process(5, 60, 0, "newer"))}},
        {"duplicates: on equal start times the later record",
         {process(5, 50, 0, "first"), process(5, 50, 0, "second")},
         {},
         {Event::terminated(process(5, 50, 0, "second"))}},
        {"duplicates of a continuing process",
         {process(5, 50)},
         {process(5, 40), process(5, 50, 0, "renamed")},
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessSnapshotDiffer::events(c.previous, c.current), c.expected) << c.what;
    }
}

TEST(ProcessSnapshotDifferTest, IndexKeepsTheNewestInstanceOfEachPid) {
    const auto index =
        ProcessSnapshotDiffer::indexByPID({process(5, 60, 0, "newest"), process(-2, 1), process(5, 50, 9),
                                           process(5, 60, 0, "later tie"), process(5, 59, 999999)});
    ASSERT_EQ(index.size(), 2u);
    // Two records of pid 5 share 60s and 0µs, and the later one, "later tie", wins. Records at
    // 50s+9µs and 59s+999999µs lose because seconds compare first.
    EXPECT_EQ(index.at(5).name, "later tie");
    EXPECT_EQ(index.at(-2), process(-2, 1));
    // Start seconds compare as unsigned numbers before the microseconds.
    const auto huge = ProcessSnapshotDiffer::indexByPID({process(1, UINT64_MAX, 0), process(1, 1, 999999)});
    EXPECT_EQ(huge.at(1).startTimeSeconds, UINT64_MAX);
}

// Replays a list of readings, one per sample.
class RecordedReadings {
  public:
    explicit RecordedReadings(std::deque<std::vector<ProcessSnapshot>> readings)
        : readings_(std::move(readings)) {}
    // Each call returns the next recorded reading in order; the test supplies one reading per
    // sample.
    ProcessObservationProvider::ProcessReader reader() {
        return [this] {
            auto next = readings_.front();
            readings_.pop_front();
            return next;
        };
    }

  private:
    std::deque<std::vector<ProcessSnapshot>> readings_;
};

TEST(ProcessObservationProviderTest, SamplesDiffAgainstThePreviousFrameAndResetStartsAnew) {
    // pid 2 appears twice, with start times 20 and 21.
    const std::vector<ProcessSnapshot> full = {process(9, 90), process(2, 20), process(5, 50),
                                               process(2, 21)};
    // Frames keep every record, sorted stably by pid, so both pid 2 records stay in input order.
    // Events, however, use pid 2's newest record, start 21.
    const std::vector<ProcessSnapshot> sortedFull = {process(2, 20), process(2, 21), process(5, 50),
                                                     process(9, 90)};
    RecordedReadings recorded({full, full, {process(9, 91), process(3, 30)}, {}, full, full, {}});
    ProcessObservationProvider provider(recorded.reader());

    struct Step {
        const char* what;
        bool reset;
        ProcessObservationFrame expected;
    };
    // Each step diffs against the frame before it. In the third step pid 2 (newest record 21) and
    // pid 5 vanish, 3 is new, and 9 restarts at 91.
    const std::vector<Step> steps = {
        {"baseline, sorted stably", false, {sortedFull, {}, true}},
        {"unchanged", false, {sortedFull, {}, false}},
        {"started, terminated and replaced",
         false,
         {{process(3, 30), process(9, 91)},
          {Event::terminated(process(2, 21)), Event::started(process(3, 30)),
           Event::terminated(process(5, 50)), Event::replaced(process(9, 90), process(9, 91))},
          false}},
        {"empty", false, {{}, {Event::terminated(process(3, 30)), Event::terminated(process(9, 91))}, false}},
        {"full after an empty non-baseline reading",
         false,
         {sortedFull,
          {Event::started(process(2, 21)), Event::started(process(5, 50)), Event::started(process(9, 90))},
          false}},
        {"after reset a baseline again", true, {sortedFull, {}, true}},
        {"empty baseline successor",
         false,
         {{},
          {Event::terminated(process(2, 21)), Event::terminated(process(5, 50)),
           Event::terminated(process(9, 90))},
          false}},
    };
    for (const auto& step : steps) {
        if (step.reset) {
            // Reset makes the next sample a baseline instead of diffing against the empty reading.
            provider.reset();
        }
        const auto frame = provider.sample();
        EXPECT_EQ(frame, step.expected) << step.what;
    }
    const ProcessObservationFrame frame{sortedFull, {}, true};
    // processesByPID collapses duplicates to the newest instance, so pid 2 maps to start 21.
    EXPECT_EQ(frame.processesByPID().at(2), process(2, 21));
}

TEST(ProcessObservationProviderTest, ConcurrentSamplesChainWithoutGapsOrOverlaps) {
    // Each reading holds only the pid of its own sequence number, so every frame after the first
    // terminates the previous pid and starts its own: across all threads, each pid starts and ends once.
    std::atomic<std::int32_t> next{1};
    // next++ gives every reading its own pid; pid 1 goes to the initial baseline taken below.
    ProcessObservationProvider provider([&] { return std::vector{process(next++, 1)}; });
    provider.sample();
    std::mutex mutex;
    std::vector<std::int32_t> started;
    std::vector<std::int32_t> terminated;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Four threads times 200 samples is 800 frames, so pids 2 to 801 start and pids 1 to
            // 800 terminate, each exactly once.
            for (int i = 0; i < 200; ++i) {
                const auto frame = provider.sample();
                std::lock_guard guard(mutex);
                for (const auto& event : frame.events) {
                    if (event.asStarted()) {
                        started.push_back(event.pid());
                    } else if (event.asTerminated()) {
                        terminated.push_back(event.pid());
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(started.begin(), started.end());
    std::sort(terminated.begin(), terminated.end());
    std::vector<std::int32_t> expectedStarted(800);
    std::iota(expectedStarted.begin(), expectedStarted.end(), 2);
    std::vector<std::int32_t> expectedTerminated(800);
    std::iota(expectedTerminated.begin(), expectedTerminated.end(), 1);
    EXPECT_EQ(started, expectedStarted);
    EXPECT_EQ(terminated, expectedTerminated);
}

TEST(ProcessObservationProviderTest, LiveProviderSeesNoChangeInItsOwnProcess) {
    // With no reader given, the provider samples the real process table.
    ProcessObservationProvider provider;
    const auto baseline = provider.sample();
    EXPECT_TRUE(baseline.isBaseline);
    EXPECT_TRUE(baseline.events.empty());
    ASSERT_TRUE(baseline.processesByPID().contains(::getpid()));
    const auto next = provider.sample();
    EXPECT_FALSE(next.isBaseline);
    // The test process keeps its pid and start time between samples, so no event may name it.
    for (const auto& event : next.events) {
        EXPECT_NE(event.pid(), ::getpid()) << event.description();
    }
}

}  // namespace
}  // namespace velto
