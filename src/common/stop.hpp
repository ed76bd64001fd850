#pragma once
// How a run ends: the stop with a message of the system's own, the exits of the process, and the
// top of a task, where a stop that escapes the task ends the process.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "common/logger.hpp"

namespace qz {

/// Ends the process with `status` after standard output is flushed and every queued log entry
/// is written. Every end of the program goes through here, from whichever task is running.
[[noreturn]] void exit_process(int status);

/// Where the text of a stop goes.
enum class StopStream { out, err };

/// A stop of the run with a message of the system's own: what it prints and where, what it
/// logs (at which severity, or nothing), and the exit status or the signal that ends it. Library code raises it where
/// the stop is decided; the top of the task it escapes ends the process with it through exit_process(const Stop&), so
/// the destructors on the way run. It is no std::exception, so that handlers of errors pass it by.
struct Stop {
    std::string text;  ///< written as it stands (its line feeds included); may be empty
    StopStream stream = StopStream::out;
    Severity log_severity = Severity::None;  ///< None: nothing is logged
    std::string log_message;
    int status = 0;
    /// When not 0, the process ends by this signal with its default action, in place of
    /// `status`, once its output and log are written.
    int signal = 0;

    bool operator==(const Stop&) const = default;
};

/// The stop of a run that `signal` ends: nothing printed or logged, and the process ends by the
/// signal itself (a caller sees the status 128 + the signal).
Stop signal_stop(int signal);

/// The stop of an error that prints and logs it: `prefix`, `message` and a line feed, then
/// `after`, on `stream`; `message` alone in the log at Error; exit status 0. The prefix is the
/// caller's ("error: ", "ERROR: " or none), as each message has always been printed.
Stop error_stop(std::string_view prefix, const std::string& message, StopStream stream = StopStream::out,
                std::string_view after = {});

/// Prints `prefix`, `message` and a line feed on standard output, flushed, and logs `message` at
/// `severity` through `logger`: a message that the run goes on after.
void print_and_log(Logger& logger, Severity severity, std::string_view prefix, const std::string& message);

/// Ends the process with a stop: its text on its stream, its log entry, then its status or its
/// signal.
[[noreturn]] void exit_process(const Stop& stop);

/// Whether `failure` holds a Stop.
bool holds_stop(const std::exception_ptr& failure);

/// Ends the process with the Stop that `failure` holds; returns when it holds none.
void exit_on_stop(std::exception_ptr failure);

/// The top of a task: runs `task`, and a Stop that escapes it ends the process right there,
/// once the task's own frames have unwound and before any other task runs. Other exceptions go
/// on to the task's completion.
boost::asio::awaitable<void> ending_on_stop(boost::asio::awaitable<void> task);

/// The message of the error that `failure` holds: its what(), or "unknown error" for an object
/// that is no std::exception.
std::string failure_message(const std::exception_ptr& failure);

/// Ends the process as an error that nothing handles: "Unhandled exception: " + message on
/// standard error, then exit status 1.
[[noreturn]] void exit_unhandled(const std::string& message);

}  // namespace qz
