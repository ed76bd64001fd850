#pragma once
// Helpers shared by the tests: temporary folders, files, redirected streams, tasks run to their
// end, and running programs (the built binary above all) with captured output.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/runtime.hpp"
#include "common/stop.hpp"
#include "support/child_process.hpp"

namespace qz {

/// How a failed comparison of stops shows them.
void PrintTo(const Stop& stop, std::ostream* out);

}  // namespace qz

namespace qz::test {

/// The Stop that `action` raises. When it raises none, the test fails and the result is a
/// Stop with status -1, which matches no stop of the program.
template <class F>
Stop stop_of(F&& action) {
    try {
        std::forward<F>(action)();
    } catch (const Stop& stop) {
        return stop;
    }
    ADD_FAILURE() << "no stop was raised";
    return Stop{.status = -1};
}

/// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    /// A fresh folder under `base` (e.g. "/dev/shm" for a test whose many small files would
    /// otherwise spend their time on the disk).
    explicit TempDir(const std::string& base = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/// Changes the working directory for the life of the object.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& path);
    ~ScopedChdir();

private:
    std::string previous_;
};

/// For the life of the object, a write that would make a file of this process longer than
/// `bytes` fails with EFBIG (SIGXFSZ is ignored meanwhile, so it is an error, not the end of the
/// process): a disk that fills up in the middle of a write.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

/// Points one standard stream of this process (0, 1 or 2) at the file `path`, opened with
/// `flags`, until finish() or the end of the object. Both output buffers are flushed on the way
/// in and out, so what this process writes meanwhile lands in the file and nothing before or
/// after it does.
class ScopedStream {
public:
    ScopedStream(int fd, std::string path, int flags);
    ~ScopedStream() { restore(); }
    ScopedStream(const ScopedStream&) = delete;
    ScopedStream& operator=(const ScopedStream&) = delete;

    /// Puts the stream back (once) and returns what the file holds.
    std::string finish();

private:
    void restore();

    int fd_;
    std::string path_;
    Fd saved_;
};

/// Runs `task` on the event loop to its end and returns its result.
template <typename T>
T await(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    run_task([&]() -> boost::asio::awaitable<void> { out = co_await std::move(task); }());
    return std::move(*out);
}

/// Whether `part` occurs in `text`.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

/// Runs the built qzjudger with `args`; QZJUDGER_PASSWD is set to "test-passwd" unless
/// `options.env` says otherwise.
RunResult run_qzjudger(const std::vector<std::string>& args, RunOptions options = {});
/// Starts the built qzjudger as run_qzjudger runs it, to be finished later.
std::unique_ptr<StartedRun> start_qzjudger(const std::vector<std::string>& args, RunOptions options = {});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
void make_dirs(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);  ///< sorted names
bool exists(const std::string& path);

/// The lines of the newest "log/qzjudger_*.log" under `folder`.
std::vector<std::string> read_log_lines(const std::string& folder);
/// The text of this process's own program log, with its queued entries written first: wherever
/// the working directory was when the logger opened it.
std::string own_log_text();
/// The lines of a text, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

/// Decrypts an encrypted data file with the openssl command-line tool (a real peer).
std::string openssl_decrypt(const std::string& path, const std::string& passwd);

}  // namespace qz::test
