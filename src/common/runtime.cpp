/*
 * Holds the process's single io_context and runs a coroutine on it to completion from plain code,
 * rethrowing its exception.
 */
#include "common/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace qz {

asio::io_context& io() {
    static asio::io_context context{1};
    return context;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

void run_task(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(io(), std::move(task), [&failure](std::exception_ptr e) { failure = e; });
    // A loop whose earlier run ran out of work stays stopped until it is restarted; the second
    // restart leaves it ready for the next caller.
    io().restart();
    io().run();
    io().restart();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace qz
