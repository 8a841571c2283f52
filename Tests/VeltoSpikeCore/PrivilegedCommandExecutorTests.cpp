/*
 * Checks PrivilegedCommandExecutor, which hands a shell command to an elevation program as /bin/sh
 * -c <command>. The executor maps the exit status and standard error to succeeded, cancelled or
 * failed, with a trimmed error message or a fixed fallback. The fixture's runner records its
 * arguments and then executes them, standing in for an elevation program after the user has
 * authenticated. shellQuoted and shellWord build command text that the shell reads back unchanged,
 * and elevationProgramPath comes from an environment variable with a default.
 */
#include <gtest/gtest.h>

#include "Support/PrivilegedTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/PrivilegedCommandExecutor.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"

namespace velto {
namespace {

using testing::TemporaryDirectory;
using testing::writeExecutable;

class PrivilegedCommandExecutorTest : public ::testing::Test {
  protected:
    TemporaryDirectory directory;
    // Runs what it is given, as an elevation program does once the user has authenticated, after
    // writing its arguments (NUL-separated) to a file.
    std::string runner =
        writeExecutable(directory / "elevate",
                        "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
                        "exec \"$@\"\n");
};

// The recorded arguments must be exactly /bin/sh, -c and the command, each NUL-terminated. The
// prefix is 7 + 1 + 2 + 1 = 11 bytes.
TEST_F(PrivilegedCommandExecutorTest, CommandReachesTheShellUnchangedAsOneArgument) {
    const std::string output = directory / "out";
    const std::string tricky = "a \"quoted\" \\back\\slash\\\\ $HOME `x` 'single' ; | & \n second line";
    const std::string command = "printf '%s' " + PrivilegedCommandExecutor::shellQuoted(tricky) + " > " +
                                PrivilegedCommandExecutor::shellQuoted(output);

    EXPECT_EQ(PrivilegedCommandExecutor::execute(command, runner), PrivilegedCommandResult::succeeded());

    EXPECT_EQ(fs::readFile(output), tricky);
    const auto arguments = fs::readFile(directory / "arguments");
    EXPECT_EQ(arguments, std::string("/bin/sh\0-c\0", 11) + command + std::string(1, '\0'));
}

// On a nonzero exit the trimmed standard error is the message. When standard error is empty or
// whitespace, and when the command is killed by a signal, the fixed fallback is used. Standard
// output is never used as the message.
TEST_F(PrivilegedCommandExecutorTest, OutcomesOfTheElevatedCommand) {
    struct Case {
        const char* name;
        std::string command;
        PrivilegedCommandResult expected;
    };
    const std::vector<Case> cases{
        {"exit 0", "exit 0", PrivilegedCommandResult::succeeded()},
        {"error output is trimmed", "printf '  pmset: 不允许\\n\\n' >&2; exit 3",
         PrivilegedCommandResult::failed("pmset: 不允许")},
        {"no error output", "exit 1", PrivilegedCommandResult::failed("macOS 拒绝了系统电源设置变更。")},
        {"white space only", "printf ' \\n\\t' >&2; exit 2",
         PrivilegedCommandResult::failed("macOS 拒绝了系统电源设置变更。")},
        {"standard output is not the message", "echo visible; exit 4",
         PrivilegedCommandResult::failed("macOS 拒绝了系统电源设置变更。")},
        {"killed by a signal", "kill -9 $$",
         PrivilegedCommandResult::failed("macOS 拒绝了系统电源设置变更。")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrivilegedCommandExecutor::execute(c.command, runner), c.expected) << c.name;
    }
}

TEST_F(PrivilegedCommandExecutorTest, DismissedPromptIsCancelledEvenWithErrorOutput) {
    const auto dismissing = writeExecutable(directory / "dismiss",
                                            "#!/bin/sh\necho 'Error executing command as another user: "
                                            "Request dismissed' >&2\nexit 126\n");
    const std::string untouched = directory / "untouched";
    EXPECT_EQ(PrivilegedCommandExecutor::execute("touch " + untouched, dismissing),
              PrivilegedCommandResult::cancelled());
    EXPECT_FALSE(fs::readFile(untouched));
    // A command that itself exits 126 reads the same way: the status is all the program reports.
    EXPECT_EQ(PrivilegedCommandExecutor::execute("exit 126", runner), PrivilegedCommandResult::cancelled());
}

// A missing program and a file without the execute bit both fail with the request-creation
// message.
TEST_F(PrivilegedCommandExecutorTest, ElevationProgramThatCannotStart) {
    EXPECT_EQ(PrivilegedCommandExecutor::execute("exit 0", directory / "missing"),
              PrivilegedCommandResult::failed("无法创建管理员授权请求。"));
    const auto notExecutable = directory.write("plain", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(PrivilegedCommandExecutor::execute("exit 0", notExecutable),
              PrivilegedCommandResult::failed("无法创建管理员授权请求。"));
}

// The variable is process-wide, so it is removed afterwards to restore the default for later
// tests.
TEST_F(PrivilegedCommandExecutorTest, ElevationProgramFromTheEnvironment) {
    ::setenv("VELTO_PKEXEC_PATH", runner.c_str(), 1);
    EXPECT_EQ(PrivilegedCommandExecutor::elevationProgramPath(), runner);
    EXPECT_EQ(PrivilegedCommandExecutor::execute("exit 0"), PrivilegedCommandResult::succeeded());
    ::unsetenv("VELTO_PKEXEC_PATH");
    EXPECT_EQ(PrivilegedCommandExecutor::elevationProgramPath(), "/usr/bin/pkexec");
}

// Each text is quoted, printed by a real shell and compared to the original, which covers empty
// text, quotes, expansions and newlines. shellWord leaves a word without special characters bare,
// quotes one with spaces, and turns empty into ''.
TEST(ShellQuoting, QuotedTextReadsBackThroughTheShell) {
    for (const std::string text :
         {"", "plain", "it's", "''", "a b\tc", "$HOME `id` \\ \" ; *", "line\nbreak"}) {
        ProcessLaunchRequest request;
        request.executable = "/bin/sh";
        request.arguments = {"-c", "printf '%s' " + PrivilegedCommandExecutor::shellQuoted(text)};
        EXPECT_EQ(ProcessLauncher::run(request).standardOutput, text);
    }
    EXPECT_EQ(PrivilegedCommandExecutor::shellWord("/usr/bin/pmset"), "/usr/bin/pmset");
    EXPECT_EQ(PrivilegedCommandExecutor::shellWord("/opt/my tools/pmset"), "'/opt/my tools/pmset'");
    EXPECT_EQ(PrivilegedCommandExecutor::shellWord(""), "''");
}

}  // namespace
}  // namespace velto
