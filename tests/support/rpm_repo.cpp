/*
 * Supplies a signed RPM repository, built once per content and shared by test processes, and a
 * Python HTTP server run as a child process. rpm_repo() builds lazily through build_repo(). That
 * function hashes the builder script and spec files into a cache folder name, serializes builders
 * with a file lock and marks finished builds with .complete. HttpServer talks to its child over
 * two pipes. It reads the port and later "held" notices line by line from the child's output, and
 * writes a newline to release a held request. Closing the input pipe makes the server shut down.
 */
#include "support/rpm_repo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/digest.hpp"
#include "support/test_support.hpp"

namespace qz::test {

namespace {

const std::string support_dir = std::string(QZ_SOURCE_DIR) + "/tests/support";
const std::string spec_dir = std::string(QZ_TEST_DATA_DIR) + "/rpm";

/// Changes to the builder or to a spec file give a new cache folder.
std::string content_key() {
    // Sorting the names makes the key independent of directory order. Each "--name" header makes
    // renaming a spec change the key too.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(spec_dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string all = read_file(support_dir + "/make_repo.sh");
    for (const auto& name : names) {
        all += "\n--" + name + "\n" + read_file(spec_dir + "/" + name);
    }
    return md5_hex(all);
}

RpmRepo build_repo() {
    const std::string cache = std::filesystem::path(QZ_BINARY).parent_path().string() + "/fixture-cache";
    make_dirs(cache);
    const std::string root = cache + "/rpm-repo-" + content_key();
    const std::string done = root + "/.complete";

    // Held until the repository is complete; closing the descriptor releases the lock.
    const Fd lock(::open((cache + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    // flock blocks until another process's build releases the lock, so only one process builds a
    // given folder at a time.
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock " + cache);
    }
    // .complete is written only after a successful build. An interrupted build leaves no marker,
    // so the next caller removes the partial folder and rebuilds.
    if (!exists(done)) {
        std::filesystem::remove_all(root);
        RunOptions options;
        options.timeout_seconds = 300;
        const RunResult built = run({support_dir + "/make_repo.sh", root, spec_dir}, options);
        if (built.status != 0) {
            throw std::runtime_error("make_repo.sh failed: " + built.err);
        }
        write_file(done, "");
    }
    return RpmRepo{root, root + "/www"};
}

}  // namespace

std::string RpmRepo::fingerprint(const std::string& key) const {
    std::string text = read_file(root + "/keys/" + key + ".fpr");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

const RpmRepo& rpm_repo() {
    // A function-local static builds the repository once per process, and its initialization is
    // thread-safe.
    static const RpmRepo repo = build_repo();
    return repo;
}

HttpServer::HttpServer(const std::string& folder, bool hold_first_request) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    const std::string script = support_dir + "/http_server.py";
    std::vector<std::string> argv{"python3", script, folder, "900"};
    if (hold_first_request) {
        argv.emplace_back("hold");
    }
    pid_ = start_child(argv, ChildSetup{.stdin_fd = in.read.get(), .stdout_fd = out.write.get()});
    // The parent closes its copies of the child's pipe ends, so reading sees end of file when the
    // child exits.
    in.read.reset();
    out.write.reset();
    stdin_ = std::move(in.write);
    stdout_ = std::move(out.read);

    // The first line is the port; give the interpreter a generous start-up time.
    port_ = std::atoi(read_line(event_limit_seconds).c_str());
    // atoi gives 0 for empty or non-numeric text, so a missing port line stops the child and
    // throws.
    if (port_ <= 0) {
        stop();
        throw std::runtime_error("the test HTTP server did not start");
    }
}

// Reads in poll slices of 200 ms and keeps anything past the first line in pending_. A failed or
// empty read closes stdout_, so later calls return only lines already buffered.
std::string HttpServer::read_line(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (pending_.find('\n') == std::string::npos && stdout_ && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{stdout_.get(), POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            stdout_.reset();
            break;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending_.find('\n');
    if (end == std::string::npos) {
        return {};
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
}

std::string HttpServer::wait_for_held_request() {
    const std::string line = read_line(120);
    // A line "held /repo/x.rpm" yields "/repo/x.rpm". Any other line, or none, yields empty text.
    return line.starts_with("held ") ? line.substr(5) : std::string();
}

void HttpServer::release_held_request() {
    if (stdin_) {
        const char line = '\n';
        (void)!::write(stdin_.get(), &line, 1);
    }
}

HttpServer::~HttpServer() { stop(); }

// Waits up to 50 × 100 ms = 5 s for the child to exit on its own, then kills it and reaps it.
void HttpServer::stop() {
    stdin_.reset();  // end of input: the server shuts down
    stdout_.reset();
    if (pid_ > 0) {
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            ::usleep(100 * 1000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace qz::test
