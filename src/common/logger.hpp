#pragma once
// The program log: one process-wide logger writing "log/qzjudger_<seconds>.log".

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/control_escape.hpp"
#include "common/fd.hpp"

namespace qz {

enum class Severity { Trace, Debug, Info, Notice, Warn, Error, Fatal, None };

/// Capital name of a severity as it shows in a log line ("DEBUG", "INFO", ...).
std::string_view severity_name(Severity severity);

/// A levelled logger with an in-memory queue and a writer task on the event loop.
///
/// A log call only queues its entry and returns; the writer task, which runs as soon as the
/// calling task gives way, writes the queued lines in call order, many whole lines per system
/// call. When the queue already holds `queue_capacity` entries, the caller writes the queued ones
/// itself before queueing, so order and completeness hold and nothing waits for a task that may
/// never run.
class Logger {
public:
    static constexpr std::size_t queue_capacity = 2048;

    struct Entry {
        Severity severity;
        std::string message;
        std::chrono::system_clock::time_point time;
    };

    /// The one logger of the process, created (with the folder "log" and a new log file) on the
    /// first call.
    static Logger& get_logger();
    static Logger* instance;

    /// Opens `path` for appending; the folder must exist.
    explicit Logger(const std::string& path);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void debug(std::string_view message) { log(Severity::Debug, message); }
    void info(std::string_view message) { log(Severity::Info, message); }
    void error(std::string_view message) { log(Severity::Error, message); }
    void log(Severity severity, std::string_view message);
    // A text built for the log is moved into the queue rather than copied: some lines of the
    // judge run to megabytes.
    void debug(std::string&& message) { log(Severity::Debug, std::move(message)); }
    void info(std::string&& message) { log(Severity::Info, std::move(message)); }
    void error(std::string&& message) { log(Severity::Error, std::move(message)); }
    void debug(const char* message) { log(Severity::Debug, std::string_view(message)); }
    void info(const char* message) { log(Severity::Info, std::string_view(message)); }
    void error(const char* message) { log(Severity::Error, std::string_view(message)); }
    void log(Severity severity, std::string&& message);
    void log(Severity severity, const char* message) { log(severity, std::string_view(message)); }

    /// Writes every queued entry now. Called before the process ends.
    void flush();

    /// The text of the longest line written lately, to write the next long line over (or an
    /// empty text): lines of tens of megabytes (the judge's result lines) would otherwise take
    /// fresh memory from the system each time, which costs more than filling it.
    std::string take_line_buffer() { return std::exchange(spare_, std::string()); }

    /// The line of an entry, without the line feed:
    /// "[%Y-%m-%dT%H:%M:%S.%3N+0800|SEVERITY]message", local time, "+0800" literal.
    static std::string format_line(const Entry& entry);

    const std::string& path() const { return path_; }
    std::size_t queued() const { return queue_.size(); }
    /// Lines that could not be written (full disk, I/O error); they are dropped.
    std::size_t failed_writes() const { return failed_writes_; }

private:
    /// Writes the oldest `count` queued entries (at most `batch_lines`) and drops them.
    void write_batch(std::size_t count);
    /// Counts the lines of a batch that a failed write did not write whole (`line_ends` as the
    /// offsets just past each line's feed, `written` bytes of it written, the first `lead`
    /// bytes ending a broken line) and notes whether the write stopped inside a line.
    void account_lost_lines(const std::vector<std::size_t>& line_ends, std::size_t written, std::size_t lead);
    void schedule_writer();

    /// Entries written by one writev call: two buffers per line, under the system's IOV_MAX.
    static constexpr std::size_t batch_lines = 500;

    std::string path_;
    Fd fd_;
    std::deque<Entry> queue_;
    bool writer_scheduled_ = false;
    // The writer runs later on the event loop; it must find out when the logger is gone.
    std::shared_ptr<Logger*> self_ = std::make_shared<Logger*>(this);
    std::size_t failed_writes_ = 0;
    // The last write stopped inside a line.
    bool broken_line_ = false;
    // The room of a long written line, kept for take_line_buffer.
    std::string spare_;
};

}  // namespace qz
