#include "common/stop.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

namespace qz {

namespace {

// Tasks may still be suspended mid-way (the judge server, request tasks): their frames are not
// unwound when the process ends, so what they and the logger hold is written here.
void write_everything() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (Logger::instance != nullptr) {
        Logger::instance->flush();
    }
}

[[noreturn]] void exit_by_signal(int signal) {
    write_everything();
    std::signal(signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    // Raised while blocked, it is delivered the moment it is unblocked.
    ::sigprocmask(SIG_BLOCK, &only, nullptr);
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::_Exit(128 + signal);
}

}  // namespace

void exit_process(int status) {
    write_everything();
    std::_Exit(status);
}

Stop signal_stop(int signal) { return Stop{.status = 128 + signal, .signal = signal}; }

Stop error_stop(std::string_view prefix, const std::string& message, StopStream stream, std::string_view after) {
    std::string text;
    text.reserve(prefix.size() + message.size() + 1 + after.size());
    text.append(prefix).append(message).append(1, '\n').append(after);
    return Stop{.text = std::move(text), .stream = stream, .log_severity = Severity::Error, .log_message = message};
}

void print_and_log(Logger& logger, Severity severity, std::string_view prefix, const std::string& message) {
    std::cout << prefix << message << std::endl;
    logger.log(severity, std::string_view(message));
}

void exit_process(const Stop& stop) {
    if (stop.stream == StopStream::err) {
        // What went to standard output before stays before the stop's text.
        std::cout.flush();
        std::cerr << stop.text;
    } else {
        std::cout << stop.text;
    }
    if (stop.log_severity != Severity::None) {
        Logger::get_logger().log(stop.log_severity, std::string_view(stop.log_message));
    }
    if (stop.signal != 0) {
        exit_by_signal(stop.signal);
    }
    exit_process(stop.status);
}

namespace {

// A copy of the Stop that `failure` holds, if it holds one.
std::optional<Stop> stop_in(const std::exception_ptr& failure) {
    if (!failure) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const Stop& stop) {
        return stop;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

bool holds_stop(const std::exception_ptr& failure) { return stop_in(failure).has_value(); }

void exit_on_stop(std::exception_ptr failure) {
    if (const auto stop = stop_in(failure)) {
        exit_process(*stop);
    }
}

boost::asio::awaitable<void> ending_on_stop(boost::asio::awaitable<void> task) {
    try {
        co_await std::move(task);
    } catch (const Stop& stop) {
        exit_process(stop);
    }
}

std::string failure_message(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void exit_unhandled(const std::string& message) {
    std::cout.flush();
    std::cerr << "Unhandled exception: " << message << std::endl;
    exit_process(1);
}

}  // namespace qz
