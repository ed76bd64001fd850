// Large reports in flight at once: C clients each send a report of S MiB to a real judge run, all
// but its last byte, and complete it once every client has sent what the server lets it send;
// then one client sends a single report of L MiB. Prints, per case, the replies, the records
// stored, the server's peak resident memory (VmHWM) and the bytes of its temporary files at their
// peak and after the case. Then two slow connections against 5 collectors: each slow one
// announces 512 MiB and sends 20 KiB a second, or sends 511 MiB at once and then a byte every
// 10 s (with Content-Length, then chunked); once they are under way, 5 collectors post reports of
// 4 MB, and each reply's status and time are printed.
//
// Usage: body_budget [--clients C] [--mib S] [--single-mib L] [--receiving-mib M] [--qzjudger PATH]
//                    [--no-slow] [--keep]
//   C clients (32) with reports of S MiB (64), one report of L MiB (256; 0 skips it).
//   QZJUDGER_MAX_RECEIVING_MIB=M for the server when given (otherwise its default). PATH of the
//   built binary (default: qzjudger beside bench/); given more than once, each binary runs every
//   case in turn (a build of an older tree next to this one, in the same run).
//   --keep leaves the scratch folders under /tmp in place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/intake_load.hpp"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string baseline_passwd = "bench-baseline-passwd";
const std::string run_passwd = "bench-run-passwd";

struct Settings {
    std::size_t clients = 32;
    std::size_t mib = 64;
    std::size_t single_mib = 256;
    std::string receiving_mib;  // empty: the server's default
    std::vector<std::string> qzjudgers;
    bool slow = true;
    bool keep = false;
};

// A collector report of about `bytes` of JSON: packages with a version, provides and a file list
// of some forty paths each, as a host of a large distribution shows them.
std::string make_template(std::size_t bytes) {
    std::string rpm_list = "{";
    for (std::size_t k = 0; rpm_list.size() < bytes; ++k) {
        const std::string name = "app-" + std::to_string(k);
        std::string member = (k == 0 ? "\"" : ",\"") + name + "\":{\"gpg_id\":\"fedcba9876543210\",\"version\":\"2." +
                             std::to_string(k % 97) + "\",\"release\":\"1.el9\",\"provides\":[\"" + name +
                             " = 2.0\",\"lib" + name + ".so.1()(64bit)\"],\"files\":[";
        for (int f = 0; f < 40; ++f) {
            member += (f == 0 ? "\"" : ",\"") + std::string("/usr/share/") + name + "/data/file-" + std::to_string(f) +
                      ".dat\"";
        }
        member += "]}";
        rpm_list += member;
    }
    rpm_list += "}";
    return "{\"host_ip\":\"10.0.0.0\",\"host_id\":\"id\",\"host_type\":\"vm\",\"host_arch\":\"x86_64\","
           "\"host_info\":{\"hostname\":\"h\",\"os\":\"bench\"},\"rpm_list\":" +
           rpm_list + "}";
}

// Bytes sent by all clients so far: the progress the wait for the server's hold watches.
std::atomic<std::size_t> bytes_sent{0};

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, std::min<std::size_t>(size, 1 << 20), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        bytes_sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The bytes of the files that process `pid` holds open under `folder` and that have no name left:
// the temporary files of the bodies.
std::size_t temporary_bytes(pid_t pid, const std::string& folder) {
    std::size_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = stdfs::read_symlink(entry.path(), link_ec).string();
        struct stat info {};
        if (!link_ec && target.starts_with(folder + "/") && target.ends_with(" (deleted)") &&
            ::stat(entry.path().c_str(), &info) == 0) {
            bytes += static_cast<std::size_t>(info.st_size);
        }
    }
    return bytes;
}

// The peak of temporary_bytes(), sampled every 20 ms while the object lives.
class TemporaryPeak {
public:
    TemporaryPeak(pid_t pid, std::string folder)
        : thread_([this, pid, folder = std::move(folder)] {
              while (!done_) {
                  peak_ = std::max(peak_.load(), temporary_bytes(pid, folder));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~TemporaryPeak() { stop(); }
    TemporaryPeak(const TemporaryPeak&) = delete;
    TemporaryPeak& operator=(const TemporaryPeak&) = delete;
    std::size_t stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> peak_{0};
    std::thread thread_;
};

struct CaseResult {
    std::vector<int> status;
    std::size_t temporary_peak = 0;
    std::size_t temporary_after = 0;
    long peak_kib = -1;
    long ready_kib = -1;
    std::size_t stored_ok = 0;
    double seconds = 0;
    std::vector<std::string> faults;
};

// One client: sends all of `body` but its last byte, then, once `go` is set, the rest. The status
// of the reply, 0 when none came.
// A connection to the server on loopback; -1 when it cannot be made.
int connect_to(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of the reply read from `fd` until the server closes it; 0 when none came.
int reply_status(int fd) {
    std::string reply;
    char piece[4096];
    for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
        reply.append(piece, static_cast<std::size_t>(n));
    }
    return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
}

std::string post_head(std::size_t length) {
    return "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

int post_held(unsigned short port, const std::string& body, std::atomic<std::size_t>& partial_sent,
              const std::atomic<bool>& go) {
    const int fd = connect_to(port);
    if (fd < 0) {
        ++partial_sent;
        return 0;
    }
    const std::string head = post_head(body.size());
    bool ok = send_all(fd, head.data(), head.size()) && send_all(fd, body.data(), body.size() - 1);
    ++partial_sent;
    while (!go) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok = ok && send_all(fd, body.data() + body.size() - 1, 1);
    const int status = ok ? reply_status(fd) : 0;
    ::close(fd);
    return status;
}

// Posts `bodies` from one client each, held before their last byte until every client has sent
// all but that byte, or the server holds the rest back: bytes got through, then none for five
// seconds. The status of each reply goes to `status`.
void post_all_held(const qz::test::ServerProcess& server, unsigned short port, const std::vector<std::string>& bodies,
                   std::vector<int>& status) {
    const std::size_t clients = bodies.size();
    std::atomic<std::size_t> partial_sent{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] { status[i] = post_held(port, bodies[i], partial_sent, go); });
    }
    std::size_t seen = 0;
    auto still_since = Clock::now();
    while (partial_sent < clients && (seen == 0 || Clock::now() - still_since < std::chrono::seconds(5))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (bytes_sent != seen) {
            seen = bytes_sent;
            still_since = Clock::now();
        }
    }
    const long held_kib = server.status_kib("VmRSS");
    std::cout << "  " << partial_sent << " of " << clients << " clients sent all but the last byte; resident then "
              << held_kib / 1024 << " MiB" << std::endl;
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The template report of `mib` MiB in `path`.
void write_template(const std::string& path, std::size_t mib) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    const std::string text = make_template(mib << 20);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// A judge run in a scratch folder of its own, with reports of `mib` MiB made from one template.
struct JudgeRun {
    JudgeRun(const Settings& settings, const std::string& qzjudger, const std::string& name, std::size_t mib)
        : dir("/tmp/body_budget_" + std::to_string(::getpid()) + "_" + name),
          reports(prepared(dir, mib), {.packages_per_report = 0, .seed = 1, .arches = {"x86_64"}}),
          work(qz::test::JudgeWorkdir::prepare(dir, {{"baseline-bench-OS-x86_64.json", qz::test::small_baseline(60)}},
                                               qz::test::small_base_list(60), baseline_passwd, 30, 3600)),
          server(qzjudger, {"--action", "judge", "--host_list", work.host_list, "--passwd", run_passwd}, dir,
                 environment(settings, work)),
          port(server.wait_ready(std::chrono::seconds(60))),
          keep(settings.keep) {}
    ~JudgeRun() {
        server.kill();
        if (!keep) {
            stdfs::remove_all(dir);
        }
    }
    JudgeRun(const JudgeRun&) = delete;
    JudgeRun& operator=(const JudgeRun&) = delete;

    static std::vector<std::string> prepared(const std::string& dir, std::size_t mib) {
        stdfs::remove_all(dir);
        stdfs::create_directories(dir);
        write_template(dir + "/template.json", mib);
        return {dir + "/template.json"};
    }
    static std::map<std::string, std::string> environment(const Settings& settings,
                                                          const qz::test::JudgeWorkdir& work) {
        std::map<std::string, std::string> env{{"QZJUDGER_PASSWD", baseline_passwd}, {"PATH", work.search_path()}};
        if (!settings.receiving_mib.empty()) {
            env["QZJUDGER_MAX_RECEIVING_MIB"] = settings.receiving_mib;
        }
        return env;
    }

    std::string dir;
    qz::test::ReportSet reports;
    qz::test::JudgeWorkdir work;
    qz::test::ServerProcess server;
    unsigned short port;
    bool keep;
};

// One judge run taking `clients` reports of `mib` MiB as described above.
CaseResult run_case(const Settings& settings, const std::string& qzjudger, std::size_t clients, std::size_t mib) {
    JudgeRun run(settings, qzjudger, std::to_string(mib), mib);
    const qz::test::ReportSet& reports = run.reports;
    const qz::test::ServerProcess& server = run.server;
    const unsigned short port = run.port;
    const std::string& dir = run.dir;
    CaseResult result;
    if (port == 0) {
        result.faults.push_back("the server did not start: " + run.server.err());
        return result;
    }
    result.ready_kib = server.status_kib("VmHWM");

    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < clients; ++i) {
        bodies.push_back(reports.body(i));
    }
    result.status.assign(clients, 0);
    const auto started = Clock::now();
    TemporaryPeak temporary(server.pid(), dir);
    post_all_held(server, port, bodies, result.status);
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.temporary_peak = temporary.stop();
    result.temporary_after = temporary_bytes(server.pid(), dir);
    result.peak_kib = server.status_kib("VmHWM");
    bodies.clear();
    result.faults = qz::test::check_host_info(dir + "/host_info_cache", reports, clients, run_passwd);
    // One fault per report at most (the list stops at 20).
    result.stored_ok = clients - std::min(result.faults.size(), clients);
    return result;
}

// How a slow connection sends its body.
enum class Slow { trickle, burst, burst_chunked };

const char* slow_name(Slow slow) {
    switch (slow) {
        case Slow::trickle:
            return "512 MiB announced, 20 KiB/s";
        case Slow::burst:
            return "511 MiB at once, then 1 byte / 10 s (Content-Length)";
        default:
            return "511 MiB at once, then 1 byte / 10 s (chunked)";
    }
}

// One slow connection: sends as `slow` says until `done`; `under_way` is counted up once its
// first part (a second's bytes, or the 511 MiB) is sent.
void send_slowly(unsigned short port, Slow slow, std::atomic<int>& under_way, const std::atomic<bool>& done) {
    static const std::string blanks(std::size_t{511} << 20, ' ');
    const int fd = connect_to(port);
    if (fd < 0) {
        ++under_way;
        return;
    }
    const std::size_t announced = std::size_t{512} << 20;
    std::string head =
        slow == Slow::burst_chunked
            ? "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1ff00000\r\n"
            : post_head(announced);
    bool ok = send_all(fd, head.data(), head.size());
    std::chrono::milliseconds pause{1000};
    const char* piece = blanks.data();
    std::size_t piece_size = 20 * 1024;
    if (slow != Slow::trickle) {
        ok = ok && send_all(fd, blanks.data(), blanks.size());
        pause = std::chrono::milliseconds(10000);
        piece_size = 1;
        if (slow == Slow::burst_chunked) {
            piece = "\r\n1\r\n ";
            piece_size = 6;
        }
    } else {
        ok = ok && send_all(fd, piece, piece_size);
    }
    ++under_way;
    auto next = Clock::now() + pause;
    while (ok && !done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (Clock::now() >= next) {
            ok = send_all(fd, piece, piece_size);
            if (slow == Slow::burst_chunked) {
                piece = "\r\n1\r\n ";
            }
            next += pause;
        }
    }
    ::close(fd);
}

struct SlowResult {
    std::vector<int> status;
    std::vector<double> seconds;  // from the report's first byte sent to its reply
    std::size_t stored_ok = 0;
    std::vector<std::string> faults;
};

// A judge run with two slow connections under way, then 5 collectors posting reports of 4 MB at
// once, each waiting at most 60 s for its reply.
SlowResult run_slow_case(const Settings& settings, const std::string& qzjudger, Slow slow) {
    constexpr std::size_t collectors = 5;
    JudgeRun run(settings, qzjudger, "slow", 4);
    SlowResult result;
    if (run.port == 0) {
        result.faults.push_back("the server did not start: " + run.server.err());
        return result;
    }
    std::atomic<int> under_way{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> slow_ones;
    for (int i = 0; i < 2; ++i) {
        slow_ones.emplace_back([&] { send_slowly(run.port, slow, under_way, done); });
    }
    while (under_way < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The server has taken what the slow ones sent (it reads at once, or holds them back).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    result.status.assign(collectors, 0);
    result.seconds.assign(collectors, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < collectors; ++i) {
        threads.emplace_back([&, i] {
            const std::string body = run.reports.body(i);
            const std::string head = post_head(body.size());
            const auto started = Clock::now();
            const int fd = connect_to(run.port);
            if (fd < 0) {
                return;
            }
            timeval limit{.tv_sec = 60, .tv_usec = 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (send_all(fd, head.data(), head.size()) && send_all(fd, body.data(), body.size())) {
                result.status[i] = reply_status(fd);
            }
            result.seconds[i] = std::chrono::duration<double>(Clock::now() - started).count();
            ::close(fd);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    done = true;
    for (std::thread& thread : slow_ones) {
        thread.join();
    }
    result.faults = qz::test::check_host_info(run.dir + "/host_info_cache", run.reports, collectors, run_passwd);
    result.stored_ok = collectors - std::min(result.faults.size(), collectors);
    return result;
}

void print_slow(Slow slow, const SlowResult& result) {
    std::size_t ok = 0;
    double slowest = 0;
    for (std::size_t i = 0; i < result.status.size(); ++i) {
        ok += result.status[i] == 200 ? 1 : 0;
        slowest = std::max(slowest, result.seconds[i]);
    }
    std::cout << "two slow connections, " << slow_name(slow) << ": 5 collectors of 4 MB, replies 200: " << ok << " of "
              << result.status.size() << ", slowest reply " << slowest << " s, judged and stored: " << result.stored_ok
              << std::endl;
}

void print(const std::string& title, const CaseResult& result, std::size_t mib) {
    std::size_t ok = 0;
    for (const int status : result.status) {
        ok += status == 200 ? 1 : 0;
    }
    std::cout << title << ": replies 200: " << ok << " of " << result.status.size()
              << ", records stored and verified: " << result.stored_ok << ", time " << result.seconds
              << " s, resident when ready " << result.ready_kib / 1024 << " MiB, peak " << result.peak_kib / 1024
              << " MiB (" << static_cast<double>(result.peak_kib) / 1024.0 / static_cast<double>(mib)
              << " times one report), temporary files at their peak " << (result.temporary_peak >> 20) << " MiB, after "
              << result.temporary_after << " bytes" << std::endl;
    for (const std::string& fault : result.faults) {
        std::cout << "  fault: " << fault << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--clients") {
            settings.clients = std::stoul(value());
        } else if (arg == "--mib") {
            settings.mib = std::stoul(value());
        } else if (arg == "--single-mib") {
            settings.single_mib = std::stoul(value());
        } else if (arg == "--receiving-mib") {
            settings.receiving_mib = value();
        } else if (arg == "--qzjudger") {
            settings.qzjudgers.push_back(stdfs::absolute(value()).string());
        } else if (arg == "--no-slow") {
            settings.slow = false;
        } else if (arg == "--keep") {
            settings.keep = true;
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (settings.qzjudgers.empty()) {
        settings.qzjudgers.push_back((stdfs::absolute(argv[0]).parent_path().parent_path() / "qzjudger").string());
    }
    bool passed = true;
    for (const std::string& qzjudger : settings.qzjudgers) {
        std::cout << "server " << qzjudger << ", QZJUDGER_MAX_RECEIVING_MIB "
                  << (settings.receiving_mib.empty() ? "unset" : settings.receiving_mib) << std::endl;
        if (settings.clients > 0) {
            const CaseResult many = run_case(settings, qzjudger, settings.clients, settings.mib);
            print(std::to_string(settings.clients) + " x " + std::to_string(settings.mib) + " MiB", many, settings.mib);
            passed = passed && many.faults.empty();
        }
        if (settings.single_mib > 0) {
            const CaseResult one = run_case(settings, qzjudger, 1, settings.single_mib);
            print("1 x " + std::to_string(settings.single_mib) + " MiB", one, settings.single_mib);
            passed = passed && one.faults.empty();
        }
        for (const Slow slow : {Slow::trickle, Slow::burst, Slow::burst_chunked}) {
            if (settings.slow) {
                print_slow(slow, run_slow_case(settings, qzjudger, slow));
            }
        }
    }
    std::cout << "correctness: " << (passed ? "passed" : "FAILED") << std::endl;
    return passed ? 0 : 1;
}
