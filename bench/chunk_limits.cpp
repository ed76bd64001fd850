// Chunked requests whose trailer or chunk line has no end in sight, sent to a real judge run: four
// trailers of 64 MiB one after the other, a chunk extension of 700 MiB, and a trailer of
// 1,500 MiB under an address-space limit of 3 GiB (RLIMIT_AS, through prlimit). Each case has a
// judge run of its own. Prints, per request, the reply's status, the time from the connect to
// the reply's first byte and what the client had sent by then; per case, the growth of the
// server's peak resident memory (VmHWM) and whether the run still answered a GET / afterwards.
//
// Usage: chunk_limits [--qzjudger PATH]...
//   PATH of the built binary (default: qzjudger beside bench/); given more than once, each binary
//   runs every case in turn (a build of an older tree next to this one, in the same run).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/intake_load.hpp"

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
const std::string baseline_passwd = "bench-baseline-passwd";

struct Request {
    std::string head;  // sent first, then `length` bytes of 'a', then `tail`
    std::size_t length;
    std::string tail;
};

struct Case {
    std::string name;
    std::vector<std::string> wrapper;  // the program and arguments that start the binary, if any
    std::vector<Request> requests;
};

const std::string chunked_head =
    "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

Request trailer(std::size_t length) { return {chunked_head + "5\r\nhello\r\n0\r\nX-Fill: ", length, "\r\n\r\n"}; }

void run_case(const std::string& qzjudger, const Case& c) {
    const std::string dir = "/tmp/chunk_limits_" + std::to_string(::getpid());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    const auto work =
        qz::test::JudgeWorkdir::prepare(dir, {{"baseline-bench-OS-x86_64.json", qz::test::small_baseline(20)}},
                                        qz::test::small_base_list(20), baseline_passwd, 30, 3600);
    std::vector<std::string> argv = c.wrapper;
    const std::vector<std::string> judge = {qzjudger,       "--action", "judge",       "--host_list",
                                            work.host_list, "--passwd", "bench-passwd"};
    argv.insert(argv.end(), judge.begin(), judge.end());
    qz::test::ServerProcess server(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), dir,
                                   {{"QZJUDGER_PASSWD", baseline_passwd}, {"PATH", work.search_path()}});
    const unsigned short port = server.wait_ready(std::chrono::seconds(60));
    std::cout << "  " << c.name << ":\n";
    if (port == 0) {
        std::cout << "    the server did not start: " << server.err() << "\n";
        return;
    }
    const long peak_before = server.status_kib("VmHWM");
    long peak_after = peak_before;
    for (const Request& request : c.requests) {
        qz::test::Answer answer;
        try {
            answer = qz::test::send_until_answered(port, request.head, request.length, request.tail);
        } catch (const std::exception& e) {
            std::printf("    %zu MiB: %s\n", request.length / mib, e.what());
            continue;
        }
        peak_after = std::max(peak_after, server.status_kib("VmHWM"));
        std::printf("    %zu MiB: status %d after %.3f s, %.1f MiB sent by then%s\n", request.length / mib,
                    qz::test::status_of(answer.reply), answer.seconds_to_reply, static_cast<double>(answer.sent) / mib,
                    answer.sent_all ? " (all of it)" : "");
    }
    // The run goes on when it still answers.
    int alive = 0;
    try {
        alive = qz::test::status_of(
            qz::test::send_until_answered(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0, "").reply);
    } catch (const std::exception&) {
    }
    std::printf("    peak resident grew by %.1f MiB; GET / then: %s\n",
                static_cast<double>(peak_after - peak_before) / 1024,
                alive == 0 ? "no reply" : ("status " + std::to_string(alive)).c_str());
    if (alive == 0) {
        std::printf("    the run ended with status %d, its standard error: %s", server.wait(std::chrono::seconds(30)),
                    server.err().c_str());
    }
    server.kill();
    stdfs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> qzjudgers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--qzjudger" && i + 1 < argc) {
            qzjudgers.push_back(stdfs::absolute(argv[++i]).string());
        } else {
            std::cerr << "usage: chunk_limits [--qzjudger PATH]...\n";
            return 2;
        }
    }
    if (qzjudgers.empty()) {
        qzjudgers.push_back((stdfs::absolute(argv[0]).parent_path().parent_path() / "qzjudger").string());
    }
    const std::vector<Case> cases = {
        {"4 trailers of 64 MiB", {}, {trailer(64 * mib), trailer(64 * mib), trailer(64 * mib), trailer(64 * mib)}},
        {"a chunk extension of 700 MiB", {}, {{chunked_head + "1;x=", 700 * mib, "\r\na\r\n0\r\n\r\n"}}},
        {"a trailer of 1,500 MiB under RLIMIT_AS 3 GiB",
         {"prlimit", "--as=" + std::to_string(std::size_t{3} << 30)},
         {trailer(1500 * mib)}},
    };
    for (const std::string& qzjudger : qzjudgers) {
        std::cout << "server " << qzjudger << "\n";
        for (const Case& c : cases) {
            run_case(qzjudger, c);
        }
    }
    return 0;
}
