#pragma once
// The open connections of a server, for the cap on their number and for stopping.

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <utility>

namespace qz::servix {

// The open connections, for the cap on their number and for stop(). The ones waiting for the
// first byte of a request (idle between keep-alive requests, or silent since they connected) are
// also kept in the order in which they began to wait, so that the one that has waited longest
// can be closed to make room; a connection that is reading, handling or answering a request is
// never closed for room.
class ConnectionTable {
public:
    // A connection's place in the table, held by its task while the connection is open. `close`
    // closes the connection's stream.
    class Entry {
    public:
        Entry(ConnectionTable& table, std::function<void()> close)
            : table_(table), close_(std::move(close)), open_at_(table.open_.insert(table.open_.end(), this)) {
            if (table.accepted_ > 0) {
                --table.accepted_;  // the count it held since its accept
            }
        }
        // wake() throws only where cancelling the accept loop's timer fails, which a working loop
        // never does; ending the process is then right.
        ~Entry() {  // NOLINT(bugprone-exception-escape)
            stop_waiting();
            if (open_) {
                table_.open_.erase(open_at_);
            }
            table_.wake();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // No byte of the next request has arrived: from now on the cap may close the connection.
        void wait_for_request() {
            if (open_ && !waiting_) {
                waiting_at_ = table_.waiting_.insert(table_.waiting_.end(), this);
                waiting_ = true;
                table_.wake();
            }
        }
        void stop_waiting() {
            if (waiting_) {
                table_.waiting_.erase(waiting_at_);
                waiting_ = false;
            }
        }

    private:
        friend class ConnectionTable;
        ConnectionTable& table_;
        std::function<void()> close_;
        std::list<Entry*>::iterator open_at_;
        std::list<Entry*>::iterator waiting_at_;
        bool open_ = true;  // false once closed for room
        bool waiting_ = false;
    };

    // The place of a body's temporary file: its descriptor counts as one connection's, so that
    // connections and files together stay within the cap.
    class FilePlace {
    public:
        explicit FilePlace(ConnectionTable& table) : table_(table) { ++table.files_; }
        // As for an entry.
        ~FilePlace() {  // NOLINT(bugprone-exception-escape)
            --table_.files_;
            table_.wake();
        }
        FilePlace(const FilePlace&) = delete;
        FilePlace& operator=(const FilePlace&) = delete;

    private:
        ConnectionTable& table_;
    };

    // The open connections, counting those accepted whose task has not yet taken its entry, and
    // the temporary files of their bodies.
    std::size_t size() const { return open_.size() + accepted_ + files_; }

    // The most connections and files open at once.
    std::size_t cap = std::numeric_limits<std::size_t>::max();

    void count_accepted() { ++accepted_; }

    // Closes the connection that has waited longest for a request; false when none waits.
    bool close_longest_waiting() {
        if (waiting_.empty()) {
            return false;
        }
        Entry* entry = waiting_.front();
        entry->stop_waiting();
        open_.erase(entry->open_at_);
        entry->open_ = false;
        entry->close_();  // its descriptor is free at once; its task ends at its next step
        return true;
    }

    void close_all() {
        for (Entry* entry : open_) {
            entry->close_();
        }
    }

    // Cancelled whenever room may have appeared (a connection ended or began to wait), so that
    // an accept waiting for room looks again.
    boost::asio::steady_timer* room = nullptr;
    void wake() {
        if (room != nullptr) {
            room->cancel();
        }
    }

private:
    std::list<Entry*> open_;
    std::list<Entry*> waiting_;
    std::size_t accepted_ = 0;
    std::size_t files_ = 0;
};

}  // namespace qz::servix
