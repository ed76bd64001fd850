#pragma once
// The one event loop of the process and the one way a run ends.

#include <sys/resource.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/logger.hpp"

namespace qz {

namespace asio = boost::asio;

/// The event loop on which every task of the process runs (one thread, cooperative tasks).
asio::io_context& io();

/// Ends the process with `status` after standard output is flushed and every queued log entry
/// is written. Every end of the program goes through here, from whichever task is running.
[[noreturn]] void exit_process(int status);

/// Where the text of a stop goes.
enum class StopStream { out, err };

/// A stop of the run with a message of the system's own: what it prints and where, what it
/// logs (at which severity, or nothing), and the exit status. Library code raises it where the
/// stop is decided; the top of the task it escapes ends the process with it through
/// exit_process(const Stop&), so the destructors on the way run. It is no std::exception, so
/// that handlers of errors pass it by.
struct Stop {
    std::string text;  ///< written as it stands (its line feeds included); may be empty
    StopStream stream = StopStream::out;
    Severity log_severity = Severity::None;  ///< None: nothing is logged
    std::string log_message;
    int status = 0;

    bool operator==(const Stop&) const = default;
};

/// Ends the process with a stop: its text on its stream, its log entry, then its status.
[[noreturn]] void exit_process(const Stop& stop);

/// Whether `failure` holds a Stop.
bool holds_stop(const std::exception_ptr& failure);

/// Ends the process with the Stop that `failure` holds; returns when it holds none.
void exit_on_stop(std::exception_ptr failure);

/// The top of a task: runs `task`, and a Stop that escapes it ends the process right there,
/// once the task's own frames have unwound and before any other task runs. Other exceptions go
/// on to the task's completion.
asio::awaitable<void> ending_on_stop(asio::awaitable<void> task);

/// Undoes something (removes a temporary folder) when it goes out of scope, stops included: a
/// Stop unwinds the stack on its way to the top of its task. A failing cleanup is passed over:
/// it may run while something else already ends the run.
class ScopedCleanup {
public:
    explicit ScopedCleanup(std::function<void()> cleanup);
    ~ScopedCleanup();
    ScopedCleanup(const ScopedCleanup&) = delete;
    ScopedCleanup& operator=(const ScopedCleanup&) = delete;

private:
    std::function<void()> cleanup_;
};

/// The message of the error that `failure` holds: its what(), or "unknown error" for an object
/// that is no std::exception.
std::string failure_message(const std::exception_ptr& failure);

/// Ends the process as an error that nothing handles: "Unhandled exception: " + message on
/// standard error, then exit status 1.
[[noreturn]] void exit_unhandled(const std::string& message);

/// Raises the soft limit on open descriptors to the hard limit, at most 65,536 (a soft limit
/// already higher stays): the judge server holds a descriptor per connection, and the soft limit
/// is often 1024 where the hard one is far higher. Called once at start-up, before anything is
/// opened. Child programs still start with the soft limit the process was started with.
void raise_descriptor_limit();

/// The soft descriptor limit the process was started with, once raise_descriptor_limit has
/// raised it; none otherwise.
std::optional<rlim_t> started_descriptor_limit();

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
