#pragma once
// Child programs of the tests: started with their standard streams and surroundings set up, and
// the runner that waits for one and captures what it writes.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"

namespace qz::test {

/// The limit of a test's wait for an event (a reply, the end of a child, a file that appears):
/// far beyond what the event takes on a heavily loaded machine, so that it only turns a hang
/// into a failure.
inline constexpr int event_limit_seconds = 600;

/// The two ends of a new pipe, both closed on exec.
struct Pipe {
    Fd read;
    Fd write;
};
Pipe make_pipe();

/// How start_child sets up a child; a descriptor left at -1 is inherited.
struct ChildSetup {
    std::string cwd;                                        ///< empty: the current folder
    std::map<std::string, std::optional<std::string>> env;  ///< set (value) or unset (nullopt)
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    bool own_group = false;                  ///< a process group of its own, so that one kill ends what it starts too
    int cpu = -1;                            ///< >= 0: the child (and what it starts) runs on that processor only
    std::optional<rlimit> descriptor_limit;  ///< the child's RLIMIT_NOFILE (soft and hard)
};

/// Starts `argv` (argv[0] looked up in PATH unless it holds a "/") with SIGPIPE at its default.
/// The child exits with 125 when its descriptor limit cannot be set, 126 when it cannot enter
/// `cwd`, 127 when the program cannot start.
pid_t start_child(const std::vector<std::string>& argv, const ChildSetup& setup = {});

/// The exit status in a wait status, or 128 + the signal that ended the child.
int exit_status(int wait_status);

struct RunResult {
    int status = -1;  ///< exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                                        ///< empty: the current folder
    std::map<std::string, std::optional<std::string>> env;  ///< set (value) or unset (nullopt)
    std::string input;                                      ///< standard input
    int timeout_seconds = event_limit_seconds;              ///< the child is killed after this
    bool output_reader_gone = false;                        ///< standard output: a pipe whose reader has closed
    std::optional<rlimit> descriptor_limit;                 ///< the child's RLIMIT_NOFILE (soft and hard)
};

/// A program started as run() starts it, whose output is read and whose end is awaited only in
/// finish(), so that a test can act while it runs; the timeout counts from the start. A program
/// not finished when the object goes is killed.
class StartedRun {
public:
    StartedRun(const std::vector<std::string>& argv, const RunOptions& options);
    ~StartedRun();
    StartedRun(const StartedRun&) = delete;
    StartedRun& operator=(const StartedRun&) = delete;

    pid_t pid() const { return pid_; }
    /// Feeds the input, captures the output to its end and waits for the program (once).
    RunResult finish();

private:
    pid_t pid_ = -1;
    Fd in_;
    Fd out_;
    Fd err_;
    std::string input_;
    std::chrono::steady_clock::time_point deadline_;
};

/// Runs `argv` (argv[0] looked up in PATH) and captures its standard output and error.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace qz::test
