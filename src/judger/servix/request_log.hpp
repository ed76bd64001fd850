#pragma once
// The server's request log and the text of its lines.

#include <chrono>
#include <string>
#include <string_view>

#include "common/fs.hpp"

namespace qz::servix {

/// The request log: a file opened for appending, one line per write, flushed at once.
class RequestLog {
public:
    /// Creates the folder "log" when missing and opens "log/servix_<Unix seconds>.log".
    static RequestLog open_new();

    /// Opens `path` for appending (created with mode 0644 less the umask); raises a
    /// SystemError when it cannot be opened.
    explicit RequestLog(std::string path);

    /// Writes `line` and a line feed. A failed write is dropped: the log never stops a reply.
    void write_line(std::string_view line);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    fs::FileWriter out_;
};

/// The handling time as the request log shows it: milliseconds with two decimals and "ms" from
/// 1 ms on, otherwise microseconds with two decimals and "µs" (12.345 ms -> "12.35ms").
std::string format_elapsed(std::chrono::nanoseconds elapsed);

/// The request log's line for one request: the UTC time now, the status, the method, the target
/// and the handling time.
std::string request_line(unsigned status, std::string_view method, std::string_view target,
                         std::chrono::nanoseconds elapsed);

}  // namespace qz::servix
