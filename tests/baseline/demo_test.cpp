// The bundled demo, run the way the README runs it.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace qz {
namespace {

TEST(Demo, BaselineThenJudgeThenExports) {
    test::TempDir dir;
    test::RunOptions options;
    options.env["QZ_DEMO_DIR"] = dir / "demo";
    options.env["QZJUDGER_PASSWD"] = std::nullopt;  // the demo brings its own
    // The demo's baseline, judge run and exports, each of whose steps waits for an event.
    options.timeout_seconds = 2 * test::event_limit_seconds;
    const test::RunResult r = test::run({std::string(QZ_SOURCE_DIR) + "/scripts/demo.sh", QZ_BINARY}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("demo: baselined_qzjudger.zip written: " + (dir / "demo/baselined_qzjudger.zip")),
              std::string::npos)
        << r.out;
    // The judge run: four demo hosts installed and judged, one without a host folder failing,
    // and one host of each class among them.
    EXPECT_NE(r.out.find("| Install collector   |                 4 |                1 |"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("| Judge               |                 4 |                0 |"), std::string::npos);
    EXPECT_NE(r.out.find("| container        |                      1 |                   0 |                    1 |"),
              std::string::npos);
    EXPECT_NE(r.out.find("| virtual machine  |                      1 |                   0 |                    0 |"),
              std::string::npos);
    EXPECT_NE(r.out.find("| physical machine |                      0 |                   1 |                    0 |"),
              std::string::npos);
    EXPECT_EQ(r.out.find("demo-run-passwd"), std::string::npos) << "the run's passphrase is never shown";
    const auto exports = test::list_dir(dir / "demo/exports");
    ASSERT_EQ(exports.size(), 2u);
    for (const std::string pair : {"OS-aarch64", "OS-x86_64", "update-aarch64", "update-x86_64"}) {
        const std::string file = dir / ("demo/repo_base_info/baseline-quzen-" + pair + ".json");
        const std::string text = test::openssl_decrypt(file, "quzen-demo-passwd");
        EXPECT_NE(text.find("\"quzen-shell\":{\"arch\":"), std::string::npos) << pair << text;
        EXPECT_EQ(text.rfind(",\"gpg_id\":\""), text.size() - 29) << pair << text;
    }
    EXPECT_EQ(test::run({"unzip", "-t", dir / "demo/baselined_qzjudger.zip"}).status, 0);
}

}  // namespace
}  // namespace qz
