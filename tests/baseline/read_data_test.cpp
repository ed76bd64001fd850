// Baseline files written by the builder and read back as the judge reads them.
#include <gtest/gtest.h>

#include "baseline/baseline.hpp"
#include "common/judger_file.hpp"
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

TEST(ReadData, KeepsBytesThatAreNoUtf8AsTheBuilderWroteThem) {
    TempDir dir;
    BaseLine baseline("baseline-passwd");
    const std::string path = dir / "baseline-main-OS-x86_64.json";
    // A provides name with 0xff and a Latin-1 file name, in member names and texts alike.
    const std::string text =
        "{\"quzen\xff\":{\"arch\":\"x86_64\",\"version\":\"1\",\"provides\":[\"lib\xff = 1\"],"
        "\"files\":[\"/caf\xe9\"]},\"gpg_id\":\"\"}";
    ASSERT_TRUE(JudgerFile::encrypt_write_file(path, text, "baseline-passwd"));
    const json::value back = baseline.read_data(path);
    EXPECT_EQ(to_json_text(back), text);
    EXPECT_EQ(back.at("quzen\xff").at("provides").at(0).as_string(), "lib\xff = 1");
    // Every other JSON input still has to be UTF-8.
    EXPECT_THROW(parse_json(text), boost::system::system_error);
    EXPECT_THROW(parse_json("\"\xe9\""), boost::system::system_error);
}

TEST(ReadData, SaveDataLeavesAFolderAtThePathAlone) {
    TempDir dir;
    BaseLine baseline("pw");
    test::make_dirs(dir / "baseline-x.json");
    baseline.save_data(dir / "baseline-x.json", parse_json(sample).as_object());
    EXPECT_TRUE(test::list_dir(dir / "baseline-x.json").empty());
}

/// The stop of a baseline file that cannot be read back: `printed` on standard output, the
/// message without its prefix in the log at Error, exit status 0.
Stop read_back_stop(const std::string& printed, const std::string& message) {
    return Stop{.text = printed + "\n", .log_severity = Severity::Error, .log_message = message};
}

TEST(ReadData, StopsOnAPathThatIsNoFile) {
    TempDir dir;
    test::make_dirs(dir / "baseline-a-OS-x86_64.json");
    BaseLine baseline("pw");
    for (const std::string& path : {dir / "baseline-a-OS-x86_64.json", dir / "missing.json"}) {
        EXPECT_EQ(test::stop_of([&] { baseline.read_data(path); }),
                  read_back_stop("error: " + path + " is not exists.", path + " is not exists."));
    }
}

TEST(ReadData, StopsOnAFileThatFailsItsCheck) {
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
        const std::string message = "Decrypt file: " + path + " failed";
        EXPECT_EQ(test::stop_of([&] { baseline.read_data(path); }), read_back_stop(message, message)) << i;
    }
    // A wrong passphrase fails in the cipher.
    BaseLine other("other");
    EXPECT_EQ(test::stop_of([&] { other.read_data(good); }),
              read_back_stop("ERROR: decrypt failed.", "decrypt failed."));
}

}  // namespace
}  // namespace qz
