// Times the baseline builder on repository metadata of a full distribution's size, next to the
// floor of the same work (decompressing, counting file lines, a streaming XML pass) and to
// libsolv's metadata parsers, and prints the figures.
//
// Usage: baseline_bench DATA_DIR [QZJUDGER]
//   DATA_DIR: the output folder of bench/gen_repo.py, with DATA_DIR/base_rpm_list.json. When it
//   holds no repodata/, the benchmark makes the set of a full distribution there first:
//     python3 bench/gen_repo.py --packages 70000 --files-per-package 128 --multilib 0.04 --seed 1
//         --base-list-count 3000 --base-list DATA_DIR/base_rpm_list.json --out DATA_DIR
//   QZJUDGER: the built binary for the whole action (default: qzjudger beside bench/).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "baseline/baseline.hpp"
#include "common/base.hpp"
#include "common/runtime.hpp"

namespace stdfs = std::filesystem;

namespace {

struct Measure {
    double seconds = 0;
    long peak_kib = 0;  // maximum resident set size of the child
    int status = -1;
};

/// Runs argv with standard input and output optionally redirected to files; the time is the
/// wall clock from start to exit, the peak the child's own maximum resident set.
Measure run(const std::vector<std::string>& argv, const std::string& in = {}, const std::string& out = {},
            const std::string& cwd = {}, const std::vector<std::string>& env = {}) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!in.empty()) {
            const int fd = ::open(in.c_str(), O_RDONLY);
            ::dup2(fd, 0);
        }
        if (!out.empty()) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        for (const auto& pair : env) {
            ::putenv(const_cast<char*>(pair.c_str()));
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Measure m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peak_kib = usage.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

Measure checked(const std::string& what, const Measure& m) {
    if (m.status != 0) {
        throw std::runtime_error(what + " failed with status " + std::to_string(m.status));
    }
    return m;
}

std::string find_file(const std::string& folder, const std::string& suffix) {
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        if (entry.path().filename().string().ends_with(suffix)) {
            return entry.path().string();
        }
    }
    throw std::runtime_error("no *" + suffix + " in " + folder);
}

bool on_path(const std::string& program) {
    return run({"sh", "-c", "command -v \"$0\" >/dev/null", program}).status == 0;
}

/// The test HTTP server of the project, serving `folder` until the object goes.
class Server {
public:
    Server(const std::string& script, const std::string& folder, const std::string& scratch) {
        const std::string fifo = scratch + "/server-in";
        const std::string port_file = scratch + "/server-port";
        ::mkfifo(fifo.c_str(), 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open(fifo.c_str(), O_RDONLY);
            const int out = ::open(port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::execlp("python3", "python3", script.c_str(), folder.c_str(), "3600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        in_ = ::open(fifo.c_str(), O_WRONLY);
        for (int i = 0; i < 300 && port_ == 0; ++i) {
            ::usleep(20000);
            std::ifstream f(port_file);
            f >> port_;
        }
        if (port_ == 0) {
            throw std::runtime_error("the HTTP server did not start");
        }
    }
    ~Server() {
        ::close(in_);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int port_ = 0;
};

long self_peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void print(const std::string& what, double seconds, long peak_kib = -1) {
    std::printf("%-44s %8.2f s", what.c_str(), seconds);
    if (peak_kib >= 0) {
        std::printf("  peak %7.1f MiB", static_cast<double>(peak_kib) / 1024.0);
    }
    std::printf("\n");
}

/// The data set of a full distribution in `data`, made there first when it holds no repodata/.
void ensure_data(const std::string& data, const std::string& source) {
    if (!stdfs::exists(data + "/repodata")) {
        stdfs::create_directories(data);
        const Measure made =
            run({"python3", source + "/bench/gen_repo.py", "--packages", "70000", "--files-per-package", "128",
                 "--multilib", "0.04", "--seed", "1", "--base-list-count", "3000", "--base-list",
                 data + "/base_rpm_list.json", "--out", data, "-q"});
        if (made.status != 0) {
            throw std::runtime_error("bench/gen_repo.py failed");
        }
    }
}

/// A scratch folder under /tmp, with a GnuPG home of its own there that the environment names.
std::string make_scratch() {
    char pattern[] = "/tmp/qz-baseline-bench-XXXXXX";
    const std::string scratch = ::mkdtemp(pattern);
    const std::string gnupg = scratch + "/gnupg";
    stdfs::create_directory(gnupg);
    stdfs::permissions(gnupg, stdfs::perms::owner_all);
    static std::string gnupg_env;  // putenv keeps the pointer
    gnupg_env = "GNUPGHOME=" + gnupg;
    ::putenv(gnupg_env.data());
    return scratch;
}

/// Key generation starts a gpg-agent for the scratch GnuPG home; it and the scratch folder go at
/// the end, whether the run worked or not.
struct Cleanup {
    std::string scratch;
    ~Cleanup() {
        run({"gpgconf", "--kill", "all"});
        std::error_code ec;
        stdfs::remove_all(scratch, ec);
    }
};

/// The served tree: URL/OS/<arch>/ with the generated repodata and a signing key.
void make_served_tree(const std::string& scratch, const std::string& repodata) {
    checked("gpg key", run({"gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
                            "Bench Key <bench@quzen.test>", "rsa2048", "sign", "never"}));
    for (const char* arch : {"aarch64", "x86_64"}) {
        const std::string dir = scratch + "/www/OS/" + arch;
        stdfs::create_directories(dir);
        stdfs::create_directory_symlink(repodata, dir + "/repodata");
        checked("gpg export",
                run({"gpg", "--batch", "--armor", "--export", "Bench Key"}, {}, dir + "/RPM-GPG-KEY-Quzen"));
    }
}

struct Floor {
    Measure gunzip_primary;
    Measure gunzip_filelists;
    Measure grep;
    Measure xmllint;
    double seconds() const {
        return gunzip_primary.seconds + gunzip_filelists.seconds + grep.seconds + xmllint.seconds;
    }
};

/// Floor: the same bytes decompressed in `floor`, the file lines counted, the primary streamed.
Floor measure_floor(const std::string& floor, const std::string& primary_gz, const std::string& filelists_gz) {
    stdfs::create_directory(floor);
    stdfs::copy_file(primary_gz, floor + "/primary.xml.gz");
    stdfs::copy_file(filelists_gz, floor + "/filelists.xml.gz");
    Floor figures;
    figures.gunzip_primary = checked("gunzip", run({"gunzip", floor + "/primary.xml.gz"}));
    figures.gunzip_filelists = checked("gunzip", run({"gunzip", floor + "/filelists.xml.gz"}));
    figures.grep =
        run({"sh", "-c", "LC_ALL=C grep -c '<file' \"$0\" > \"$1\"", floor + "/filelists.xml", floor + "/count"});
    figures.xmllint = checked("xmllint", run({"xmllint", "--stream", "--noout", floor + "/primary.xml"}));
    return figures;
}

/// Peer: libsolv's parsers over the decompressed files of `floor`; -1 when they are not there.
double peer_seconds(const std::string& floor) {
    if (!on_path("rpmmd2solv")) {
        return -1;
    }
    const Measure p = checked("rpmmd2solv", run({"rpmmd2solv"}, floor + "/primary.xml", floor + "/p.solv"));
    const Measure f = checked("rpmmd2solv", run({"rpmmd2solv"}, floor + "/filelists.xml", floor + "/f.solv"));
    return p.seconds + f.seconds;
}

struct Pass {
    double seconds = 0;
    long peak_kib = 0;
};

/// One repository pass in this process, in the working folder `work`, which it makes.
Pass one_pass(const std::string& work, const std::string& scratch, const std::string& data, const std::string& url) {
    stdfs::create_directories(work + "/config");
    stdfs::copy_file(data + "/base_rpm_list.json", work + "/config/base_rpm_list.json");
    stdfs::create_directories(work + "/out");
    stdfs::create_directories(scratch + "/download");
    Pass pass;
    const stdfs::path previous = stdfs::current_path();
    stdfs::current_path(work);
    qz::BaseLine baseline("bench-passwd");
    baseline.repo_base_info_path = "./out";
    baseline.repo_download_path = scratch + "/download";
    const qz::json::value names = qz::Base::read_json("config/base_rpm_list.json");
    for (const auto& name : names.as_array()) {
        baseline.base_rpm_list.emplace_back(name.as_string());
    }
    const auto start = std::chrono::steady_clock::now();
    qz::run_task(baseline.read_repo_file("main", "OS", "x86_64", url));
    pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pass.peak_kib = self_peak_kib();
    qz::Base::empty_dir(baseline.repo_download_path);
    stdfs::current_path(previous);
    return pass;
}

/// The whole action in `work`: both architectures, then the archive of the working directory.
Measure whole_action(const std::string& work, const std::string& scratch, const std::string& url,
                     const std::string& qzjudger) {
    std::ofstream(work + "/config/project.yml")
        << "repo_base_info_path: out\nrepo_download_path: " << scratch << "/download\nrepo_address:\n"
        << "  main:\n    url: " << url << "\n    repo: [OS]\n";
    return checked("qzjudger", run({qzjudger, "--action", "baseline"}, {}, scratch + "/action.out", work,
                                   {"QZJUDGER_PASSWD=bench-passwd"}));
}

void print_figures(const Pass& pass, const Measure& action, const Floor& floor, double peer_seconds) {
    std::printf("\n");
    print("one repository pass (in process)", pass.seconds, pass.peak_kib);
    print("whole action, 2 passes + archive (qzjudger)", action.seconds, action.peak_kib);
    std::printf("floor, same files:\n");
    print("  gunzip primary", floor.gunzip_primary.seconds);
    print("  gunzip filelists", floor.gunzip_filelists.seconds);
    print("  LC_ALL=C grep -c '<file' filelists > file", floor.grep.seconds);
    print("  xmllint --stream --noout primary", floor.xmllint.seconds);
    print("  floor total", floor.seconds());
    std::printf("one pass / floor: %.2fx (target <= 1.25x)\n", pass.seconds / floor.seconds());
    if (peer_seconds >= 0) {
        print("peer: rpmmd2solv primary + rpmmd2solv filelists", peer_seconds);
        std::printf("one pass / peer: %.2fx (target < 1x)\n", pass.seconds / peer_seconds);
    } else {
        std::printf("peer: rpmmd2solv not found (Debian package libsolv-tools)\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: baseline_bench DATA_DIR [QZJUDGER]\n";
        return 2;
    }
    try {
        const std::string data = stdfs::absolute(argv[1]).string();
        const std::string source = stdfs::path(__FILE__).parent_path().parent_path().string();
        const std::string qzjudger = argc > 2
                                         ? stdfs::absolute(argv[2]).string()
                                         : (stdfs::absolute(argv[0]).parent_path().parent_path() / "qzjudger").string();
        const std::string repodata = data + "/repodata";
        ensure_data(data, source);
        const std::string primary_gz = find_file(repodata, "-primary.xml.gz");
        const std::string filelists_gz = find_file(repodata, "-filelists.xml.gz");

        const std::string scratch = make_scratch();
        const Cleanup cleanup{scratch};
        make_served_tree(scratch, repodata);
        Server server(source + "/tests/support/http_server.py", scratch + "/www", scratch);

        std::printf("data: %s\n  primary   %s (%.1f MB)\n  filelists %s (%.1f MB)\n", data.c_str(),
                    stdfs::path(primary_gz).filename().c_str(), stdfs::file_size(primary_gz) / 1e6,
                    stdfs::path(filelists_gz).filename().c_str(), stdfs::file_size(filelists_gz) / 1e6);

        const Floor floor = measure_floor(scratch + "/floor", primary_gz, filelists_gz);
        const double peer = peer_seconds(scratch + "/floor");
        const std::string work = scratch + "/work";
        const Pass pass = one_pass(work, scratch, data, server.url());
        const Measure action = whole_action(work, scratch, server.url(), qzjudger);
        print_figures(pass, action, floor, peer);
    } catch (const std::exception& e) {
        std::cerr << "baseline_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
