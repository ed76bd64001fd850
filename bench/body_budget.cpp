// Large reports in flight at once: C clients each send a report of S MiB to a real judge run, all
// but its last byte, and complete it once every client has sent what the server lets it send;
// then one client sends a single report of L MiB. Prints, per case, the replies, the records
// stored and the server's peak resident memory (VmHWM).
//
// Usage: body_budget [--clients C] [--mib S] [--single-mib L] [--receiving-mib M] [--qzjudger PATH]
//                    [--keep]
//   C clients (32) with reports of S MiB (64), one report of L MiB (256; 0 skips it).
//   QZJUDGER_MAX_RECEIVING_MIB=M for the server when given (otherwise its default). PATH of the
//   built binary (default: qzjudger beside bench/); given more than once, each binary runs every
//   case in turn (a build of an older tree next to this one, in the same run).
//   --keep leaves the scratch folders under /tmp in place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

struct CaseResult {
    std::vector<int> status;
    long peak_kib = -1;
    long ready_kib = -1;
    std::size_t stored_ok = 0;
    double seconds = 0;
    std::vector<std::string> faults;
};

// One client: sends all of `body` but its last byte, then, once `go` is set, the rest. The status
// of the reply, 0 when none came.
int post_held(unsigned short port, const std::string& body, std::atomic<std::size_t>& partial_sent,
              const std::atomic<bool>& go) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        ++partial_sent;
        return 0;
    }
    const std::string head =
        "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    bool ok = send_all(fd, head.data(), head.size()) && send_all(fd, body.data(), body.size() - 1);
    ++partial_sent;
    while (!go) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok = ok && send_all(fd, body.data() + body.size() - 1, 1);
    std::string reply;
    char piece[4096];
    for (ssize_t n; ok && (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
        reply.append(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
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

// One judge run taking `clients` reports of `mib` MiB as described above.
CaseResult run_case(const Settings& settings, const std::string& qzjudger, std::size_t clients, std::size_t mib) {
    const std::string dir = "/tmp/body_budget_" + std::to_string(::getpid()) + "_" + std::to_string(mib);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    const std::string template_file = dir + "/template.json";
    write_template(template_file, mib);
    const qz::test::ReportSet reports({template_file}, {.packages_per_report = 0, .seed = 1, .arches = {"x86_64"}});
    const auto work =
        qz::test::JudgeWorkdir::prepare(dir, {{"baseline-bench-OS-x86_64.json", qz::test::small_baseline(60)}},
                                        qz::test::small_base_list(60), baseline_passwd, 30, 3600);
    std::map<std::string, std::string> env{{"QZJUDGER_PASSWD", baseline_passwd}, {"PATH", work.search_path()}};
    if (!settings.receiving_mib.empty()) {
        env["QZJUDGER_MAX_RECEIVING_MIB"] = settings.receiving_mib;
    }
    qz::test::ServerProcess server(
        qzjudger, {"--action", "judge", "--host_list", work.host_list, "--passwd", run_passwd}, dir, env);
    const unsigned short port = server.wait_ready(std::chrono::seconds(60));
    CaseResult result;
    if (port == 0) {
        result.faults.push_back("the server did not start: " + server.err());
        return result;
    }
    result.ready_kib = server.status_kib("VmHWM");

    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < clients; ++i) {
        bodies.push_back(reports.body(i));
    }
    result.status.assign(clients, 0);
    const auto started = Clock::now();
    post_all_held(server, port, bodies, result.status);
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.peak_kib = server.status_kib("VmHWM");
    bodies.clear();
    result.faults = qz::test::check_host_info(dir + "/host_info_cache", reports, clients, run_passwd);
    // One fault per report at most (the list stops at 20).
    result.stored_ok = clients - std::min(result.faults.size(), clients);
    server.kill();
    if (!settings.keep) {
        stdfs::remove_all(dir);
    }
    return result;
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
              << " times one report)" << std::endl;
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
    }
    std::cout << "correctness: " << (passed ? "passed" : "FAILED") << std::endl;
    return passed ? 0 : 1;
}
