// The export actions through the built binary, checked with tar.

#include "common/judger_file.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qz {
namespace {

using test::read_file;
using test::run;
using test::run_qzjudger;
using test::TempDir;

// Byte-for-byte picture of a folder: relative path -> content (links as "-> target").
std::map<std::string, std::string> snapshot(const std::string& root) {
    const auto listing = run({"sh", "-c", "cd \"$0\" && find . -mindepth 1 | sort", root}).out;
    std::map<std::string, std::string> files;
    for (const auto& rel : test::split_lines(listing)) {
        const std::string path = root + "/" + rel;
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n >= 0) {
            files[rel] = "-> " + std::string(target, static_cast<std::size_t>(n));
        } else if (test::run({"test", "-d", path}).status == 0) {
            files[rel] = "<dir>";
        } else {
            files[rel] = read_file(path);
        }
    }
    return files;
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_dirs(dir_ / "work/report_cache/sub/deeper");
        ASSERT_TRUE(JudgerFile::encrypt_write_file(dir_ / "work/report_cache/summary_report.txt", "summary", "pw"));
        ASSERT_TRUE(JudgerFile::encrypt_write_file(dir_ / "work/report_cache/sub/deeper/a.csv", "a,b\n", "pw"));
        test::write_file(dir_ / "work/report_cache/foreign.txt", "plain text");
        test::write_file(dir_ / "work/report_cache/.hidden", "not copied");
    }

    // Runs the export and returns the archive's top folder name, with the archive unpacked in out/x.
    std::string export_reports(const std::string& passwd, test::RunResult* result_out = nullptr) {
        const auto result = run_qzjudger({"--action", "export_report", "--passwd", passwd, "--export_path", dir_ / "out/"},
                                         {.cwd = dir_ / "work"});
        if (result_out != nullptr) {
            *result_out = result;
        }
        EXPECT_EQ(result.status, 0) << result.err;
        const auto archives = test::list_dir(dir_ / "out");
        if (archives.size() != 1) {
            ADD_FAILURE() << "expected one archive, got " << archives.size();
            return {};
        }
        EXPECT_EQ(archives[0].substr(archives[0].size() - std::string("report.tar.gz").size()), "report.tar.gz");
        test::make_dirs(dir_ / "out/x");
        EXPECT_EQ(run({"tar", "-xzf", dir_ / ("out/" + archives[0]), "-C", dir_ / "out/x"}).status, 0);
        return archives[0].substr(0, archives[0].size() - std::string(".tar.gz").size());
    }

    TempDir dir_;
};

TEST_F(ExportTest, DecryptedCopiesInTheArchiveAndTheStoreUnchanged) {
    const auto before = snapshot(dir_ / "work/report_cache");
    test::RunResult result;
    const std::string top = export_reports("pw", &result);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(result.out, "Decrypt file: " + top + "/foreign.txt failed\n");

    const auto unpacked = snapshot(dir_ / ("out/x/" + top));
    EXPECT_EQ(unpacked, (std::map<std::string, std::string>{{"./foreign.txt", "plain text"},
                                                            {"./sub", "<dir>"},
                                                            {"./sub/deeper", "<dir>"},
                                                            {"./sub/deeper/a.csv", "a,b\n"},
                                                            {"./summary_report.txt", "summary"}}));
    EXPECT_EQ(snapshot(dir_ / "work/report_cache"), before);
    EXPECT_FALSE(test::exists(dir_ / ("work/" + top))) << "the temporary folder is removed";

    const std::string log = read_file(dir_ / ("work/log/" + test::list_dir(dir_ / "work/log").back()));
    EXPECT_NE(log.find("|ERROR]Decrypt file: " + top + "/foreign.txt failed\n"), std::string::npos);
    EXPECT_NE(log.find("|DEBUG]export  report info succeed.\n"), std::string::npos);
}

TEST_F(ExportTest, LinksInsideTheStoreNeverReachOutside) {
    test::make_dirs(dir_ / "outside/folder");
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir_ / "outside/secret.txt", "outside file", "pw"));
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir_ / "outside/folder/inner.txt", "outside folder", "pw"));
    ::symlink((dir_ / "outside/secret.txt").c_str(), (dir_ / "work/report_cache/file-link").c_str());
    ::symlink((dir_ / "outside/folder").c_str(), (dir_ / "work/report_cache/sub/folder-link").c_str());
    const auto outside_before = snapshot(dir_ / "outside");

    test::RunResult result;
    const std::string top = export_reports("pw", &result);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(snapshot(dir_ / "outside"), outside_before) << "files outside the copy were changed";
    EXPECT_NE(result.out.find("Decrypt file: " + top + "/file-link failed"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Decrypt file: " + top + "/sub/folder-link failed"), std::string::npos);
    // The archive keeps the links as links: nothing outside was read into it.
    const auto listing = run({"tar", "-tvzf", dir_ / ("out/" + top + ".tar.gz")}).out;
    EXPECT_NE(listing.find("file-link -> "), std::string::npos) << listing;
    EXPECT_EQ(listing.find("inner.txt"), std::string::npos);
}

TEST_F(ExportTest, WrongPassphraseStopsWithTheCopyLeftAndNoArchive) {
    const auto result = run_qzjudger({"--action", "export_report", "--passwd", "wrong", "--export_path", dir_ / "out"},
                                     {.cwd = dir_ / "work"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("ERROR: decrypt failed.\n"), std::string::npos) << result.out;
    EXPECT_FALSE(test::exists(dir_ / "out"));
    bool copy_left = false;
    for (const auto& name : test::list_dir(dir_ / "work")) {
        copy_left |= name.size() > 6 && name.substr(name.size() - 6) == "report";
    }
    EXPECT_TRUE(copy_left);
    const std::string log = read_file(dir_ / ("work/log/" + test::list_dir(dir_ / "work/log").back()));
    EXPECT_NE(log.find("|ERROR]decrypt failed.\n"), std::string::npos);
    EXPECT_EQ(log.find("wrong"), std::string::npos) << "the passphrase is never logged";
}

TEST(Export, EmptyOrMissingSourcesExportNothing) {
    TempDir dir;
    test::make_dirs(dir / "host_info_cache");
    for (int round = 0; round < 2; ++round) {
        const auto result = run_qzjudger({"--action", "export_hostInfo", "--passwd", "p", "--export_path", "out"},
                                         {.cwd = dir.path()});
        EXPECT_EQ(result.out, "The host_info info is empty. Nothing to export.\n");
        EXPECT_FALSE(test::exists(dir / "out"));
        test::run({"rm", "-rf", dir / "host_info_cache"});
        test::write_file(dir / "host_info_cache", "a file, not a folder");
    }
}

TEST(Export, BaselineFolderAsWrittenAndOnlyDotEntries) {
    TempDir dir;
    test::make_dirs(dir / "config");
    test::make_dirs(dir / "base");
    test::write_file(dir / "config/project.yml", "repo_base_info_path: base\n");
    test::write_file(dir / "base/.keep", "");
    const auto result = run_qzjudger({"--action", "export_baseline", "--export_path", "out"}, {.cwd = dir.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto archives = test::list_dir(dir / "out");
    ASSERT_EQ(archives.size(), 1u);
    const std::string top = archives[0].substr(0, archives[0].size() - 7);
    EXPECT_EQ(top.substr(top.size() - 8), "baseline");
    EXPECT_EQ(run({"tar", "-tzf", dir / ("out/" + archives[0])}).out, top + "/\n");
}

}  // namespace
}  // namespace qz
