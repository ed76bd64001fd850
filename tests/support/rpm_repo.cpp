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

#include "common/digest.hpp"
#include "support/test_support.hpp"

namespace qz::test {

namespace {

const std::string support_dir = std::string(QZ_SOURCE_DIR) + "/tests/support";
const std::string spec_dir = std::string(QZ_TEST_DATA_DIR) + "/rpm";

/// Changes to the builder or to a spec file give a new cache folder.
std::string content_key() {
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
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock " + cache);
    }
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
    static const RpmRepo repo = build_repo();
    return repo;
}

HttpServer::HttpServer(const std::string& folder) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    const std::string script = support_dir + "/http_server.py";
    pid_ = start_child({"python3", script, folder, "900"},
                       ChildSetup{.stdin_fd = in.read.get(), .stdout_fd = out.write.get()});
    in.read.reset();
    out.write.reset();
    stdin_ = std::move(in.write);

    // The first line is the port.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(event_limit_seconds);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out.read.get(), POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) {
            continue;
        }
        char buffer[64];
        const ssize_t n = ::read(out.read.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    out.read.reset();
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        stop();
        throw std::runtime_error("the test HTTP server did not start");
    }
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
    stdin_.reset();  // end of input: the server shuts down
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
