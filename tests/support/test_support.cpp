#include "support/test_support.hpp"

#include "common/logger.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qz {

void PrintTo(const Stop& stop, std::ostream* out) {
    *out << "Stop{text " << ::testing::PrintToString(stop.text) << " on "
         << (stop.stream == StopStream::err ? "standard error" : "standard output") << ", log "
         << severity_name(stop.log_severity) << " " << ::testing::PrintToString(stop.log_message) << ", status "
         << stop.status << "}";
}

}  // namespace qz

namespace qz::test {

TempDir::TempDir(const std::string& base) {
    std::string pattern = base + "/qztest-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed in " + base);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedChdir::ScopedChdir(const std::string& path) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr || ::chdir(path.c_str()) != 0) {
        throw std::runtime_error("chdir failed: " + path);
    }
    previous_ = buffer;
}

ScopedChdir::~ScopedChdir() {
    if (::chdir(previous_.c_str()) != 0) {
        std::abort();
    }
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> c_argv;
    for (const auto& a : argv) {
        c_argv.push_back(const_cast<char*>(a.c_str()));
    }
    c_argv.push_back(nullptr);

    if (options.output_reader_gone) {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        for (const auto& [name, value] : options.env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    std::size_t input_sent = 0;
    if (options.input.empty()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool out_open = out_pipe[0] >= 0;
    bool err_open = true;
    while (out_open || err_open) {
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
        if (!out_open) fds[0].fd = -1;
        if (!err_open) fds[1].fd = -1;
        const int ready = ::poll(fds, 3, 200);
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    (i == 0 ? out_open : err_open) = false;
                } else {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        if (in_pipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(in_pipe[1], options.input.data() + input_sent, options.input.size() - input_sent);
            if (n > 0) input_sent += static_cast<std::size_t>(n);
            if (n <= 0 || input_sent == options.input.size()) {
                ::close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult run_qzjudger(const std::vector<std::string>& args, RunOptions options) {
    std::vector<std::string> argv{QZ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!options.env.count("QZJUDGER_PASSWD")) {
        options.env["QZJUDGER_PASSWD"] = "test-passwd";
    }
    return run(argv, options);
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

void make_dirs(const std::string& path) {
    std::filesystem::create_directories(path);
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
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
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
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
        if (name.rfind("qzjudger_", 0) == 0) {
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
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir("/proc/self/fd"), ::closedir);
    while (const dirent* entry = ::readdir(fds.get())) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).find("/log/qzjudger_") != std::string::npos) {
            return read_file(link);
        }
    }
    return {};
}

std::string openssl_decrypt(const std::string& path, const std::string& passwd) {
    TempDir temp;
    const std::string data = read_file(path);
    write_file(temp / "cipher", data.substr(64));
    const RunResult key = run(
        {"sh", "-c",
         "printf %s \"$0\" | openssl dgst -sha256 -r | cut -c1-32 | tr -d '\\n' | od -An -tx1 | tr -d ' \\n'", passwd});
    const RunResult plain = run({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key.out, "-iv",
                                 "00000000000000000000000000000000", "-in", temp / "cipher"});
    if (plain.status != 0) {
        throw std::runtime_error("openssl could not decrypt " + path + ": " + plain.err);
    }
    return plain.out;
}

}  // namespace qz::test
