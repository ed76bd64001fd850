#pragma once
// The memory that request bodies being received may hold together, handed out in the order the
// bodies arrive.
//
// Rules that keep the budget free of deadlock:
//   - bodies are admitted in arrival order, and one that does not fit waits (it is not read, so
//     TCP holds its sender back); while any body is held, at least one is being read;
//   - a body of announced length reserves that length at its admission and is then read to its
//     end without waiting again;
//   - a chunked body counts its bytes as they arrive and waits for room only while another body
//     is being read;
//   - a body larger than the whole budget is admitted when no other body is held.
// Everything runs on the one thread: a waiter sleeps on a timer that whoever makes room cancels.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>

namespace qz::servix {

class BodyAdmission {
public:
    /// `budget`: the bytes that bodies held at once may add up to.
    explicit BodyAdmission(std::size_t budget) : budget_(budget) {}
    BodyAdmission(const BodyAdmission&) = delete;
    BodyAdmission& operator=(const BodyAdmission&) = delete;

    /// One body's claim on the budget, from its admission until release() or the end of the
    /// object, whichever way the request ends.
    class Hold {
    public:
        explicit Hold(BodyAdmission& admission) : admission_(admission) {}
        // release() throws only where cancelling a waiter's timer fails, which a working loop
        // never does; ending the process is then right.
        ~Hold() { release(); }  // NOLINT(bugprone-exception-escape)
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        /// Waits for the body's turn: a body of announced `length` reserves it, a chunked one
        /// (no length) starts with nothing counted. False when the wait ends without admission:
        /// after `limit`, or because the admission was stopped.
        boost::asio::awaitable<bool> admit(std::optional<std::size_t> length,
                                           std::chrono::steady_clock::duration limit);

        /// Counts `bytes` more of an admitted chunked body. Past the budget, waits until there is
        /// room again or no other body is being read. False when the admission was stopped.
        boost::asio::awaitable<bool> grow(std::size_t bytes);

        /// Gives the room back (once; later calls do nothing).
        void release();

        bool admitted() const { return admitted_; }
        /// Waiting for admission: the body's header has been read and none of the body.
        bool waiting_for_admission() const { return queue_ == Queue::admission; }

    private:
        friend class BodyAdmission;
        enum class Queue { none, admission, growth };

        // Sleeps until pump() grants the wait (true), stop() ends it or `deadline` passes.
        boost::asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline);

        BodyAdmission& admission_;
        std::optional<std::size_t> length_;
        std::size_t bytes_ = 0;  // counted against the budget
        bool admitted_ = false;
        bool reading_ = false;  // admitted and not waiting for room
        Queue queue_ = Queue::none;
        bool granted_ = false;
        std::list<Hold*>::iterator entry_;
        boost::asio::steady_timer* timer_ = nullptr;  // while waiting
    };

    /// Wakes every waiter, whose wait then fails, and refuses every later wait until restart().
    void stop();
    void restart() { stopped_ = false; }

    /// Bytes counted by admitted bodies.
    std::size_t held() const { return held_; }
    /// Bodies waiting for admission.
    std::size_t waiting() const { return admission_queue_.size(); }

private:
    bool fits(const Hold& hold) const;
    // Hands out room: to admitted chunked bodies waiting for it first, then to the bodies waiting
    // for admission, in order, while the first one fits.
    void pump();
    void enqueue(Hold& hold, Hold::Queue queue);
    void dequeue(Hold& hold);
    static void grant(Hold& hold);

    std::size_t budget_;
    std::size_t held_ = 0;
    std::size_t holders_ = 0;  // admitted bodies
    std::size_t reading_ = 0;  // admitted bodies not waiting for room
    bool stopped_ = false;
    std::list<Hold*> admission_queue_;
    std::list<Hold*> growth_queue_;
};

}  // namespace qz::servix
