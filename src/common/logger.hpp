#pragma once
// The program log: one process-wide logger writing "log/qzjudger_<seconds>.log".

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace qz {

enum class Severity { Trace, Debug, Info, Notice, Warn, Error, Fatal, None };

/// Capital name of a severity as it shows in a log line ("DEBUG", "INFO", ...).
std::string_view severity_name(Severity severity);

/// A levelled logger with an in-memory queue and a writer task on the event loop.
///
/// A log call only queues its entry and returns; the writer task, which runs as soon as the
/// calling task gives way, writes the queued lines in call order, one write per line. When the
/// queue already holds `queue_capacity` entries, the caller writes the oldest ones itself before
/// queueing, so order and completeness hold and nothing waits for a task that may never run.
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

    /// Writes every queued entry now. Called before the process ends.
    void flush();

    /// The line of an entry, without the line feed:
    /// "[%Y-%m-%dT%H:%M:%S.%3N+0800|SEVERITY]message", local time, "+0800" literal.
    static std::string format_line(const Entry& entry);

    const std::string& path() const { return path_; }
    std::size_t queued() const { return queue_.size(); }
    /// Lines that could not be written (full disk, I/O error); they are dropped.
    std::size_t failed_writes() const { return failed_writes_; }

private:
    void write_entry(const Entry& entry);
    void schedule_writer();

    std::string path_;
    int fd_ = -1;
    std::deque<Entry> queue_;
    bool writer_scheduled_ = false;
    // The writer runs later on the event loop; it must find out when the logger is gone.
    std::shared_ptr<Logger*> self_ = std::make_shared<Logger*>(this);
    std::size_t failed_writes_ = 0;
};

}  // namespace qz
