#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velto {

// What a child's standard stream is connected to.
enum class StreamDisposition { inherit, null, pipe };

struct ProcessLaunchRequest {
    std::string executable;              // absolute path; no PATH search
    std::vector<std::string> arguments;  // without the program name
    StreamDisposition standardInput = StreamDisposition::null;
    StreamDisposition standardOutput = StreamDisposition::pipe;
    StreamDisposition standardError = StreamDisposition::pipe;
    std::string inputData;    // written to a piped standard input, which is then closed
    bool newSession = false;  // the child starts a session of its own (setsid)
    std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; default: inherited
    // run only: SIGKILL after this long (to the whole process group when newSession is set).
    std::optional<std::chrono::milliseconds> timeout;
    size_t outputLimit =
        size_t{4} * 1024 * 1024;  // bytes kept per piped stream; the rest is drained and dropped
};

struct ProcessOutcome {
    int exitStatus = 0;         // the exit status, or 128 + signal number when killed by a signal
    int terminationSignal = 0;  // the signal that ended the child, 0 when it exited
    bool timedOut = false;
    std::string standardOutput;  // raw bytes, when piped
    std::string standardError;   // raw bytes, when piped
};

// The child could not be started. what() is a readable description naming the program.
class ProcessLaunchError : public std::runtime_error {
  public:
    ProcessLaunchError(const std::string& executable, int errorNumber);
    int errorNumber() const { return errorNumber_; }

  private:
    int errorNumber_;
};

// Every child process of the system is started here, with posix_spawn.
namespace ProcessLauncher {

// Starts the child and waits for it. Piped standard output and error are drained at the same time,
// so a child that fills one pipe while nobody reads it can never block the caller; reading stops when
// the child has exited (a grandchild that keeps a pipe open cannot hold the caller). A piped standard
// input gets inputData and is closed; a child that closes it early costs nothing (no SIGPIPE). Throws
// ProcessLaunchError.
ProcessOutcome run(const ProcessLaunchRequest& request);

// Starts the child and returns its pid at once. The child is reaped in the background, so it never
// lingers as a zombie. Every stream that is a pipe in the request is put on the null device instead.
// Throws ProcessLaunchError.
pid_t spawnDetached(ProcessLaunchRequest request);

// Starts the child and returns its pid at once; the caller waits for it (waitpid). Pipes in the
// request are put on the null device. Throws ProcessLaunchError.
pid_t spawnChild(const ProcessLaunchRequest& request);

}  // namespace ProcessLauncher
}  // namespace velto
