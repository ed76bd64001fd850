// Chunked reports whose trailer or chunk line has no end in sight, sent to a real judge run: each
// is refused once it passes its limit, the judge holds none of it in memory, and the run goes on
// to store the next report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/intake_load.hpp"
#include "support/test_support.hpp"

namespace qz::test {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

std::string hex(std::size_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

std::string chunked_head() {
    return "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

// A judge run held in its install pass, waiting for reports; `wrapper` (a program and its
// arguments) starts the binary when given.
class ChunkedReports {
public:
    explicit ChunkedReports(const std::vector<std::string>& wrapper = {})
        : reports_(small_baseline(20), {.packages_per_report = 15, .seed = 5}) {
        const auto work = JudgeWorkdir::prepare(dir_.path(), {{"baseline-test-OS-x86_64.json", small_baseline(20)}},
                                                small_base_list(20), "test-passwd", 30, 300);
        std::vector<std::string> argv = wrapper;
        const std::vector<std::string> judge = {QZ_BINARY,      "--action", "judge",   "--host_list",
                                                work.host_list, "--passwd", run_passwd};
        argv.insert(argv.end(), judge.begin(), judge.end());
        server_.emplace(
            argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), dir_.path(),
            std::map<std::string, std::string>{{"QZJUDGER_PASSWD", "test-passwd"}, {"PATH", work.search_path()}});
        port_ = server_->wait_ready(std::chrono::seconds(60));
    }

    unsigned short port() const { return port_; }
    ServerProcess& server() { return *server_; }

    // Posts report `index` chunked, with an extension and a small trailer: the limits leave such
    // a report alone. The reply, or "" when none came.
    std::string post(std::size_t index) const {
        const std::string body = reports_.body(index);
        const std::size_t half = body.size() / 2;
        const std::string chunks = hex(half) + ";part=first\r\n" + body.substr(0, half) + "\r\n" +
                                   hex(body.size() - half) + "\r\n" + body.substr(half) +
                                   "\r\n0\r\nX-Sent: yes\r\n\r\n";
        return send_until_answered(port_, chunked_head() + chunks, 0, "").reply;
    }

    std::vector<std::string> stored_faults(std::size_t count) const {
        return check_host_info(dir_ / "host_info_cache", reports_, count, run_passwd);
    }

    // The head and first chunk of report `index`, up to the last chunk's line.
    std::string report_start(std::size_t index) const {
        const std::string body = reports_.body(index);
        return chunked_head() + hex(body.size()) + "\r\n" + body + "\r\n0\r\n";
    }

private:
    static constexpr const char* run_passwd = "chunk-passwd";
    TempDir dir_;
    ReportSet reports_;
    std::optional<ServerProcess> server_;
    unsigned short port_ = 0;
};

// Four reports with a 64 MiB trailer each are answered 431 and a 700 MiB chunk extension 400, all
// before the client has sent them whole, and the judge's peak resident memory grows by no more
// than 16 MiB over them; the reports sent before and after them are stored.
TEST(ChunkLimits, EndlessTrailersAndChunkLinesAreRefusedWithoutBeingHeld) {
    ChunkedReports run;
    ASSERT_NE(run.port(), 0) << run.server().out() << run.server().err();
    ASSERT_EQ(status_of(run.post(0)), 200);
    const long peak_before = run.server().status_kib("VmHWM");
    for (std::size_t i = 2; i <= 5; ++i) {
        SCOPED_TRACE("trailer " + std::to_string(i));
        const Answer answer = send_until_answered(run.port(), run.report_start(i) + "X-Fill: ", 64 * mib, "\r\n\r\n");
        EXPECT_EQ(status_of(answer.reply), 431) << answer.reply.substr(0, 300) << run.server().err();
        EXPECT_FALSE(answer.sent_all) << "refused only once sent whole";
    }
    const Answer extension = send_until_answered(run.port(), chunked_head() + "1;x=", 700 * mib, "\r\na\r\n0\r\n\r\n");
    EXPECT_EQ(status_of(extension.reply), 400) << extension.reply.substr(0, 300);
    EXPECT_FALSE(extension.sent_all) << "refused only once sent whole";
    const long peak_after = run.server().status_kib("VmHWM");
    EXPECT_LE(peak_after - peak_before, 16 * 1024) << "KiB of peak resident memory";
    EXPECT_EQ(status_of(run.post(1)), 200);
    const auto faults = run.stored_faults(2);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    run.server().kill();
}

// A 1,500 MiB trailer, under an address-space limit of 3 GiB that a judge holding it would run
// into, is answered 431, and the run goes on to store the next report. (AddressSanitizer maps
// far more than any such limit, so under it the run has none.)
TEST(ChunkLimits, ATrailerLargerThanTheAddressSpaceIsRefusedAndTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<std::string> wrapper;
#else
    const std::vector<std::string> wrapper = {"prlimit", "--as=" + std::to_string(std::size_t{3} << 30)};
#endif
    ChunkedReports run(wrapper);
    ASSERT_NE(run.port(), 0) << run.server().out() << run.server().err();
    const Answer answer = send_until_answered(run.port(), run.report_start(2) + "X-Fill: ", 1500 * mib, "\r\n\r\n");
    EXPECT_EQ(status_of(answer.reply), 431) << answer.reply.substr(0, 300);
    EXPECT_EQ(status_of(run.post(0)), 200) << run.server().err();
    const auto faults = run.stored_faults(1);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    run.server().kill();
}

}  // namespace
}  // namespace qz::test
