#pragma once
// Child processes started with an argument list (no shell) and awaited on the event loop.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace qz {

struct ProgramResult {
    bool started = false;  ///< false when the program could not be found or started
    int exit_code = -1;    ///< exit status, or 128 + signal number when a signal ended it
    std::string output;    ///< everything the program wrote to standard output
};

/// Starts `program` (looked up in PATH unless it holds a "/") with `args`, reads its standard
/// output to the end (standard input and standard error are inherited) and waits for its exit.
/// The child gets no other descriptor of this process, every signal at its default disposition
/// and an empty signal mask, whatever this process ignores or blocks, and the descriptor limit
/// this process was started with, however far it raised its own; it shares the working folder
/// and the environment. Starting it costs the same however much memory this process holds.
/// A program that cannot be started gives `started == false` and empty output; nothing is raised.
/// Cancelling the call (per-operation cancellation, as the losing side of `||` does) sends the
/// child SIGTERM and still waits for it; a caller that cancels it must not let the cancellation
/// raise in its own waits (this_coro::throw_if_cancelled(false)), or the child is left unreaped.
boost::asio::awaitable<ProgramResult> run_program(std::string program, std::vector<std::string> args);

}  // namespace qz
