// Baseline files written by the builder and read back as the judge reads them.
#include <gtest/gtest.h>

#include <cstdio>

#include "baseline/baseline.hpp"
#include "common/logger.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::TempDir;

const char* const sample =
    R"j({"quzen-tools":{"arch":"x86_64","version":"1.2.3","provides":["a = 1","b"],"files":["/x","/y\"z","/\u0001","/é"]},)j"
    R"j("quzen-base":{"arch":"noarch","version":"0.9","provides":[],"files":[]},"gpg_id":"81DE7A136C59D7CD"})j";

TEST(ReadData, ReturnsWhatSaveDataWroteInTheSameOrder) {
    TempDir dir;
    BaseLine baseline("baseline-passwd");
    const std::string path = dir / "baseline-main-OS-x86_64.json";
    for (const std::string& text : {std::string(sample), std::string(R"({"gpg_id":""})")}) {
        baseline.save_data(path, parse_json(text).as_object());
        // The stored plaintext is the compact text itself, as the openssl CLI sees it.
        EXPECT_EQ(test::openssl_decrypt(path, "baseline-passwd"), text);
        const json::value back = baseline.read_data(path);
        ASSERT_TRUE(back.is_object());
        EXPECT_EQ(to_json_text(back), to_json_text(parse_json(text)));
    }
}

TEST(ReadData, SaveDataLeavesAFolderAtThePathAlone) {
    TempDir dir;
    BaseLine baseline("pw");
    test::make_dirs(dir / "baseline-x.json");
    baseline.save_data(dir / "baseline-x.json", parse_json(sample).as_object());
    EXPECT_TRUE(test::list_dir(dir / "baseline-x.json").empty());
}

/// Runs read_data in a child process (it ends the process) and returns what it printed.
std::string stop_output(const std::string& path, const std::string& passwd = "pw") {
    // The logger exists before the child is forked, so the child's lines land in our log file.
    Logger::get_logger();
    TempDir out;
    const std::string out_path = out / "stdout";
    EXPECT_EXIT(
        {
            if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) {
                std::_Exit(3);
            }
            BaseLine baseline(passwd);
            baseline.read_data(path);
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
    return test::exists(out_path) ? test::read_file(out_path) : std::string();
}

/// Whether the program log holds an Error line with exactly this message. Test processes that
/// start in the same second share a log file, so the line is looked for, not taken as the last.
bool logged_error(const std::string& message) {
    Logger::get_logger().flush();
    for (const auto& line : test::split_lines(test::read_file(Logger::get_logger().path()))) {
        if (line.ends_with("|ERROR]" + message)) {
            return true;
        }
    }
    return false;
}

TEST(ReadDataDeathTest, StopsOnAPathThatIsNoFile) {
    TempDir dir;
    test::make_dirs(dir / "baseline-a-OS-x86_64.json");
    for (const std::string& path : {dir / "baseline-a-OS-x86_64.json", dir / "missing.json"}) {
        EXPECT_EQ(stop_output(path), "error: " + path + " is not exists.\n");
        EXPECT_TRUE(logged_error(path + " is not exists."));
    }
}

TEST(ReadDataDeathTest, StopsOnAFileThatFailsItsCheck) {
    TempDir dir;
    BaseLine baseline("pw");
    const std::string good = dir / "good.json";
    baseline.save_data(good, parse_json(sample).as_object());
    const std::string data = test::read_file(good);

    std::string damaged = data;
    damaged[damaged.size() - 5] ^= 0x01;
    const std::vector<std::string> contents = {"", std::string(63, 'a'), damaged};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::string path = dir / ("bad-" + std::to_string(i) + ".json");
        test::write_file(path, contents[i]);
        EXPECT_EQ(stop_output(path), "Decrypt file: " + path + " failed\n") << i;
        EXPECT_TRUE(logged_error("Decrypt file: " + path + " failed"));
    }
    // A wrong passphrase fails in the cipher.
    EXPECT_EQ(stop_output(good, "other"), "ERROR: decrypt failed.\n");
}

}  // namespace
}  // namespace qz
