#include "common/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/system_error.hpp"
#include "common/workdir.hpp"

namespace qz {

Logger* Logger::instance = nullptr;

std::string_view severity_name(Severity severity) {
    switch (severity) {
        case Severity::Trace:
            return "TRACE";
        case Severity::Debug:
            return "DEBUG";
        case Severity::Info:
            return "INFO";
        case Severity::Notice:
            return "NOTICE";
        case Severity::Warn:
            return "WARN";
        case Severity::Error:
            return "ERROR";
        case Severity::Fatal:
            return "FATAL";
        case Severity::None:
            return "NONE";
    }
    return "NONE";
}

Logger& Logger::get_logger() {
    if (instance == nullptr) {
        make_log_folder("cannot create the log folder");
        // Lives until the process ends: every task may log until the very last moment.
        instance = new Logger("log/qzjudger_" + std::to_string(unix_seconds()) + ".log");
    }
    return *instance;
}

Logger::Logger(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (!fd_) {
        throw SystemError(errno, "cannot open the log file", path);
    }
}

Logger::~Logger() { flush(); }

void Logger::log(Severity severity, std::string_view message) { log(severity, std::string(message)); }

void Logger::log(Severity severity, std::string&& message) {
    if (severity < Severity::Trace) {
        return;
    }
    const auto time = std::chrono::system_clock::now();
    if (queue_.size() >= queue_capacity) {
        flush();
    }
    queue_.push_back(Entry{severity, std::move(message), time});
    schedule_writer();
}

void Logger::schedule_writer() {
    if (writer_scheduled_) {
        return;
    }
    writer_scheduled_ = true;
    asio::post(io(), [weak = std::weak_ptr<Logger*>(self_)] {
        if (const auto self = weak.lock()) {
            (*self)->writer_scheduled_ = false;
            (*self)->flush();
        }
    });
}

void Logger::flush() {
    while (!queue_.empty()) {
        write_batch(std::min(queue_.size(), batch_lines));
    }
}

namespace {

constexpr std::size_t head_capacity = 96;
// Lines from this size on leave their room for take_line_buffer.
constexpr std::size_t spare_threshold = std::size_t{1024} * 1024;

/// Writes the head of a line, "[%Y-%m-%dT%H:%M:%S.%3N+0800|SEVERITY]", into `out` (at least
/// head_capacity bytes) and returns its length. The date part changes once a second and costs a
/// local time conversion, so it is kept for the entries of the same second.
class HeadFormatter {
public:
    std::size_t format(const Logger::Entry& entry, char* out) {
        using namespace std::chrono;
        const auto since_epoch = entry.time.time_since_epoch();
        const auto whole = floor<seconds>(since_epoch);
        const auto millis = static_cast<unsigned>(duration_cast<milliseconds>(since_epoch - whole).count());
        if (!date_valid_ || whole.count() != second_) {
            const std::time_t t = static_cast<std::time_t>(whole.count());
            std::tm local{};
            ::localtime_r(&t, &local);
            date_size_ = std::strftime(date_, sizeof date_, "%Y-%m-%dT%H:%M:%S", &local);
            second_ = whole.count();
            date_valid_ = true;
        }
        char* p = out;
        *p++ = '[';
        std::memcpy(p, date_, date_size_);
        p += date_size_;
        *p++ = '.';
        *p++ = static_cast<char>('0' + millis / 100);
        *p++ = static_cast<char>('0' + millis / 10 % 10);
        *p++ = static_cast<char>('0' + millis % 10);
        constexpr std::string_view zone = "+0800|";
        std::memcpy(p, zone.data(), zone.size());
        p += zone.size();
        const std::string_view name = severity_name(entry.severity);
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = ']';
        return static_cast<std::size_t>(p - out);
    }

private:
    bool date_valid_ = false;
    std::int64_t second_ = 0;
    char date_[48];
    std::size_t date_size_ = 0;
};

/// The buffers of one batch of lines, ready for writev. Each head carries the line feed that
/// ends the line before it, so a line is two buffers; the last line's feed is a buffer of its own.
struct Batch {
    std::vector<char> heads;
    std::vector<iovec> buffers;
    std::vector<std::size_t> line_ends;  // offset within the batch just past each line's feed
    std::size_t total = 0;               // bytes in all
};

/// The batch of the oldest `count` entries of `queue`; `lead` is 1 when a line cut short by a
/// failed write must be ended first, so that it spoils no other line.
Batch gather_batch(const std::deque<Logger::Entry>& queue, std::size_t count, std::size_t lead) {
    static const char line_feed = '\n';
    Batch batch;
    batch.heads.resize(count * (head_capacity + 1));
    batch.buffers.reserve(count * 2 + 1);
    batch.line_ends.reserve(count);
    HeadFormatter formatter;
    for (std::size_t i = 0; i < count; ++i) {
        const Logger::Entry& entry = queue[i];
        char* head = batch.heads.data() + i * (head_capacity + 1);
        std::size_t size = 0;
        if (i > 0 || lead > 0) {
            head[size++] = '\n';
        }
        size += formatter.format(entry, head + size);
        if (i > 0) {
            batch.line_ends.push_back(batch.total + 1);
        }
        batch.buffers.push_back({head, size});
        batch.total += size;
        if (!entry.message.empty()) {
            batch.buffers.push_back({const_cast<char*>(entry.message.data()), entry.message.size()});
            batch.total += entry.message.size();
        }
    }
    batch.buffers.push_back({const_cast<char*>(&line_feed), 1});
    batch.total += 1;
    batch.line_ends.push_back(batch.total);
    return batch;
}

/// Writes `buffers` to `fd` until all are written or a write fails; returns the bytes written.
/// The buffers are trimmed as they are written.
std::size_t write_buffers(int fd, std::vector<iovec>& buffers) {
    std::size_t written_total = 0;
    std::size_t next = 0;
    while (next < buffers.size()) {
        const int n = static_cast<int>(std::min<std::size_t>(buffers.size() - next, IOV_MAX));
        const ssize_t written = ::writev(fd, buffers.data() + next, n);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        written_total += static_cast<std::size_t>(written);
        // Skips what was written, trimming a buffer written in part.
        std::size_t rest = static_cast<std::size_t>(written);
        while (next < buffers.size() && rest >= buffers[next].iov_len) {
            rest -= buffers[next].iov_len;
            ++next;
        }
        if (rest > 0) {
            buffers[next].iov_base = static_cast<char*>(buffers[next].iov_base) + rest;
            buffers[next].iov_len -= rest;
        }
    }
    return written_total;
}

}  // namespace

void Logger::write_batch(std::size_t count) {
    const std::size_t lead = broken_line_ ? 1 : 0;
    Batch batch = gather_batch(queue_, count, lead);
    const std::size_t written = write_buffers(fd_.get(), batch.buffers);
    if (written < batch.total) {
        account_lost_lines(batch.line_ends, written, lead);
    } else {
        broken_line_ = false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::string& message = queue_[i].message;
        if (message.capacity() >= spare_threshold && message.capacity() > spare_.capacity()) {
            spare_ = std::move(message);
        }
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
}

void Logger::account_lost_lines(const std::vector<std::size_t>& line_ends, std::size_t written, std::size_t lead) {
    // Full disk or I/O error: the lines not written whole are dropped, so that logging never
    // stops the run.
    std::size_t whole = 0;
    while (whole < line_ends.size() && line_ends[whole] <= written) {
        ++whole;
    }
    failed_writes_ += line_ends.size() - whole;
    if (written >= lead) {
        const std::size_t line_start = whole == 0 ? lead : line_ends[whole - 1];
        broken_line_ = written > line_start;
    }
}

std::string Logger::format_line(const Entry& entry) {
    char head[head_capacity];
    const std::size_t size = HeadFormatter().format(entry, head);
    std::string line;
    line.reserve(size + entry.message.size());
    line.append(head, size).append(entry.message);
    return line;
}

}  // namespace qz
