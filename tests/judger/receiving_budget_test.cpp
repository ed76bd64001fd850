// Reports whose bodies together go past the receiving budget of a real judge run: the ones that
// do not fit are received into temporary files at once, answered 200 and stored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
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

// The descriptors of process `pid` open on files under `folder` that no longer have a name.
std::vector<std::string> unlinked_files(pid_t pid, const std::string& folder) {
    std::vector<std::string> found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with(folder + "/") && target.ends_with(" (deleted)")) {
            found.push_back(target);
        }
    }
    return found;
}

// With QZJUDGER_MAX_RECEIVING_MIB=1, two connections stop sending halfway: one of announced length
// that holds the whole memory of the bodies, one chunked that a megabyte sent to a file. The reports posted after them
// (whole, chunked, waiting for "100 Continue") are read at once into temporary files, answered 200 with an empty body
// and stored, while the two still hold; then the two complete and are served too, and no temporary file is left open
// after the replies.
TEST(ReceivingBudget, BodiesPastTheBudgetGoToTemporaryFilesWhileSlowOnesHoldTheMemory) {
    const std::string run_passwd = "budget-passwd";
    TempDir dir;
    const json::array base_list = small_base_list(20);
    const json::object baseline = small_baseline(20);
    const ReportSet reports(baseline, {.packages_per_report = 15, .seed = 3});
    const auto work = JudgeWorkdir::prepare(dir.path(), {{"baseline-test-OS-x86_64.json", baseline}}, base_list,
                                            "test-passwd", 30, 120);
    ServerProcess server(
        QZ_BINARY, {"--action", "judge", "--host_list", work.host_list, "--passwd", run_passwd}, dir.path(),
        {{"QZJUDGER_PASSWD", "test-passwd"}, {"PATH", work.search_path()}, {"QZJUDGER_MAX_RECEIVING_MIB", "1"}});
    const unsigned short port = server.wait_ready(std::chrono::seconds(60));
    ASSERT_NE(port, 0) << server.out() << server.err();

    // The first report, padded with blanks to the whole budget, and a chunked one that sends a
    // megabyte of blanks before its report.
    const std::string first = reports.body(0) + std::string((std::size_t{1} << 20) - reports.body(0).size(), ' ');
    const Fd holder = connect_to(port);
    send_text(holder, post_head(first.size()) + first.substr(0, first.size() / 2));
    const Fd chunked_holder = connect_to(port);
    const std::string blanks(std::size_t{1} << 20, ' ');
    send_text(chunked_holder,
              "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
              "Connection: close\r\n\r\n" +
                  hex(blanks.size()) + "\r\n" + blanks + "\r\n");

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
    // Well within the 30 s that the holders may pause before the server drops them: the replies
    // must not wait for the holders to go.
    const std::string go_on = received_within(asking, std::chrono::seconds(20), true);
    EXPECT_TRUE(go_on.starts_with("HTTP/1.1 100 Continue")) << go_on;
    send_text(asking, reports.body(3));
    for (const Fd* client : {&whole, &chunked, &asking}) {
        const std::string reply = received_within(*client, std::chrono::seconds(20));
        EXPECT_TRUE(reply.find("HTTP/1.1 200 OK\r\n") != std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << "an empty body: " << reply;
    }
    EXPECT_EQ(unlinked_files(server.pid(), dir.path()).size(), 1u) << "only the chunked holder's file is open";

    send_text(holder, first.substr(first.size() / 2));
    send_text(chunked_holder, hex(reports.body(4).size()) + "\r\n" + reports.body(4) + "\r\n0\r\n\r\n");
    for (const Fd* client : {&holder, &chunked_holder}) {
        const std::string reply = received_within(*client, std::chrono::seconds(30));
        EXPECT_TRUE(reply.find("HTTP/1.1 200 OK\r\n") != std::string::npos) << reply;
    }
    EXPECT_EQ(unlinked_files(server.pid(), dir.path()), std::vector<std::string>{}) << "closed with the replies";
    const auto faults = check_host_info(dir / "host_info_cache", reports, 5, run_passwd);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    server.kill();
}

}  // namespace
}  // namespace qz::test
