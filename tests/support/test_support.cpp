/*
 * Implements the shared test helpers. Guards change process-wide state in their constructors and
 * undo it in their destructors: a temporary folder, the working directory, one redirected standard
 * stream, and a file-size limit with SIGXFSZ ignored. Small whole-file and folder helpers and
 * wrappers that start the built binary with a default password sit alongside them. The log readers
 * find a program log either by its sorted file name or by scanning this process's open
 * descriptors. The decrypt helper rebuilds the key with shell tools and hands the stored cipher
 * text to openssl.
 */
#include "support/test_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/c_handles.hpp"
#include "common/logger.hpp"

namespace qz {

void PrintTo(const Stop& stop, std::ostream* out) {
    *out << "Stop{text " << ::testing::PrintToString(stop.text) << " on "
         << (stop.stream == StopStream::err ? "standard error" : "standard output") << ", log "
         << severity_name(stop.log_severity) << " " << ::testing::PrintToString(stop.log_message) << ", status "
         << stop.status;
    // The signal is shown only when it is nonzero, so a plain exit prints just its status.
    if (stop.signal != 0) {
        *out << ", by signal " << stop.signal;
    }
    *out << "}";
}

}  // namespace qz

namespace qz::test {

TempDir::TempDir(const std::string& base) {
    std::string pattern = base + "/qztest-XXXXXX";
    // mkdtemp rewrites the six X's in place inside pattern's buffer, so afterwards pattern names
    // the folder it created.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed in " + base);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; anything that cannot be removed
    // is left behind silently.
    std::filesystem::remove_all(path_, ec);
}

ScopedChdir::ScopedChdir(const std::string& path) {
    char buffer[4096];
    // The old directory is read before chdir so the destructor can return to it; a path longer
    // than the buffer makes getcwd fail and the constructor throw.
    if (::getcwd(buffer, sizeof buffer) == nullptr || ::chdir(path.c_str()) != 0) {
        throw std::runtime_error("chdir failed: " + path);
    }
    previous_ = buffer;
}

ScopedChdir::~ScopedChdir() {
    if (::chdir(previous_.c_str()) != 0) {
        // A destructor cannot usefully throw, and later tests would run in the wrong folder, so
        // the process stops here.
        std::abort();
    }
}

ScopedStream::ScopedStream(int fd, std::string path, int flags)
    : fd_(fd), path_(std::move(path)), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    std::cout.flush();
    // Flushing both C++ and C buffers first sends output written earlier to the original target,
    // not to the file.
    std::fflush(nullptr);
    const Fd file(::open(path_.c_str(), flags | O_CLOEXEC, 0644));
    // When this throws, the destructor does not run, so restore never touches a stream that was
    // not redirected.
    if (!saved_ || !file || ::dup2(file.get(), fd_) < 0) {
        throw std::runtime_error("cannot redirect to " + path_);
    }
}

void ScopedStream::restore() {
    if (saved_) {
        std::cout.flush();
        std::fflush(nullptr);
        ::dup2(saved_.get(), fd_);
        // Clearing saved_ makes restore a no-op afterwards, so finish followed by the destructor
        // puts the stream back once.
        saved_.reset();
    }
}

std::string ScopedStream::finish() {
    restore();
    // The file is read only after restore has flushed, so everything written during the redirect
    // is in it.
    return read_file(path_);
}

std::unique_ptr<StartedRun> start_qzjudger(const std::vector<std::string>& args, RunOptions options) {
    std::vector<std::string> argv{QZ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // count is used so a value the caller set is kept; only an absent variable gets the default.
    if (!options.env.count("QZJUDGER_PASSWD")) {
        options.env["QZJUDGER_PASSWD"] = "test-passwd";
    }
    return std::make_unique<StartedRun>(argv, options);
}

RunResult run_qzjudger(const std::vector<std::string>& args, RunOptions options) {
    return start_qzjudger(args, std::move(options))->finish();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    out << data;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order; read_log_lines takes the last of these sorted names
    // as the newest log.
    std::sort(names.begin(), names.end());
    return names;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ is ignored before the limit is lowered, so an oversized write fails with EFBIG. Only
    // rlim_cur changes, and the destructor can raise it back under the untouched hard limit.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) {
        throw std::runtime_error("getrlimit failed");
    }
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        throw std::runtime_error("setrlimit failed");
    }
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line feed adds no empty line: "a\n\nb\n" gives {"a", "", "b"}, and empty text gives
    // none.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> read_log_lines(const std::string& folder) {
    std::vector<std::string> logs;
    for (const auto& name : list_dir(folder + "/log")) {
        if (name.starts_with("qzjudger_")) {
            logs.push_back(name);
        }
    }
    if (logs.empty()) {
        return {};
    }
    return split_lines(read_file(folder + "/log/" + logs.back()));
}

std::string own_log_text() {
    Logger::get_logger().flush();
    const Dir fds(::opendir("/proc/self/fd"));
    while (const dirent* entry = ::readdir(fds.get())) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        // readlink does not add a terminator, so only the n bytes it returned are compared.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).find("/log/qzjudger_") != std::string::npos) {
            // Opening the /proc link reaches the file the logger holds, wherever the working
            // directory is now.
            return read_file(link);
        }
    }
    return {};
}

std::string openssl_decrypt(const std::string& path, const std::string& passwd) {
    TempDir temp;
    const std::string data = read_file(path);
    // The first 64 bytes of the file are dropped; only the remainder goes to openssl as cipher
    // text.
    write_file(temp / "cipher", data.substr(64));
    // The password reaches sh as $0, so the shell never parses it. The first 32 hex characters of
    // its SHA-256 digest are turned by od into 64 hex digits, a 32-byte key.
    const RunResult key = run(
        {"sh", "-c",
         "printf %s \"$0\" | openssl dgst -sha256 -r | cut -c1-32 | tr -d '\\n' | od -An -tx1 | tr -d ' \\n'", passwd});
    const RunResult plain = run({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key.out, "-iv",
                                 "00000000000000000000000000000000", "-in", temp / "cipher"});
    // A failed decryption throws with openssl's own error text attached.
    if (plain.status != 0) {
        throw std::runtime_error("openssl could not decrypt " + path + ": " + plain.err);
    }
    return plain.out;
}

}  // namespace qz::test
