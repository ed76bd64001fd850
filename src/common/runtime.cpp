#include "common/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>
#include <vector>

#include "common/logger.hpp"

namespace qz {

asio::io_context& io() {
    static asio::io_context context{1};
    return context;
}

namespace {

// The cleanups alive now, oldest first.
std::vector<ScopedCleanup*>& live_cleanups() {
    static std::vector<ScopedCleanup*> cleanups;
    return cleanups;
}

}  // namespace

ScopedCleanup::ScopedCleanup(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {
    live_cleanups().push_back(this);
}

ScopedCleanup::~ScopedCleanup() {
    run();
    auto& cleanups = live_cleanups();
    std::erase(cleanups, this);
}

void ScopedCleanup::run() noexcept {
    auto cleanup = std::exchange(cleanup_, nullptr);
    if (cleanup) {
        try {
            cleanup();
        } catch (...) {
        }
    }
}

void exit_process(int status) {
    // Newest first, as the destructors would have run had the stack been unwound.
    auto& cleanups = live_cleanups();
    while (!cleanups.empty()) {
        ScopedCleanup* cleanup = cleanups.back();
        cleanups.pop_back();
        cleanup->run();
    }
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

void exit_unhandled(const std::string& message) {
    std::cout.flush();
    std::cerr << "Unhandled exception: " << message << std::endl;
    exit_process(1);
}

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
