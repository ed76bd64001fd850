#pragma once
// Where the bodies of the requests being received are kept: in memory while the bodies held there
// fit the memory budget, otherwise in temporary files (spill_file.hpp) up to the disk budget.
//
// No body ever waits for room: each is read at once, at its sender's pace, so that no connection,
// however slow, can hold back another's body.
//   - A body of announced length takes its length from the memory budget when it fits in what is
//     left, and is read into memory; otherwise it is read into a file.
//   - A chunked body takes its bytes from the memory budget as they arrive; the moment a piece
//     would pass the budget, what it holds moves to a file.
//   - The bytes written to the files count against the disk budget as they are written, so that
//     an announced length alone takes no disk.
//   - A spilled body passes through one buffer of 64 KiB on its way to the file, and its file
//     counts as one descriptor against the cap on connections.
//   - A body that the disk budget cannot take, or whose file cannot be created or written, fails
//     with a SpillFailure; its request is answered 500.
// Everything is given back when the hold is released or ends, whichever way the request ends.

#include <cstddef>
#include <optional>
#include <string>

#include "judger/servix/connection_table.hpp"
#include "judger/servix/servix.hpp"
#include "judger/servix/spill_file.hpp"

namespace qz::servix {

class BodyAdmission {
public:
    /// `memory_budget` and `disk_budget`: the bytes that the bodies held in memory, and in the
    /// temporary files made in `folder`, may add up to. A temporary file takes a place in
    /// `connections`.
    BodyAdmission(std::size_t memory_budget, std::size_t disk_budget, std::string folder, ConnectionTable& connections)
        : memory_budget_(memory_budget),
          disk_budget_(disk_budget),
          folder_(std::move(folder)),
          connections_(connections) {}
    BodyAdmission(const BodyAdmission&) = delete;
    BodyAdmission& operator=(const BodyAdmission&) = delete;

    /// One body's claim on the budgets, until release() or the end of the object.
    class Hold {
    public:
        explicit Hold(BodyAdmission& admission) : admission_(admission) {}
        // release() throws only where waking the accept loop fails, which a working loop never
        // does; ending the process is then right.
        ~Hold() { release(); }  // NOLINT(bugprone-exception-escape)
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        /// Places a body of announced `length` before it is read: in memory when the length fits
        /// the memory budget (taken whole), otherwise in a file of `body`. Raises a SpillFailure.
        void place(Body& body, std::size_t length);

        /// Keeps `size` more bytes of `body`: in its file when it has one; otherwise (a chunked
        /// body) in memory while they fit, else in a file made for it, its bytes so far moved
        /// there. Raises a SpillFailure.
        void put(Body& body, const char* data, std::size_t size);

        /// Writes the first `bytes` of the room of the file of `body` (see SpillFile). Raises a
        /// SpillFailure.
        void write_room(Body& body, std::size_t bytes);

        /// Gives back the memory and disk bytes and the descriptor's place (once; later calls do
        /// nothing). The body's file itself goes with the body.
        void release();

    private:
        bool take_memory(std::size_t bytes);
        void take_disk(std::size_t bytes);
        void spill(Body& body, std::size_t more);

        BodyAdmission& admission_;
        std::size_t memory_ = 0;
        std::size_t disk_ = 0;
        std::optional<ConnectionTable::FilePlace> place_;
    };

    /// Bytes held by bodies in memory, and in temporary files.
    std::size_t memory_held() const { return memory_held_; }
    std::size_t disk_held() const { return disk_held_; }

private:
    std::size_t memory_budget_;
    std::size_t disk_budget_;
    std::string folder_;
    ConnectionTable& connections_;
    // Made with the server: a new key for every server, held in memory only.
    SpillKey key_;
    std::size_t memory_held_ = 0;
    std::size_t disk_held_ = 0;
};

}  // namespace qz::servix
