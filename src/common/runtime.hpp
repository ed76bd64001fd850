#pragma once
// The one event loop of the process and the one way a run ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace qz {

namespace asio = boost::asio;

/// The event loop on which every task of the process runs (one thread, cooperative tasks).
asio::io_context& io();

/// Ends the process with `status` after standard output is flushed and every queued log entry
/// is written. Every stop of the program goes through here, from whichever task is running.
/// The cleanups of the ScopedCleanup objects still alive run first, newest first.
[[noreturn]] void exit_process(int status);

/// Undoes something (removes a temporary folder) when it goes out of scope, and also when the
/// process ends through exit_process while it is alive: exit_process does not unwind the running
/// task, so a stop raised deep inside it (a cipher failure) would otherwise skip the destructor.
/// A failing cleanup is passed over: it runs while something else already ends.
class ScopedCleanup {
public:
    explicit ScopedCleanup(std::function<void()> cleanup);
    ~ScopedCleanup();
    ScopedCleanup(const ScopedCleanup&) = delete;
    ScopedCleanup& operator=(const ScopedCleanup&) = delete;

    /// Runs the cleanup now; it runs once, so later calls and the destructor do nothing.
    void run() noexcept;

private:
    std::function<void()> cleanup_;
};

/// Ends the process as an error that nothing handles: "Unhandled exception: " + message on
/// standard error, then exit status 1.
[[noreturn]] void exit_unhandled(const std::string& message);

/// Suspends the calling task for the given time; other tasks run meanwhile.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

/// Runs `task` on the event loop until it and everything it queued have finished. For tests and
/// tools that call the cooperative parts from plain code; an exception of the task is rethrown.
void run_task(asio::awaitable<void> task);

/// An error of the file layer, carrying errno and the path concerned.
class SystemError : public std::runtime_error {
public:
    SystemError(int error_number, const std::string& what, const std::string& path);
    int error_number() const noexcept { return error_number_; }

private:
    int error_number_;
};

}  // namespace qz
