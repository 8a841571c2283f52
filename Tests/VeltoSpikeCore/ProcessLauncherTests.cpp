/*
 * Runs real programs through ProcessLauncher and checks how it reports exit status, signals and
 * timeouts. It also checks stream handling: stdout and stderr drained together, an output limit,
 * piped input, null streams, a replacement environment, and no leaking of the caller's descriptors
 * into the child. The helpers build requests for a program or a /bin/sh -c script. processExists
 * probes /proc, so the tests need a Linux-style procfs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// Fields other than the executable and arguments keep their ProcessLaunchRequest defaults.
ProcessLaunchRequest program(std::string executable, std::vector<std::string> arguments = {}) {
    ProcessLaunchRequest request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    return request;
}

ProcessLaunchRequest shell(const std::string& script) {
    return program("/bin/sh", {"-c", script});
}

// A zombie still has a /proc entry, so this reports false only once a process has been reaped.
bool processExists(pid_t pid) {
    return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

TEST(ProcessLauncher, SeparatesOutputErrorAndExitStatus) {
    const auto outcome = ProcessLauncher::run(shell("printf 'out\\n'; printf 'err' >&2; exit 3"));
    // A normal exit reports its code, here 3, with signal 0 and no timeout.
    EXPECT_EQ(outcome.exitStatus, 3);
    EXPECT_EQ(outcome.terminationSignal, 0);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.standardOutput, "out\n");
    EXPECT_EQ(outcome.standardError, "err");
}

TEST(ProcessLauncher, ChildFillingOneStreamWhileTheOtherIsReadCompletes) {
    // Far more than a pipe holds on stderr before anything reaches stdout, then the reverse.
    const auto outcome = ProcessLauncher::run(shell(
        "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo middle; head -c 2000000 /dev/zero | tr '\\0' o"));
    // Both full outputs can arrive only if the launcher reads the two streams together. Reading
    // one to its end first would leave the child blocked on the other, full pipe.
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, std::string(3000000, 'e'));
    EXPECT_EQ(outcome.standardOutput, "middle\n" + std::string(2000000, 'o'));
}

TEST(ProcessLauncher, KeepsAtMostTheOutputLimitAndStillDrainsTheRest) {
    ProcessLaunchRequest request = shell("head -c 1000000 /dev/zero; echo done >&2");
    // Only the first 1000 of 1,000,000 stdout bytes are kept. The child still gets through the
    // rest and reaches its stderr echo, which shows the launcher keeps reading past the limit.
    request.outputLimit = 1000;
    const auto outcome = ProcessLauncher::run(request);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardOutput.size(), 1000U);
    EXPECT_EQ(outcome.standardError, "done\n");
}

TEST(ProcessLauncher, MissingOrNonExecutableProgramIsALaunchError) {
    try {
        // A missing executable raises ProcessLaunchError carrying ENOENT, with the path in its
        // text.
        ProcessLauncher::run(program("/nonexistent/velto-no-such-tool"));
        FAIL() << "no launch error";
    } catch (const ProcessLaunchError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("/nonexistent/velto-no-such-tool"), std::string::npos);
    }
    const testing::TemporaryDirectory directory;
    // The file written here is expected to fail with EACCES rather than run.
    const std::string plain = directory.write("not-executable", "#!/bin/sh\nexit 0\n");
    try {
        ProcessLauncher::run(program(plain));
        FAIL() << "no launch error";
    } catch (const ProcessLaunchError& error) {
        EXPECT_EQ(error.errorNumber(), EACCES);
    }
}

TEST(ProcessLauncher, TimeoutKillsTheChild) {
    // The timeout must hold whether the output streams are pipes or the null device.
    for (const auto disposition : {StreamDisposition::pipe, StreamDisposition::null}) {
        // exec makes sleep replace the shell, so the kill reaches the sleeping process itself.
        ProcessLaunchRequest request = shell("exec sleep 60");
        request.standardOutput = disposition;
        request.standardError = disposition;
        request.timeout = 200ms;
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = ProcessLauncher::run(request);
        EXPECT_TRUE(outcome.timedOut);
        EXPECT_EQ(outcome.terminationSignal, SIGKILL);
        // A signalled child reports 128 plus the signal number, here 128 + 9 = 137.
        EXPECT_EQ(outcome.exitStatus, 128 + SIGKILL);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // far below the child's own minute
    }
}

TEST(ProcessLauncher, TimeoutHoldsForAChildThatNeverStopsWriting) {
    // yes writes forever, so the timeout must fire while reads are still succeeding, and the limit
    // keeps exactly 4096 bytes.
    ProcessLaunchRequest request = program("/usr/bin/yes", {"velto"});
    request.timeout = 300ms;
    request.outputLimit = 4096;
    const auto outcome = ProcessLauncher::run(request);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.standardOutput.size(), 4096U);
}

TEST(ProcessLauncher, TimeoutInANewSessionEndsTheWholeProcessGroup) {
    // The shell prints the pid of its background sleep, then waits. With newSession the timeout
    // must kill the whole group, including that grandchild.
    ProcessLaunchRequest request = shell("sleep 60 & echo $!; wait");
    request.newSession = true;
    request.timeout = 300ms;
    const auto outcome = ProcessLauncher::run(request);
    EXPECT_TRUE(outcome.timedOut);
    // stoi reads the pid and stops at the newline.
    const pid_t grandchild = std::stoi(outcome.standardOutput);
    EXPECT_TRUE(testing::waitUntil([&] { return !processExists(grandchild); }));
}

TEST(ProcessLauncher, GrandchildHoldingThePipesDoesNotHoldTheCaller) {
    const auto started = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipes and holds them open for 60s. The launcher
    // must return when the shell exits instead of waiting for end-of-file.
    const auto outcome = ProcessLauncher::run(shell("sleep 60 & echo $!; echo gone >&2"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "gone\n");
    const pid_t grandchild = std::stoi(outcome.standardOutput);
    ASSERT_GT(grandchild, 1);
    ::kill(grandchild, SIGKILL);
}

TEST(ProcessLauncher, SignalledChildReportsTheSignal) {
    // The shell sends SIGTERM to itself, giving signal 15 and exit status 128 + 15 = 143.
    const auto outcome = ProcessLauncher::run(shell("kill -TERM $$"));
    EXPECT_EQ(outcome.terminationSignal, SIGTERM);
    EXPECT_EQ(outcome.exitStatus, 128 + SIGTERM);
}

TEST(ProcessLauncher, InputDataReachesTheChildWhileItsOutputIsRead) {
    std::string input;
    // About 2MB of numbered lines is more than a pipe holds in either direction. With cat as the
    // child, writing all input before reading output would stall both sides.
    for (int i = 0; input.size() < 2'000'000; ++i) {
        input += std::to_string(i) + '\n';
    }
    ProcessLaunchRequest request = program("/bin/cat");
    request.standardInput = StreamDisposition::pipe;
    request.inputData = input;
    const auto outcome = ProcessLauncher::run(request);
    EXPECT_EQ(outcome.exitStatus, 0);
    // EXPECT_TRUE avoids printing two megabytes on a failure.
    EXPECT_TRUE(outcome.standardOutput == input);
}

TEST(ProcessLauncher, ChildClosingItsInputEarlyCostsTheCallerNothing) {
    // The child closes stdin long before 1,000,000 bytes are written. The launcher must treat the
    // broken pipe as an error on the write, not die from the signal.
    ProcessLaunchRequest request = shell("exec 0<&-; echo closed; sleep 0.2");
    request.standardInput = StreamDisposition::pipe;
    request.inputData = std::string(1'000'000, 'x');
    const auto outcome = ProcessLauncher::run(request);  // SIGPIPE here would end the test program
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardOutput, "closed\n");
}

TEST(ProcessLauncher, EnvironmentAndNullStreams) {
    ProcessLaunchRequest request = program("/usr/bin/env");
    request.environment = std::vector<std::string>{"VELTO_A=1", "VELTO_B=two words"};
    // The given list replaces the whole environment, so env prints only these two entries.
    EXPECT_EQ(ProcessLauncher::run(request).standardOutput, "VELTO_A=1\nVELTO_B=two words\n");

    request = shell("echo hidden; echo hidden >&2; cat");
    request.standardOutput = StreamDisposition::null;
    request.standardError = StreamDisposition::null;
    const auto outcome = ProcessLauncher::run(request);  // stdin is the null device: cat ends at once
    EXPECT_EQ(outcome.exitStatus, 0);
    // Output sent to the null device leaves both captured strings empty.
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError, "");
}

TEST(ProcessLauncher, DescriptorsOfTheCallerDoNotReachTheChild) {
    // The child shell checks /proc/$$/fd/<n> for this descriptor and prints "open" if it inherited
    // it.
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    const auto outcome = ProcessLauncher::run(
        shell("if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo open; fi"));
    ::close(leaked);
    EXPECT_EQ(outcome.standardOutput, "");
}

TEST(ProcessLauncher, DetachedChildIsReapedInTheBackground) {
    ProcessLaunchRequest request = shell("sleep 0.2");
    // spawnDetached returns the child's pid without waiting for it.
    const pid_t pid = ProcessLauncher::spawnDetached(request);
    ASSERT_GT(pid, 0);
    // A child nobody reaps would stay in /proc as a zombie.
    EXPECT_TRUE(testing::waitUntil([&] { return !processExists(pid); }));
    // A launch failure still throws at once, even for a detached spawn.
    EXPECT_THROW(ProcessLauncher::spawnDetached(program("/nonexistent/velto-no-such-tool")),
                 ProcessLaunchError);
}

}  // namespace
}  // namespace velto
