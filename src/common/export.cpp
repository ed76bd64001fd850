#include "common/export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/process.hpp"
#include "common/runtime.hpp"

extern char** environ;

namespace qz {

Logger* Export::mylogger = nullptr;

namespace {

Logger& export_logger() { return Export::mylogger != nullptr ? *Export::mylogger : Logger::get_logger(); }

bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void print_error(const std::string& message) {
    std::cout << message << std::endl;
    export_logger().error(message);
}

void report_failure(const std::string& path) { print_error("Decrypt file: " + path + " failed"); }

/// Runs one external program of an export. A program that cannot start or that ends with a
/// status other than 0 fails the export: its message is printed and logged, and false returned.
asio::awaitable<bool> run_step(const std::string& name, std::string program, std::vector<std::string> args) {
    const ProgramResult result = co_await run_program(program, std::move(args));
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
asio::awaitable<bool> copy_entries(const std::string& name, const std::vector<std::string>& entries,
                                   const std::string& temp) {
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
        if (!co_await run_step(name, "cp", std::move(args))) {
            co_return false;
        }
    }
    co_return true;
}

}  // namespace

boost::asio::awaitable<void> Export::export_dirs(std::string source, std::string export_path, std::string name,
                                                 std::string passwd) {
    if (!fs::is_directory(source) || fs::list_dir(source).empty()) {
        print_error("The " + name + " info is empty. Nothing to export.");
        co_return;
    }
    const std::string temp = std::to_string(unix_seconds()) + name;
    const std::string archive = export_path + "/" + temp + ".tar.gz";

    // The copy holds plaintext: it goes however the export ends, a cipher failure inside
    // decrypt_dirs included. An entry already at its name is someone else's and stays.
    const bool temp_is_ours = !entry_exists(temp);
    ScopedCleanup remove_temp([&temp, temp_is_ours] {
        if (temp_is_ours) {
            fs::remove_all(temp);
        }
    });

    std::vector<std::string> mkdir_args{temp};
    if (!co_await run_step(name, "mkdir", std::move(mkdir_args))) {
        co_return;
    }

    std::vector<std::string> entries;
    for (const auto& entry : fs::list_dir(source)) {
        if (!entry.empty() && entry[0] != '.') {
            entries.push_back(source + "/" + entry);
        }
    }
    if (!co_await copy_entries(name, entries, temp)) {
        co_return;
    }

    decrypt_dirs(temp, passwd);

    std::vector<std::string> mkdir_p_args{"-p", export_path};
    if (!co_await run_step(name, "mkdir", std::move(mkdir_p_args))) {
        co_return;
    }
    std::vector<std::string> tar_args{"-czvf", archive, temp};
    bool archived = co_await run_step(name, "tar", std::move(tar_args));
    if (archived) {
        std::vector<std::string> rm_args{"-rf", temp};
        archived = co_await run_step(name, "rm", std::move(rm_args));
    }
    if (!archived) {
        // A failed export leaves no archive behind, whole or partial (unlink leaves a folder alone).
        ::unlink(archive.c_str());
        co_return;
    }

    export_logger().debug("export  " + name + " info succeed.");
}

void Export::decrypt_dirs(const std::string& path, const std::string& passwd) {
    if (fs::is_symlink(path)) {
        report_failure(path);
        return;
    }
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::list_dir(path)) {
            decrypt_dirs(path + "/" + entry, passwd);
        }
        return;
    }
    if (!JudgerFile::decrypt_read_file(path, passwd)) {
        report_failure(path);
        return;
    }
    fs::remove_file(path);
    fs::write_file(path, JudgerFile::get_buff());
}

}  // namespace qz
