/*
 * Opens the server's request log for appending and builds the text of its lines. open_new names
 * the file after the current Unix seconds inside the log folder, and write_line appends one line
 * per call. request_line joins the current UTC time, the status, the method, the target and the
 * handling time from format_elapsed.
 */
#include "judger/servix/request_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <system_error>

#include "common/clock.hpp"
#include "common/system_error.hpp"
#include "common/workdir.hpp"

namespace qz::servix {

namespace {

Fd open_for_append(const std::string& path) {
    // O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the descriptor
    // out of any program this process starts.
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        throw SystemError(errno, "Cannot open the request log", path);
    }
    return fd;
}

std::string utc_now_text() {
    const auto now = static_cast<std::time_t>(unix_seconds());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[64];
    // "%F %T" yields the date and time as "YYYY-MM-DD HH:MM:SS".
    const std::size_t length = std::strftime(text, sizeof text, "%F %T UTC", &parts);
    return std::string(text, length);
}

}  // namespace

RequestLog RequestLog::open_new() {
    make_log_folder("Cannot create folder");
    // Without O_EXCL, two logs opened within the same second share one name and append to one
    // file.
    return RequestLog(std::string(paths::log_folder) + "/servix_" + std::to_string(unix_seconds()) + ".log");
}

RequestLog::RequestLog(std::string path) : path_(std::move(path)), out_(path_, open_for_append(path_)) {}

void RequestLog::write_line(std::string_view line) {
    // The line and its line feed are joined first so they go out in a single write call.
    std::string text(line);
    text += '\n';
    try {
        out_.write(text);
    } catch (const SystemError&) {
        // Dropped: the log never stops a reply.
    }
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    // Shortest fixed notation of the rounded value, always with a decimal: 12.35, 1.5, 1234.0
    // (never an exponent, however long a request took).
    auto two_decimals = [](double value) {
        char text[64];
        const auto [end, ec] =
            std::to_chars(text, text + sizeof text, std::round(value * 100) / 100, std::chars_format::fixed);
        std::string result(text, ec == std::errc{} ? end : text);
        if (result.find('.') == std::string::npos) {
            result += ".0";
        }
        return result;
    };
    // 999999 ns is 0.999999 ms, under 1, so the microsecond branch runs: 999.999 rounds to 1000,
    // printed "1000" and then extended to "1000.0µs". 1500000 ns gives "1.5ms".
    const double millis = static_cast<double>(elapsed.count()) / 1e6;
    if (millis >= 1) {
        return two_decimals(millis) + "ms";
    }
    return two_decimals(static_cast<double>(elapsed.count()) / 1e3) + "µs";
}

std::string request_line(unsigned status, std::string_view method, std::string_view target,
                         std::chrono::nanoseconds elapsed) {
    // The time is taken when the line is built, after handling, not when the request arrived.
    return utc_now_text() + " " + std::to_string(status) + " " + std::string(method) + " " + std::string(target) + " " +
           format_elapsed(elapsed);
}

}  // namespace qz::servix
