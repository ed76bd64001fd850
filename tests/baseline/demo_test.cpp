// The bundled demo, run the way the README runs it.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace qz {
namespace {

TEST(Demo, BuildsItsRepositoryAndEndsWithTheArchive) {
    test::TempDir dir;
    test::RunOptions options;
    options.env["QZ_DEMO_DIR"] = dir / "demo";
    options.env["QZJUDGER_PASSWD"] = std::nullopt;  // the demo brings its own
    options.timeout_seconds = 300;
    const test::RunResult r = test::run({std::string(QZ_SOURCE_DIR) + "/scripts/demo.sh", QZ_BINARY}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = test::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("demo: baselined_qzjudger.zip written: " + (dir / "demo/baselined_qzjudger.zip"), 0),
              0u)
        << r.out;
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
