#include "common/runtime.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "common/logger.hpp"

namespace qz {

asio::io_context& io() {
    static asio::io_context context{1};
    return context;
}

ScopedCleanup::ScopedCleanup(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}

ScopedCleanup::~ScopedCleanup() {
    try {
        cleanup_();
    } catch (...) {
    }
}

void exit_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (Logger::instance != nullptr) {
        Logger::instance->flush();
    }
    // Tasks may still be suspended mid-way (the judge server, request tasks): their frames are
    // not unwound, the process simply ends.
    std::_Exit(status);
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

asio::awaitable<void> ending_on_stop(asio::awaitable<void> task) {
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

namespace {

std::optional<rlim_t> started_soft_limit;

}  // namespace

void raise_descriptor_limit() {
    constexpr rlim_t most = 65536;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= std::min(limit.rlim_max, most)) {
        return;
    }
    const rlim_t started = limit.rlim_cur;
    limit.rlim_cur = std::min(limit.rlim_max, most);
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        started_soft_limit = started;
    }
}

std::optional<rlim_t> started_descriptor_limit() { return started_soft_limit; }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

void run_task(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(io(), std::move(task), [&failure](std::exception_ptr e) { failure = e; });
    io().restart();
    io().run();
    io().restart();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

SystemError::SystemError(int error_number, const std::string& what, const std::string& path)
    : std::runtime_error(what + ": " + path + ": " + std::strerror(error_number)), error_number_(error_number) {}

}  // namespace qz
