#pragma once
// The one event loop of the process: the loop itself, waiting on it, and running a task on it
// from plain code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace qz {

namespace asio = boost::asio;

/// The event loop on which every task of the process runs (one thread, cooperative tasks).
asio::io_context& io();

/// Suspends the calling task for the given time; other tasks run meanwhile.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

/// Runs `task` on the event loop until it and everything it queued have finished. For tests and
/// tools that call the cooperative parts from plain code; an exception of the task is rethrown.
void run_task(asio::awaitable<void> task);

}  // namespace qz
