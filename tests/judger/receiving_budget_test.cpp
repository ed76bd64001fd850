// Reports whose bodies together go past the receiving budget of a real judge run: the ones that
// do not fit wait unread, unanswered and unrefused, then every one is answered 200 and stored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "support/intake_load.hpp"
#include "support/test_support.hpp"

namespace qz::test {
namespace {

Fd connect_to(unsigned short port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
    }
    return fd;
}

void send_text(const Fd& fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "the server closed the connection";
        sent += static_cast<std::size_t>(n);
    }
}

// What arrives on `fd` within `limit`: until the server closes it, or with `first_only` the first
// piece that comes.
std::string received_within(const Fd& fd, std::chrono::milliseconds limit, bool first_only = false) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            return text;
        }
        char piece[4096];
        const ssize_t n = ::recv(fd.get(), piece, sizeof piece, 0);
        if (n <= 0) {
            return text;
        }
        text.append(piece, static_cast<std::size_t>(n));
        if (first_only) {
            return text;
        }
    }
}

std::string hex(std::size_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

std::string post_head(std::size_t length, const std::string& extra = "") {
    return "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

// With QZJUDGER_MAX_RECEIVING_MIB=0 the bodies are received one at a time: while one report's
// body is half sent, the others (whole, chunked, or waiting for "100 Continue") get nothing; once
// it is complete, all are answered 200 with an empty body and every host's record is stored.
TEST(ReceivingBudget, BodiesBeyondTheBudgetWaitTheirTurnAndAreAllStored) {
    const std::string run_passwd = "budget-passwd";
    TempDir dir;
    const json::array base_list = small_base_list(20);
    const json::object baseline = small_baseline(20);
    const ReportSet reports(baseline, {.packages_per_report = 15, .seed = 3});
    const auto work = JudgeWorkdir::prepare(dir.path(), {{"baseline-test-OS-x86_64.json", baseline}}, base_list,
                                            "test-passwd", 30, 120);
    ServerProcess server(
        QZ_BINARY, {"--action", "judge", "--host_list", work.host_list, "--passwd", run_passwd}, dir.path(),
        {{"QZJUDGER_PASSWD", "test-passwd"}, {"PATH", work.search_path()}, {"QZJUDGER_MAX_RECEIVING_MIB", "0"}});
    const unsigned short port = server.wait_ready(std::chrono::seconds(60));
    ASSERT_NE(port, 0) << server.out() << server.err();

    const std::string first = reports.body(0);
    const Fd holder = connect_to(port);
    send_text(holder, post_head(first.size()) + first.substr(0, first.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Fd whole = connect_to(port);
    send_text(whole, post_head(reports.body(1).size()) + reports.body(1));
    const Fd chunked = connect_to(port);
    const std::string third = reports.body(2);
    send_text(chunked,
              "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
              "Connection: close\r\n\r\n" +
                  hex(third.size()) + "\r\n" + third + "\r\n0\r\n\r\n");
    const Fd asking = connect_to(port);
    send_text(asking, post_head(reports.body(3).size(), "Expect: 100-continue\r\n"));

    // The server is not stuck: a request without a body is answered meanwhile.
    const Fd alive = connect_to(port);
    send_text(alive, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(received_within(alive, std::chrono::seconds(20)).starts_with("HTTP/1.1 200")) << "GET / answered";
    EXPECT_EQ(received_within(whole, std::chrono::milliseconds(500)), "") << "a waiting body is not answered";
    EXPECT_EQ(received_within(chunked, std::chrono::milliseconds(10)), "");
    EXPECT_EQ(received_within(asking, std::chrono::milliseconds(10)), "") << "\"100 Continue\" comes at admission";

    send_text(holder, first.substr(first.size() / 2));
    const std::string go_on = received_within(asking, std::chrono::seconds(30), true);
    EXPECT_TRUE(go_on.starts_with("HTTP/1.1 100 Continue")) << go_on;
    send_text(asking, reports.body(3));
    for (const Fd* client : {&holder, &whole, &chunked, &asking}) {
        const std::string reply = received_within(*client, std::chrono::seconds(30));
        EXPECT_TRUE(reply.find("HTTP/1.1 200 OK\r\n") != std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << "an empty body: " << reply;
    }
    const auto faults = check_host_info(dir / "host_info_cache", reports, 4, run_passwd);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    server.kill();
}

}  // namespace
}  // namespace qz::test
