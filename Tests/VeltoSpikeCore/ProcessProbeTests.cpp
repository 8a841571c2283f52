/*
 * Exercises ProcessProbe against the live process table, against a made-up proc tree served
 * through ProcFileSystem, and over hand-built record lists. Live tests spawn children with Child,
 * wait for them to exec, then check that lookup, snapshot, allProcesses and descendants agree on
 * one record and lose it once it is reaped. FakeProcTest writes stat, status and exe entries under
 * a temporary directory and hands the probe a ProcFileSystem whose opener logs every path and can
 * refuse some, so each parse and error case maps to a known result. The last tests pin the JSON
 * forms, the identity strings and the display sort order.
 */
#include "VeltoSpikeCore/ProcessProbe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/ProcFileSystem.hpp"

extern char** environ;

namespace velto {

// These PrintTo overloads let gtest print failed comparisons as descriptions or JSON rather than
// raw bytes.
void PrintTo(const ProcessLookupResult& result, std::ostream* os) {
    *os << result.description();
}
void PrintTo(const ProcessSnapshot& snapshot, std::ostream* os) {
    *os << json::encode(snapshot);
}
void PrintTo(const RunningApplicationSnapshot& application, std::ostream* os) {
    *os << json::encode(application);
}

namespace {

using testing::waitUntil;

// A child of the test process, killed and reaped when the test ends unless reaped before.
class Child {
  public:
    // argv points into the strings held by `arguments`, so they must outlive the spawn call, and
    // the list must end with nullptr. argv[0] must be a full path because posix_spawn does not
    // search PATH. stdin and stdout go to /dev/null while stderr stays shared with the test.
    explicit Child(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns an error number instead of setting errno, so any nonzero value is a
        // failure.
        if (error != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
    }
    ~Child() { killAndReap(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void killAndReap() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // Negating pid_ marks the child as reaped, so the destructor's second call sends no
            // signal to a pid the system may have given to another process; any value of 0 or
            // below skips the kill.
            pid_ = -pid_;
        }
    }

  private:
    pid_t pid_ = 0;
};

// Returns wall-clock seconds since the epoch, the same scale as startTimeSeconds.
std::uint64_t nowSeconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Returns a copy of the first record with the given pid, or nullopt, so that lists from different
// readers can be compared to one snapshot.
std::optional<ProcessSnapshot> findIn(const std::vector<ProcessSnapshot>& list, std::int32_t pid) {
    const auto it = std::find_if(list.begin(), list.end(), [pid](const auto& p) { return p.pid == pid; });
    return it == list.end() ? std::nullopt : std::optional(*it);
}

// ---- the live process table ----

TEST(ProcessProbeLiveTest, ChildIsReadWithParentNamePathAndAStableStartTimeAndIsMissingOnceReaped) {
    Child child({"/bin/sleep", "30"});
    const std::int32_t pid = child.pid();
    // Until exec the child still carries the test program's name.
    ASSERT_TRUE(waitUntil([&] {
        const auto snapshot = ProcessProbe::snapshot(pid);
        return snapshot && snapshot->name == "sleep";
    }));

    const auto first = ProcessProbe::lookup(pid);
    ASSERT_TRUE(first.isRunning()) << first.description();
    const ProcessSnapshot snapshot = *first.runningSnapshot();
    EXPECT_EQ(snapshot.pid, pid);
    EXPECT_EQ(snapshot.parentPID, ::getpid());
    EXPECT_EQ(snapshot.executablePath, std::filesystem::canonical("/bin/sleep").string());
    // The start time must lie between a minute ago and one second ahead of now.
    EXPECT_LE(snapshot.startTimeSeconds, nowSeconds() + 1);
    EXPECT_GE(snapshot.startTimeSeconds + 60, nowSeconds());
    // Microseconds are a sub-second remainder, so they must stay below one million.
    EXPECT_LT(snapshot.startTimeMicroseconds, 1000000u);

    // Every way of reading it gives the same record, so its identity holds between reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // A second read 30 ms later must compare equal, so the derived start time may not drift
    // between reads.
    EXPECT_EQ(ProcessProbe::lookup(pid), first);
    EXPECT_EQ(ProcessProbe::snapshot(pid), snapshot);
    EXPECT_EQ(findIn(ProcessProbe::allProcesses(), pid), snapshot);
    // ProcFileSystem built with no arguments reads the real table and must agree with the probe's
    // own listing.
    EXPECT_EQ(findIn(ProcFileSystem().allProcesses(), pid), snapshot);

    // Once the child is reaped it has no entry left, so every reader must report it gone.
    child.killAndReap();
    EXPECT_EQ(ProcessProbe::lookup(pid), ProcessLookupResult::missing());
    EXPECT_EQ(ProcessProbe::snapshot(pid), std::nullopt);
    EXPECT_EQ(findIn(ProcessProbe::allProcesses(), pid), std::nullopt);
}

TEST(ProcessProbeLiveTest, DescendantsOfTheTestProcessReachAGrandchild) {
    // The shell forks sleep and then waits, so sleep is a grandchild of the test process; the loop
    // polls until it appears with the shell as its parent.
    Child shell({"/bin/sh", "-c", "sleep 30 & wait"});
    std::optional<ProcessSnapshot> grandchild;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& process : ProcessProbe::descendants(::getpid())) {
            if (process.parentPID == shell.pid() && process.name == "sleep") {
                grandchild = process;
                return true;
            }
        }
        return false;
    }));
    const auto found = ProcessProbe::descendants(::getpid());
    EXPECT_TRUE(findIn(found, shell.pid()));
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
    // Seen from the shell, the only descendant is that sleep. It is killed by hand afterwards,
    // since Child kills and reaps only the shell.
    EXPECT_EQ(ProcessProbe::descendants(shell.pid()), std::vector{*grandchild});
    ::kill(grandchild->pid, SIGKILL);
}

TEST(ProcessProbeLiveTest, TableIsAscendingAndHoldsThisProcessButNoThreadsOrPidsBelowOne) {
    const auto all = ProcessProbe::allProcesses();
    ASSERT_FALSE(all.empty());
    // Records come sorted by ascending pid, and the smallest one is positive.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
    EXPECT_GT(all.front().pid, 0);
    const auto self = findIn(all, ::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->executablePath, std::filesystem::canonical("/proc/self/exe").string());

    // Pids of zero or below are missing, and so is INT_MAX, which lies above any pid the kernel
    // hands out.
    for (const std::int32_t pid : {0, -1, INT_MIN}) {
        EXPECT_EQ(ProcessProbe::lookup(pid), ProcessLookupResult::missing()) << pid;
    }
    EXPECT_EQ(ProcessProbe::lookup(INT_MAX), ProcessLookupResult::missing());

    // A second thread has an entry under /proc too, but it is no process of its own.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    pid_t tid = 0;
    // The thread publishes its id and then blocks until `finished` is set, so it is still alive
    // while its entry is checked.
    std::thread thread([&] {
        std::unique_lock lock(mutex);
        tid = ::gettid();
        done.notify_all();
        done.wait(lock, [&] { return finished; });
    });
    {
        std::unique_lock lock(mutex);
        // Waiting under the mutex for a nonzero tid makes sure tid is written before it is read.
        done.wait(lock, [&] { return tid != 0; });
    }
    // The thread's stat file exists, yet neither lookup nor the listing may treat it as a process.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(tid) + "/stat"));
    EXPECT_EQ(ProcessProbe::lookup(tid), ProcessLookupResult::missing());
    EXPECT_FALSE(findIn(ProcessProbe::allProcesses(), tid));
    {
        std::lock_guard lock(mutex);
        // Setting `finished` under the lock before notifying lets the thread's wait return, so
        // join can finish.
        finished = true;
    }
    done.notify_all();
    thread.join();
}

// ---- a made-up proc tree, for what live processes cannot show on demand ----

constexpr std::uint64_t bootTime = 1700000000;

class FakeProcTest : public ::testing::Test {
  protected:
    FakeProcTest() {
        // The btime line is the boot time; an expected start time is this boot time plus the start
        // ticks converted to seconds.
        directory.write("stat", "cpu  1 2 3 4\nbtime " + std::to_string(bootTime) + "\nprocesses 9\n");
    }

    // Writes a one-line stat whose fourth field is the parent and whose 22nd is the start time in
    // clock ticks, the positions proc(5) gives them; the other fields are filler.
    void writeStat(std::int32_t pid, std::string_view name, std::int32_t parent = 1,
                   std::uint64_t ticks = 250) {
        writeFile(pid, "stat",
                  std::to_string(pid) + " (" + std::string(name) + ") S " + std::to_string(parent) +
                      " 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) + " 1000 10 0\n");
    }
    void writeFile(std::int32_t pid, std::string_view file, std::string_view content) {
        directory.write(std::to_string(pid) + "/" + std::string(file), content);
    }
    void linkExecutable(std::int32_t pid, const std::string& target) {
        // The link's target need not exist; case 100 expects the link text back as the executable
        // path.
        std::filesystem::create_symlink(target, directory / (std::to_string(pid) + "/exe"));
    }

    // Opens like the system would, but refuses the files listed in `refusals` with their errno.
    ProcFileSystem proc() {
        // Every opened path is logged in `opened`. A path ending in a refusal suffix fails with -1
        // and that errno set, the way open itself fails.
        return ProcFileSystem(directory.path(), [this](const char* path) {
            opened.emplace_back(path);
            for (const auto& [suffix, error] : refusals) {
                if (std::string_view(path).ends_with(suffix)) {
                    errno = error;
                    return -1;
                }
            }
            return ::open(path, O_RDONLY | O_CLOEXEC);
        });
    }

    ProcessSnapshot expected(std::int32_t pid, std::string name,
                             std::optional<std::string> path = std::nullopt, std::int32_t parent = 1,
                             std::uint64_t ticks = 250) {
        // Ticks are split into whole seconds and a microsecond remainder. With 100 ticks per
        // second, the default 250 ticks give bootTime + 2 seconds and 500000 microseconds.
        const std::uint64_t hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
        return {pid,
                parent,
                std::move(name),
                std::move(path),
                bootTime + ticks / hz,
                (ticks % hz) * 1000000 / hz};
    }

    testing::TemporaryDirectory directory;
    // Pairs of path suffix and errno, checked in order by proc()'s opener.
    std::vector<std::pair<std::string, int>> refusals;
    std::vector<std::string> opened;
};

TEST_F(FakeProcTest, LookupMapsEveryKindOfEntryToItsResult) {
    writeStat(100, "abcdefghijklmnopqrstuvwxyz012345");  // 32 bytes, no NUL
    linkExecutable(100, "/opt/thirty two/bin");
    // The byte 0xFF is not UTF-8 and must come back as U+FFFD, encoded EF BF BD, inside the name.
    writeStat(101,
              "bad\xff"
              "name");
    writeStat(102, "refused");
    // EACCES on stat must yield inaccessible carrying that same errno.
    refusals.emplace_back("/102/stat", EACCES);
    // The name contains ") (", yet the name stays whole and parent 7 and 123456 ticks are still
    // read; at 100 ticks per second that is 1234 seconds and 560000 microseconds.
    writeStat(103, "a) (b", 7, 123456);
    writeStat(104, "0123456789012345678901234567890123456789");  // longer than a record holds
    // A NUL in the name ends it, leaving "nul".
    writeStat(105, std::string("nul\0tail", 8));
    directory.write("106/cmdline", "");  // no stat: the process is gone
    // A stat that does not parse must yield inaccessible with errno 0.
    writeFile(107, "stat", "garbage");
    writeStat(108, "worker");
    writeFile(108, "status", "Name:\tworker\nTgid:\t100\nPid:\t108\n");  // a thread of process 100
    writeStat(109, "vanishing");
    // ESRCH when opening stat counts as the process having gone, so 109 is missing rather than
    // inaccessible.
    refusals.emplace_back("/109/stat", ESRCH);
    writeStat(110, "leader");
    // Here Tgid equals Pid, so 110 is a leader and stays running, unlike 108 whose Tgid differs.
    writeFile(110, "status", "Name:\tleader\nTgid:\t110\nPid:\t110\n");

    const ProcFileSystem fake = proc();
    const std::vector<std::pair<std::int32_t, ProcessLookupResult>> cases = {
        {100, ProcessLookupResult::running(
                  expected(100, "abcdefghijklmnopqrstuvwxyz012345", "/opt/thirty two/bin"))},
        {101, ProcessLookupResult::running(expected(101, "bad\xEF\xBF\xBDname"))},
        {102, ProcessLookupResult::inaccessible(EACCES)},
        {103, ProcessLookupResult::running(expected(103, "a) (b", std::nullopt, 7, 123456))},
        {104, ProcessLookupResult::running(expected(104, "01234567890123456789012345678901"))},
        {105, ProcessLookupResult::running(expected(105, "nul"))},
        {106, ProcessLookupResult::missing()},
        {107, ProcessLookupResult::inaccessible(0)},
        {108, ProcessLookupResult::missing()},
        {109, ProcessLookupResult::missing()},
        {110, ProcessLookupResult::running(expected(110, "leader"))},
        {999, ProcessLookupResult::missing()},
    };
    // snapshot must give the running record, or nullopt whatever the reason a process is not
    // running.
    for (const auto& [pid, result] : cases) {
        EXPECT_EQ(ProcessProbe::lookup(pid, fake), result) << pid;
        EXPECT_EQ(ProcessProbe::snapshot(pid, fake),
                  result.runningSnapshot() ? std::optional(*result.runningSnapshot()) : std::nullopt)
            << pid;
    }

    // The listing leaves out what cannot be read and every entry that is not a pid.
    directory.write("self/stat", "1 (self) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0\n");
    // "self" and a pid with a leading zero are not pid entries, so both are skipped even though
    // their stat parses.
    directory.write("0042/stat", "42 (zero) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0\n");
    std::vector<std::int32_t> listed;
    for (const auto& process : ProcessProbe::allProcesses(fake)) {
        listed.push_back(process.pid);
    }
    // 102, 106, 107 and 109 cannot be read and drop out; the rest come back in ascending order.
    EXPECT_EQ(listed, (std::vector<std::int32_t>{100, 101, 103, 104, 105, 108, 110}));
    EXPECT_EQ(findIn(ProcessProbe::allProcesses(fake), 100), *cases[0].second.runningSnapshot());

    // Pids below one never reach the file system.
    opened.clear();
    EXPECT_EQ(ProcessProbe::lookup(0, fake), ProcessLookupResult::missing());
    EXPECT_EQ(ProcessProbe::lookup(-100, fake), ProcessLookupResult::missing());
    // An empty `opened` shows the pid is rejected before any path is opened.
    EXPECT_TRUE(opened.empty());
}

TEST_F(FakeProcTest, WithoutAListingTheTableIsEmpty) {
    // A missing root, and a root holding only the top-level stat, both give an empty table rather
    // than an error.
    EXPECT_TRUE(ProcessProbe::allProcesses(ProcFileSystem(directory / "absent")).empty());
    EXPECT_TRUE(ProcessProbe::allProcesses(proc()).empty());
}

// ---- the descendant walk over given records ----

ProcessSnapshot record(std::int32_t pid, std::int32_t parent, std::string name = "p") {
    // Builds a bare record for the descendant walk, in which only pid, parent and name matter.
    return {pid, parent, std::move(name), std::nullopt, 1, 0};
}

std::vector<std::int32_t> pids(const std::vector<ProcessSnapshot>& list) {
    std::vector<std::int32_t> result;
    for (const auto& process : list) {
        result.push_back(process.pid);
    }
    return result;
}

TEST(ProcessProbeDescendantsTest, WalksGivenRecordsBreadthFirstOncePerPid) {
    // In this tree 1 has children 9 and 2, 9 has 3, 3 has 4, 2 has -3, and 5 hangs under 8, which
    // has no record of its own.
    const std::vector<ProcessSnapshot> tree = {record(9, 1), record(1, 0), record(2, 1), record(3, 9),
                                               record(4, 3), record(5, 8), record(-3, 2)};
    struct Case {
        std::int32_t root;
        std::vector<ProcessSnapshot> in;
        std::vector<std::int32_t> expected;
    };
    const std::vector<Case> cases = {
        {1, tree, {-3, 2, 3, 4, 9}},
        {0, tree, {-3, 1, 2, 3, 4, 9}},
        {4, tree, {}},
        {8, tree, {5}},
        {1, {}, {}},
        {7, {record(7, 7)}, {7}},                                 // its own parent
        {10, {record(10, 11), record(11, 10)}, {10, 11}},         // a cycle ends
        {1, {record(2, 1), record(3, 2), record(3, 1)}, {2, 3}},  // one record per pid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pids(ProcessProbe::descendants(c.root, c.in)), c.expected) << c.root;
    }

    // The first record reached for a pid wins: pid 3 is the root's child before it is a grandchild.
    const auto found =
        ProcessProbe::descendants(1, {record(2, 1), record(3, 2, "grandchild"), record(3, 1, "child")});
    // From 1, record(3,1) is reached at the first level, before record(3,2) under 2, so the kept
    // record is "child"; the result is sorted, so it sits at index 1.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].name, "child");
}

// ---- records ----

TEST(ProcessProbeRecordsTest, IdentityAndJsonForms) {
    // An identity's description is pid, seconds and microseconds joined by colons.
    EXPECT_EQ((ProcessIdentity{42, 7, 5}).description(), "42:7:5");
    // A negative pid and a two-byte UTF-8 name must pass into JSON unchanged.
    const ProcessSnapshot withPath{-4, 1, "n\xC3\xA4me", "/usr/bin/x", 1700000000, 999999};
    EXPECT_EQ(withPath.identity(), "-4:1700000000:999999");
    EXPECT_EQ(json::encode(withPath),
              "{\"pid\":-4,\"parentPID\":1,\"name\":\"n\xC3\xA4me\",\"executablePath\":\"/usr/bin/x\","
              "\"startTimeSeconds\":1700000000,\"startTimeMicroseconds\":999999}");
    // UINT64_MAX checks that the full 64-bit range of seconds survives encoding and decoding, and
    // an absent path must encode as null.
    const ProcessSnapshot withoutPath{5, 0, "", std::nullopt, UINT64_MAX, 0};
    for (const auto& snapshot : {withPath, withoutPath}) {
        EXPECT_EQ(json::decode<ProcessSnapshot>(json::encode(snapshot)), snapshot);
    }
    EXPECT_EQ(json::decode<ProcessSnapshot>(
                  "{\"pid\":5,\"parentPID\":0,\"name\":\"\",\"executablePath\":null,"
                  "\"startTimeSeconds\":18446744073709551615,\"startTimeMicroseconds\":0}"),
              withoutPath);
    // An object lacking name and executablePath must fail with JsonDecodingError rather than be
    // filled with defaults.
    EXPECT_THROW(json::decode<ProcessSnapshot>("{\"pid\":5,\"parentPID\":0,\"startTimeSeconds\":1,"
                                               "\"startTimeMicroseconds\":0}"),
                 JsonDecodingError);

    const ProcessIdentity identity = withPath.stableIdentity();
    EXPECT_EQ(json::decode<ProcessIdentity>(json::encode(identity)), identity);
    EXPECT_EQ(json::encode(identity),
              "{\"pid\":-4,\"startTimeSeconds\":1700000000,\"startTimeMicroseconds\":999999}");
    // Equal identities hash and compare alike, so the duplicate collapses, while a one-microsecond
    // difference keeps the set at two.
    const std::unordered_set<ProcessIdentity> identities = {identity, {-4, 1700000000, 999998}, identity};
    EXPECT_EQ(identities.size(), 2u);

    // The third value is left unset and must not appear in the encoded JSON.
    const RunningApplicationSnapshot application{12,   "Editor", std::nullopt, "/usr/bin/editor",
                                                 true, false,    true};
    EXPECT_EQ(
        json::encode(application),
        "{\"pid\":12,\"localizedName\":\"Editor\",\"executablePath\":\"/usr/bin/editor\",\"isActive\":true,"
        "\"isHidden\":false,\"ownsMenuBar\":true}");
    EXPECT_EQ(json::decode<RunningApplicationSnapshot>(json::encode(application)), application);
    // An object that lacks the remaining members must fail to decode.
    EXPECT_THROW(
        json::decode<RunningApplicationSnapshot>("{\"pid\":12,\"isActive\":true,\"isHidden\":false}"),
        JsonDecodingError);
}

TEST(ProcessProbeRecordsTest, DisplayOrderIsCaseInsensitiveNumericAndStable) {
    // Builds an application with only pid, name and bundle set; the path and flags stay empty.
    const auto app = [](std::int32_t pid, std::optional<std::string> name,
                        std::optional<std::string> bundle) {
        return RunningApplicationSnapshot{
            pid, std::move(name), std::move(bundle), std::nullopt, false, false, false};
    };
    std::vector<RunningApplicationSnapshot> applications = {
        app(1, "App 10", std::nullopt),      app(2, "zeta", "a.first"),
        app(3, std::nullopt, "Beta.bundle"), app(4, "app 2", std::nullopt),
        app(5, std::nullopt, std::nullopt),  app(6, "App 2", "x"),
        app(7, "Café", std::nullopt),        app(8, "Zeta", std::nullopt),
        app(9, "Cafe", std::nullopt),
    };
    // The sort key is the name, else the bundle, else empty. So 5 sorts first, 3 sorts by
    // "Beta.bundle", and 2 sorts by "zeta" despite having a bundle. Digits compare as numbers, so
    // "App 2" precedes "App 10".
    ProcessProbe::sortForDisplay(applications);
    std::vector<std::int32_t> order;
    for (const auto& application : applications) {
        order.push_back(application.pid);
    }
    // The empty key first; "app 2" and "App 2" are equal and keep their order, but accents count.
    EXPECT_EQ(order, (std::vector<std::int32_t>{5, 4, 6, 1, 3, 9, 7, 2, 8}));
}

}  // namespace
}  // namespace velto
