// Many reports at once into a real judge run whose install pass is still running: every report
// is answered at once, and every host keeps exactly its own information.
#include "support/intake_load.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "support/test_support.hpp"

namespace qz::test {
namespace {

TEST(IntakeLoad, ConcurrentReportsAreAnsweredAtOnceAndStoredUnmixed) {
    constexpr std::size_t reports_count = 300;
    const std::string run_passwd = "load-passwd";
    TempDir dir;
    // File names that need escapes in JSON, so the stored records go through them.
    const json::object baseline = small_baseline(60, SmallBaselineKind::with_escapes);
    const json::array base_list = small_base_list(60);
    const ReportSet reports(baseline, {.packages_per_report = 40, .seed = 7, .arches = {"x86_64", "aarch64"}});
    const auto work = JudgeWorkdir::prepare(dir.path(), {{"baseline-test-OS-x86_64.json", baseline}}, base_list,
                                            "test-passwd", 30, 3 * test::event_limit_seconds);

    ServerProcess server(QZ_BINARY, {"--action", "judge", "--host_list", work.host_list, "--passwd", run_passwd},
                         dir.path(), {{"QZJUDGER_PASSWD", "test-passwd"}, {"PATH", work.search_path()}});
    const std::chrono::seconds limit(test::event_limit_seconds);
    const unsigned short port = server.wait_ready(limit);
    ASSERT_NE(port, 0) << server.out() << server.err();

    const LoadResult load = post_reports(
        port, reports_count, 20, [&reports](std::size_t index) { return reports.body(index); }, limit);
    EXPECT_TRUE(load.errors.empty()) << load.errors.front();
    for (std::size_t i = 0; i < reports_count; ++i) {
        ASSERT_EQ(load.status[i], 200) << "report " << i;
        ASSERT_EQ(load.reply_body[i], 0u) << "report " << i;
    }
    // All answered while the install pass still holds the run: nothing has been collected.
    EXPECT_TRUE(list_dir(dir / "report_cache").empty());

    const auto faults = check_host_info(dir / "host_info_cache", reports, reports_count, run_passwd);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    for (const std::size_t index : {std::size_t{0}, std::size_t{151}, reports_count - 1}) {
        EXPECT_EQ(openssl_decrypt(dir / ("host_info_cache/" + ReportSet::host_ip(index)), run_passwd),
                  reports.record(index));
    }

    // Collection then takes one result (one host was installed) and the run ends by itself.
    work.release();
    ASSERT_EQ(server.wait(limit), 0) << server.out() << server.err();
    EXPECT_NE(server.out().find("succeed: 1, failed:0"), std::string::npos) << server.out();
    std::size_t tables = 0;
    for (const auto& name : list_dir(dir / "report_cache")) {
        if (name.ends_with("_rpm_list.csv")) {
            ++tables;
            EXPECT_TRUE(name.starts_with("10.0.")) << name;
        }
    }
    EXPECT_EQ(tables, 1u);
}

}  // namespace
}  // namespace qz::test
