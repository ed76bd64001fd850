#include "common/logger.hpp"

#include "common/runtime.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz {

Logger* Logger::instance = nullptr;

std::string_view severity_name(Severity severity) {
    switch (severity) {
    case Severity::Trace: return "TRACE";
    case Severity::Debug: return "DEBUG";
    case Severity::Info: return "INFO";
    case Severity::Notice: return "NOTICE";
    case Severity::Warn: return "WARN";
    case Severity::Error: return "ERROR";
    case Severity::Fatal: return "FATAL";
    case Severity::None: return "NONE";
    }
    return "NONE";
}

Logger& Logger::get_logger() {
    if (instance == nullptr) {
        if (::mkdir("log", 0777) != 0 && errno != EEXIST) {
            throw SystemError(errno, "cannot create the log folder", "log");
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch()).count();
        // Lives until the process ends: every task may log until the very last moment.
        instance = new Logger("log/qzjudger_" + std::to_string(seconds) + ".log");
    }
    return *instance;
}

Logger::Logger(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw SystemError(errno, "cannot open the log file", path);
    }
}

Logger::~Logger() {
    flush();
    ::close(fd_);
}

void Logger::log(Severity severity, std::string_view message) {
    if (severity < Severity::Trace) {
        return;
    }
    Entry entry{severity, std::string(message), std::chrono::system_clock::now()};
    while (queue_.size() >= queue_capacity) {
        write_entry(queue_.front());
        queue_.pop_front();
    }
    queue_.push_back(std::move(entry));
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
        write_entry(queue_.front());
        queue_.pop_front();
    }
}

void Logger::write_entry(const Entry& entry) {
    std::string line = format_line(entry);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // Full disk or I/O error: the line is dropped so that logging never stops the run.
            ++failed_writes_;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string Logger::format_line(const Entry& entry) {
    using namespace std::chrono;
    const auto since_epoch = entry.time.time_since_epoch();
    const auto whole = floor<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - whole).count();
    const std::time_t t = static_cast<std::time_t>(whole.count());
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[64];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char millis_text[8];
    std::snprintf(millis_text, sizeof millis_text, ".%03d", static_cast<int>(millis));

    std::string line;
    line.reserve(n + entry.message.size() + 24);
    line.append("[").append(stamp, n).append(millis_text).append("+0800|");
    line.append(severity_name(entry.severity)).append("]").append(entry.message);
    return line;
}

}  // namespace qz
