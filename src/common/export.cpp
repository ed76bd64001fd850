#include "common/export.hpp"

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <csignal>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "common/baseline_commit.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/process.hpp"
#include "common/scoped_cleanup.hpp"
#include "common/stop.hpp"

extern char** environ;

namespace qz {

namespace asio = boost::asio;

Logger* Export::mylogger = nullptr;

namespace {

Logger& export_logger() { return Export::mylogger != nullptr ? *Export::mylogger : Logger::get_logger(); }

bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void print_error(const std::string& message) { print_and_log(export_logger(), Severity::Error, "", message); }

void report_failure(const std::string& path) { print_error("Decrypt file: " + path + " failed"); }

/// The signals that end an export early: Ctrl-C (SIGINT, which the terminal sends the whole
/// process group, so the running program gets it too), a kill (SIGTERM) and a hangup (SIGHUP).
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

/// For its life, the signals that end an export are blocked and held pending, each one that this
/// process neither ignores nor blocks already (an export under nohup outlives a hangup as
/// before): the export looks for one between two files of the decryption and while a program
/// runs, and removes its plaintext before the signal ends the process. Child programs start with
/// none blocked.
class Interrupts {
public:
    explicit Interrupts(const asio::any_io_executor& executor) : descriptor_(executor) {
        ::sigemptyset(&set_);
        ::sigprocmask(SIG_BLOCK, nullptr, &previous_);
        for (const int signal : ending_signals) {
            struct sigaction action {};
            if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
                ::sigismember(&previous_, signal) == 0) {
                ::sigaddset(&set_, signal);
            }
        }
        ::sigprocmask(SIG_BLOCK, &set_, nullptr);
        const int fd = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd >= 0) {
            boost::system::error_code ec;
            descriptor_.assign(fd, ec);
            if (ec) {
                ::close(fd);
            }
        }
    }
    // A signal still pending is delivered here, with its default action: the export is over.
    // An export that a signal ends takes that one, and any that came since, before the mask is
    // restored, so that none ends the process before its output and log are written: the stop
    // raises it again then.
    ~Interrupts() {
        if (ending_) {
            const timespec none{};
            while (::sigtimedwait(&set_, nullptr, &none) > 0) {
            }
        }
        ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    /// The pending signal that ends the export, or 0.
    int pending() const {
        sigset_t now;
        if (::sigpending(&now) != 0) {
            return 0;
        }
        for (const int signal : ending_signals) {
            if (::sigismember(&set_, signal) == 1 && ::sigismember(&now, signal) == 1) {
                return signal;
            }
        }
        return 0;
    }

    /// When a signal that ends the export is pending, raises the stop that ends the process by
    /// it: the copy and a partial archive go on the way out, while the signals stay blocked.
    void stop_if_pending() {
        if (const int signal = pending()) {
            ending_ = true;
            throw signal_stop(signal);
        }
    }

    /// Waits until a signal that ends the export is pending and returns it; 0 when the wait is
    /// cancelled.
    asio::awaitable<int> wait() {
        for (;;) {
            if (const int signal = pending()) {
                co_return signal;
            }
            boost::system::error_code ec;
            if (descriptor_.is_open()) {
                // The descriptor is readable while one of the signals is pending; it is never read:
                // the signal stays pending until the export ends.
                std::tie(ec) = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                                               asio::as_tuple(asio::use_awaitable));
            } else {
                // No descriptor was left for the signals: look again shortly.
                asio::steady_timer timer(descriptor_.get_executor(), std::chrono::milliseconds(100));
                std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (ec == asio::error::operation_aborted) {
                co_return 0;
            }
            if (ec) {
                descriptor_.close(ec);
            }
        }
    }

private:
    sigset_t set_{};
    sigset_t previous_{};
    bool ending_ = false;
    asio::posix::stream_descriptor descriptor_;
};

/// For its life, files that this process and the programs it starts create are readable by
/// their owner alone (umask 077); the process has one thread, so nothing else of its own is
/// created under it unawares.
class OwnerOnlyFiles {
public:
    OwnerOnlyFiles() : previous_(::umask(077)) {}
    ~OwnerOnlyFiles() { ::umask(previous_); }
    OwnerOnlyFiles(const OwnerOnlyFiles&) = delete;
    OwnerOnlyFiles& operator=(const OwnerOnlyFiles&) = delete;

private:
    mode_t previous_;
};

/// The program, ended with SIGTERM and still awaited when the caller cancels the wait.
asio::awaitable<ProgramResult> run_to_its_end(std::string program, std::vector<std::string> args) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await run_program(std::move(program), std::move(args));
}

/// Runs one external program of an export. A program that cannot start or that ends with a
/// status other than 0 fails the export: its message is printed and logged, and false returned.
/// A signal that ends the export, pending when the program starts or coming while it runs,
/// ends the program (SIGTERM; Ctrl-C has ended it already) and raises its stop once it is gone.
asio::awaitable<bool> run_step(Interrupts* interrupts, std::string name, std::string program,
                               std::vector<std::string> args) {
    using namespace asio::experimental::awaitable_operators;
    const auto ended = co_await (run_to_its_end(program, std::move(args)) || interrupts->wait());
    // A program that Ctrl-C ended may be seen to end before the signal is seen.
    interrupts->stop_if_pending();
    const ProgramResult result = std::get<0>(ended);
    if (result.started && result.exit_code == 0) {
        co_return true;
    }
    const std::string how =
        result.started ? " exited with status " + std::to_string(result.exit_code) + "." : " could not be started.";
    print_error("Failed to export " + name + " info: " + program + how);
    co_return false;
}

// What one text of a new program's argument list or environment takes from the kernel's limit:
// its bytes, its NUL and its pointer.
std::size_t exec_cost(std::string_view text) { return text.size() + 1 + sizeof(char*); }

/// The bytes that the arguments after the program path may take in one child program. The
/// kernel counts the arguments and the inherited environment against one limit; it is reported
/// as a quarter of the stack limit, but the kernel never grants more than 6 MiB whatever the
/// stack limit. The program path goes into the count twice (as the first argument and as the
/// file name), each at most PATH_MAX.
std::size_t argument_budget() {
    constexpr long kernel_cap = 6L << 20;
    long limit = ::sysconf(_SC_ARG_MAX);
    if (limit <= 0) {
        limit = _POSIX_ARG_MAX;
    }
    const auto budget = static_cast<std::size_t>(std::min(limit, kernel_cap));
    std::size_t used = 2 * (PATH_MAX + 1 + sizeof(char*));
    for (char** entry = environ; *entry != nullptr; ++entry) {
        used += exec_cost(*entry);
    }
    return budget > used ? budget - used : 0;
}

/// Copies `entries` into `temp` with "cp -rf", in as many runs as the argument limit needs.
asio::awaitable<bool> copy_entries(Interrupts* interrupts, std::string name, std::vector<std::string> entries,
                                   std::string temp) {
    const std::size_t budget = argument_budget();
    const std::size_t fixed = exec_cost("-rf") + exec_cost(temp);
    auto next = entries.begin();
    while (next != entries.end()) {
        std::vector<std::string> args{"-rf"};
        std::size_t used = fixed;
        // Every run takes at least one entry, so that a list that can never fit still fails.
        do {
            used += exec_cost(*next);
            args.push_back(*next++);
        } while (next != entries.end() && used + exec_cost(*next) <= budget);
        args.push_back(temp);
        if (!co_await run_step(interrupts, name, "cp", std::move(args))) {
            co_return false;
        }
    }
    co_return true;
}

/// Replaces every file at or under `path` by its plaintext where it verifies; with `interrupts`,
/// a pending signal that ends the export raises its stop before the next file.
void decrypt_walk(const std::string& path, const std::string& passwd, Interrupts* interrupts) {
    if (fs::is_symlink(path)) {
        report_failure(path);
        return;
    }
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::list_dir(path)) {
            decrypt_walk(path + "/" + entry, passwd, interrupts);
        }
        return;
    }
    if (interrupts != nullptr) {
        interrupts->stop_if_pending();
    }
    if (!JudgerFile::decrypt_read_file(path, passwd)) {
        report_failure(path);
        return;
    }
    fs::remove_file(path);
    fs::write_file(path, JudgerFile::get_buff());
}

/// The steps of an export from the creation of the copy `temp` to its removal.
asio::awaitable<void> export_copy(Interrupts* interrupts, std::string source, std::string export_path, std::string name,
                                  std::string passwd, std::string temp, bool baselines) {
    const std::string archive = export_path + "/" + temp + ".tar.gz";

    // The copy holds plaintext: it goes however the export ends, a cipher failure inside the
    // decryption and a signal included. An entry already at its name is someone else's and stays.
    const bool temp_is_ours = !entry_exists(temp);
    ScopedCleanup remove_temp([&temp, temp_is_ours] {
        if (temp_is_ours) {
            fs::remove_all(temp);
        }
    });

    // Created unreadable to others from the start (mode 0700 whatever the umask), so that no
    // other user can read the plaintext while the export runs; the archive keeps that mode
    // for its top folder. An existing folder of that name fails the step.
    std::vector<std::string> mkdir_args{"-m", "700", temp};
    if (!co_await run_step(interrupts, name, "mkdir", std::move(mkdir_args))) {
        co_return;
    }

    {
        // Baselines are copied under the commit lock, so that they are all of one baseline run.
        std::optional<CommitLock> lock;
        if (baselines) {
            lock.emplace(source, CommitLock::Mode::shared);
        }
        std::vector<std::string> entries;
        if (baselines) {
            for (const BaselineSource& baseline : baselines_to_read(source)) {
                if (!baseline.name.starts_with('.')) {
                    entries.push_back(baseline.path);
                }
            }
        } else {
            for (const auto& entry : fs::list_dir(source)) {
                if (!entry.empty() && entry[0] != '.') {
                    entries.push_back(source + "/" + entry);
                }
            }
        }
        if (!co_await copy_entries(interrupts, name, entries, temp)) {
            co_return;
        }
    }

    decrypt_walk(temp, passwd, interrupts);

    std::vector<std::string> mkdir_p_args{"-p", export_path};
    if (!co_await run_step(interrupts, name, "mkdir", std::move(mkdir_p_args))) {
        co_return;
    }
    std::vector<std::string> tar_args{"-czvf", archive, temp};
    bool archived = false;
    try {
        // The archive holds every plaintext: tar creates it readable by its owner alone. A file
        // left at its name (by an export in the same second) would keep its own mode under
        // tar's truncation, and a link there would lead tar's write elsewhere: it goes first
        // (unlink leaves a folder alone, and tar then fails on it).
        ::unlink(archive.c_str());
        const OwnerOnlyFiles owner_only;
        archived = co_await run_step(interrupts, name, "tar", std::move(tar_args));
    } catch (const Stop&) {
        // Whatever tar wrote is a partial archive. Once tar has ended well, the archive is
        // complete and is the export's output, even when a signal then ends the removal of the copy.
        ::unlink(archive.c_str());
        throw;
    }
    if (archived) {
        std::vector<std::string> rm_args{"-rf", temp};
        archived = co_await run_step(interrupts, name, "rm", std::move(rm_args));
    }
    if (!archived) {
        // A failed export leaves no archive behind, whole or partial (unlink leaves a folder alone).
        ::unlink(archive.c_str());
        co_return;
    }

    export_logger().debug("export  " + name + " info succeed.");
}

/// An export of `source`; with `baselines`, of the baselines of a baseline folder.
asio::awaitable<void> export_folder(std::string source, std::string export_path, std::string name, std::string passwd,
                                    bool baselines) {
    if (!fs::is_directory(source) || fs::list_dir(source).empty()) {
        print_error("The " + name + " info is empty. Nothing to export.");
        co_return;
    }
    const std::string temp = std::to_string(unix_seconds()) + name;

    // A signal that ends the export leaves it as a stop, once the copy and a partial archive
    // are gone; the top of the task ends the process by that signal.
    Interrupts interrupts(co_await asio::this_coro::executor);
    co_await export_copy(&interrupts, source, export_path, name, passwd, temp, baselines);
}

}  // namespace

boost::asio::awaitable<void> Export::export_dirs(std::string source, std::string export_path, std::string name,
                                                 std::string passwd) {
    co_await export_folder(std::move(source), std::move(export_path), std::move(name), std::move(passwd), false);
}

boost::asio::awaitable<void> Export::export_baseline(std::string folder, std::string export_path, std::string passwd) {
    co_await export_folder(std::move(folder), std::move(export_path), "baseline", std::move(passwd), true);
}

void Export::decrypt_dirs(const std::string& path, const std::string& passwd) { decrypt_walk(path, passwd, nullptr); }

}  // namespace qz
