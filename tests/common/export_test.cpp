// The export actions through the built binary, checked with tar.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "common/judger_file.hpp"
#include "support/test_support.hpp"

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
        const auto result = run_qzjudger(
            {"--action", "export_report", "--passwd", passwd, "--export_path", dir_ / "out/"}, {.cwd = dir_ / "work"});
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

// True when an entry of the working folder is an export's temporary folder of the reports.
bool temporary_folder_left(const std::string& work) {
    for (const auto& name : test::list_dir(work)) {
        if (name.size() > 6 && name.substr(name.size() - 6) == "report") {
            return true;
        }
    }
    return false;
}

TEST_F(ExportTest, WrongPassphraseStopsWithNoCopyAndNoArchive) {
    // Readable under the wrong passphrase: when the walk meets it first, its plaintext is written
    // into the copy before another file ends the run.
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir_ / "work/report_cache/early.txt", "plaintext-R5", "wrong"));
    const auto result = run_qzjudger({"--action", "export_report", "--passwd", "wrong", "--export_path", dir_ / "out"},
                                     {.cwd = dir_ / "work"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("ERROR: decrypt failed.\n"), std::string::npos) << result.out;
    EXPECT_FALSE(test::exists(dir_ / "out"));
    EXPECT_FALSE(temporary_folder_left(dir_ / "work")) << "the copy with its plaintext stays behind";
    EXPECT_EQ(run({"grep", "-rl", "plaintext-R5", dir_ / "work"}).out, "");
    const std::string log = read_file(dir_ / ("work/log/" + test::list_dir(dir_ / "work/log").back()));
    EXPECT_NE(log.find("|ERROR]decrypt failed.\n"), std::string::npos);
    EXPECT_EQ(log.find("succeed"), std::string::npos);
    EXPECT_EQ(log.find("wrong"), std::string::npos) << "the passphrase is never logged";
}

// Each external program of an export fails in turn, by its exit status or by not starting at all
// (a stand-in of that name first in PATH): the export stops at that step with a message naming the
// program, and leaves neither the temporary folder nor an archive.
TEST_F(ExportTest, AFailedStepEndsTheExportWithItsMessageAndLeavesNothing) {
    struct Case {
        const char* name;
        const char* program;      // the stand-in's name; nullptr: none
        const char* script;       // the stand-in's content
        std::string export_path;  // relative to the test folder, or absolute
        std::string failure;
    };
    const std::vector<Case> cases{
        {"mkdir of the copy", "mkdir", "#!/bin/sh\n[ \"$1\" = -p ] || exit 1\nexec /usr/bin/mkdir \"$@\"\n", "out",
         "mkdir exited with status 1."},
        {"cp", "cp", "#!/bin/sh\n/usr/bin/cp \"$@\"\nexit 1\n", "out", "cp exited with status 1."},
        {"mkdir of the export path", nullptr, "", "/proc/nope", "mkdir exited with status 1."},
        {"tar after writing", "tar", "#!/bin/sh\n/usr/bin/tar \"$@\"\nexit 2\n", "out", "tar exited with status 2."},
        {"tar that cannot start", "tar", "#!/nonexistent/sh\n", "out", "tar could not be started."},
        {"rm", "rm", "#!/bin/sh\nexit 1\n", "out", "rm exited with status 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::run({"rm", "-rf", dir_ / "bin", dir_ / "out", dir_ / "work/log"});
        test::make_dirs(dir_ / "bin");
        if (c.program != nullptr) {
            test::write_file(dir_ / ("bin/" + std::string(c.program)), c.script);
            ASSERT_EQ(::chmod((dir_ / ("bin/" + std::string(c.program))).c_str(), 0755), 0);
        }
        const std::string export_path = c.export_path[0] == '/' ? c.export_path : dir_ / c.export_path;
        const auto result =
            run_qzjudger({"--action", "export_report", "--passwd", "pw", "--export_path", export_path},
                         {.cwd = dir_ / "work", .env = {{"PATH", dir_ / "bin:" + std::string(std::getenv("PATH"))}}});
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string message = "Failed to export report info: " + c.failure;
        const auto lines = test::split_lines(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), message) << result.out;
        const auto log = test::read_log_lines(dir_ / "work");
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("|ERROR]" + message), std::string::npos) << log.back();
        for (const auto& line : log) {
            EXPECT_EQ(line.find("succeed"), std::string::npos) << line;
        }
        EXPECT_FALSE(temporary_folder_left(dir_ / "work"));
        EXPECT_TRUE(!test::exists(dir_ / "out") || test::list_dir(dir_ / "out").empty()) << "an archive is left";
    }
}

// A stand-in program first in PATH.
void write_program(const std::string& path, const std::string& script) {
    test::write_file(path, script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

std::string path_with(const std::string& bin) { return bin + ":" + std::string(std::getenv("PATH")); }

// The built binary running an export in a process group of its own (Ctrl-C reaches a whole
// group), with the signals that end an export at their defaults whatever this test program
// inherited. Its output goes to files beside its working folder.
class RunningTool {
public:
    RunningTool(const std::vector<std::string>& args, const std::string& cwd,
                std::map<std::string, std::optional<std::string>> env) {
        std::vector<std::string> argv{QZ_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        const Fd out(::open((cwd + "/../tool.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        const Fd err(::open((cwd + "/../tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        env["QZJUDGER_PASSWD"] = "test-passwd";
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        struct sigaction saved[3]{};
        sigset_t signals;
        sigset_t saved_mask;
        ::sigemptyset(&signals);
        for (int i = 0; i < 3; ++i) {
            ::sigaction(kSignals[i], &defaults, &saved[i]);
            ::sigaddset(&signals, kSignals[i]);
        }
        ::sigprocmask(SIG_UNBLOCK, &signals, &saved_mask);
        pid_ = test::start_child(
            argv, {.cwd = cwd, .env = env, .stdout_fd = out.get(), .stderr_fd = err.get(), .own_group = true});
        ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        for (int i = 0; i < 3; ++i) {
            ::sigaction(kSignals[i], &saved[i], nullptr);
        }
    }
    ~RunningTool() {
        // Whatever is left of it, stand-ins included.
        ::kill(-pid_, SIGKILL);
        if (!ended_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    /// Waits until `condition` holds; false when the tool ended first or after
    /// event_limit_seconds.
    bool wait_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(test::event_limit_seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) {
                return true;
            }
            if (ended()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    /// Sends `signal` to the tool alone or to its whole group.
    void signal(int signal, bool group) const { ::kill(group ? -pid_ : pid_, signal); }

    /// The wait status once the tool has ended; -1 when it is still running after two minutes.
    int wait_status() {
        wait_until([] { return false; });
        return ended_ ? status_ : -1;
    }

    /// Whether some process of its group (a stand-in it started) is still there.
    bool group_left() const { return ::kill(-pid_, 0) == 0 || errno != ESRCH; }

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

    bool ended() {
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            ended_ = true;
        }
        return ended_;
    }

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// The copy lives inside a folder of its own that only its owner can enter, from its creation on,
// and the archive's top folder keeps that mode.
TEST_F(ExportTest, TheCopyAndTheArchivesTopFolderAreTheOwnersAlone) {
    test::make_dirs(dir_ / "bin");
    write_program(dir_ / "bin/tar", "#!/bin/sh\nstat -c %a \"$3\" > \"$QZ_TEST_MODE\"\nexec /usr/bin/tar \"$@\"\n");
    const mode_t umask_before = ::umask(022);
    const auto result = run_qzjudger(
        {"--action", "export_report", "--passwd", "pw", "--export_path", dir_ / "out"},
        {.cwd = dir_ / "work", .env = {{"PATH", path_with(dir_ / "bin")}, {"QZ_TEST_MODE", dir_ / "mode"}}});
    ::umask(umask_before);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir_ / "mode"), "700\n") << "the copy's mode while tar reads it";
    const auto archives = test::list_dir(dir_ / "out");
    ASSERT_EQ(archives.size(), 1u);
    const std::string top = archives[0].substr(0, archives[0].size() - std::string(".tar.gz").size());
    bool found = false;
    for (const auto& line : test::split_lines(run({"tar", "-tvzf", dir_ / ("out/" + archives[0])}).out)) {
        if (line.ends_with(" " + top + "/")) {
            found = true;
            EXPECT_TRUE(line.starts_with("drwx------ ")) << line;
        }
    }
    EXPECT_TRUE(found) << "no top folder in the archive";
}

// The archive holds every plaintext: under a umask of 022 it is its owner's alone all the same,
// whether tar creates it or a file of its name stood there (an earlier export's, with that
// umask's 0644).
TEST_F(ExportTest, TheArchiveIsTheOwnersAloneWhateverStoodAtItsName) {
    for (const bool stood : {false, true}) {
        SCOPED_TRACE(stood ? "a file of mode 0644 at its name" : "nothing at its name");
        test::run({"rm", "-rf", dir_ / "out"});
        test::make_dirs(dir_ / "out");
        if (stood) {
            // The archive is named by the seconds at which the export starts: every name it can take.
            const std::time_t now = std::time(nullptr);
            for (std::time_t seconds = now - 1; seconds <= now + 120; ++seconds) {
                const std::string path = dir_ / ("out/" + std::to_string(seconds) + "report.tar.gz");
                test::write_file(path, "earlier");
                ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
            }
        }
        const mode_t umask_before = ::umask(022);
        const auto result = run_qzjudger({"--action", "export_report", "--passwd", "pw", "--export_path", dir_ / "out"},
                                         {.cwd = dir_ / "work"});
        ::umask(umask_before);
        ASSERT_EQ(result.status, 0) << result.err;
        int archives = 0;
        for (const auto& name : test::list_dir(dir_ / "out")) {
            const std::string path = dir_ / ("out/" + name);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            if (read_file(path) == "earlier") {
                EXPECT_EQ(st.st_mode & 07777, 0644u) << name << ": not the archive, left alone";
                continue;
            }
            ++archives;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
            EXPECT_EQ(run({"tar", "-tzf", path}).status, 0) << name;
        }
        EXPECT_EQ(archives, 1);
    }
}

TEST_F(ExportTest, AnExistingFolderOfTheCopysNameFailsTheExportAndStays) {
    // The copy is named by the seconds at which the export starts: every name it can take exists.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> folders;
    for (std::time_t seconds = now - 1; seconds <= now + 120; ++seconds) {
        folders.push_back(dir_ / ("work/" + std::to_string(seconds) + "report"));
        test::make_dirs(folders.back());
        test::write_file(folders.back() + "/mine", "someone else's");
    }
    const auto result = run_qzjudger({"--action", "export_report", "--passwd", "pw", "--export_path", dir_ / "out"},
                                     {.cwd = dir_ / "work"});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto lines = test::split_lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed to export report info: mkdir exited with status 1.");
    for (const auto& folder : folders) {
        EXPECT_EQ(test::list_dir(folder), std::vector<std::string>{"mine"}) << folder;
    }
    EXPECT_FALSE(test::exists(dir_ / "out"));
}

// Ctrl-C at the terminal signals the whole process group, tar included; a kill or a hangup may
// reach the tool alone. Either way the export ends tar, removes the copy and the partial archive,
// and the tool then ends by the signal itself.
TEST_F(ExportTest, ASignalWhileTarRunsEndsTheExportAndLeavesNoPlaintext) {
    struct Case {
        const char* name;
        int signal;
        bool group;
    };
    const std::vector<Case> cases{
        {"Ctrl-C: SIGINT to the group", SIGINT, true},
        {"SIGINT to the tool alone", SIGINT, false},
        {"SIGTERM to the tool alone", SIGTERM, false},
        {"SIGHUP to the tool alone", SIGHUP, false},
    };
    test::make_dirs(dir_ / "bin");
    // Writes the start of an archive, tells the test that it runs, and waits to be ended.
    write_program(dir_ / "bin/tar", "#!/bin/sh\nprintf partial > \"$2\"\n: > \"$QZ_TEST_READY\"\nexec sleep 600\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::run({"rm", "-rf", dir_ / "out", dir_ / "ready"});
        RunningTool tool({"--action", "export_report", "--passwd", "pw", "--export_path", dir_ / "out"}, dir_ / "work",
                         {{"PATH", path_with(dir_ / "bin")}, {"QZ_TEST_READY", dir_ / "ready"}});
        ASSERT_TRUE(tool.wait_until([this] { return test::exists(dir_ / "ready"); }))
            << "tar never ran: " << read_file(dir_ / "tool.out");
        EXPECT_TRUE(temporary_folder_left(dir_ / "work"));
        tool.signal(c.signal, c.group);
        const int status = tool.wait_status();
        ASSERT_NE(status, -1) << "the tool did not end";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << test::exit_status(status);
        EXPECT_FALSE(tool.group_left()) << "tar outlives the tool";
        EXPECT_FALSE(temporary_folder_left(dir_ / "work")) << "the copy with its plaintext stays behind";
        EXPECT_EQ(test::list_dir(dir_ / "out"), std::vector<std::string>{}) << "a partial archive stays behind";
    }
}

// Decryption is no wait of the event loop: it looks for a pending signal before each file and
// stops there, before the next program (the mkdir of the export path) starts.
TEST(Export, ASignalWhileDecryptingEndsTheExportBeforeTheNextFile) {
    TempDir dir(test::exists("/dev/shm") ? "/dev/shm" : "/tmp");
    test::make_dirs(dir / "work/report_cache");
    struct RemovedByRm {
        std::string path;
        ~RemovedByRm() { run({"rm", "-rf", path}); }
    } store{dir / "work"};
    // Enough files that their decryption takes far longer than the test takes to signal. One
    // plaintext and passphrase give the same bytes every time: encrypted once, written many times.
    constexpr int count = 20000;
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "one", "host,package\n", "pw"));
    const std::string encrypted = read_file(dir / "one");
    for (int i = 0; i < count; ++i) {
        test::write_file(dir / ("work/report_cache/" + std::to_string(i) + "_rpm_list.csv"), encrypted);
    }
    test::make_dirs(dir / "bin");
    write_program(dir / "bin/cp", "#!/bin/sh\n/usr/bin/cp \"$@\" || exit $?\n: > \"$QZ_TEST_COPIED\"\n");
    write_program(dir / "bin/mkdir",
                  "#!/bin/sh\n[ \"$1\" != -p ] || : > \"$QZ_TEST_MKDIR_P\"\nexec /usr/bin/mkdir \"$@\"\n");
    RunningTool tool(
        {"--action", "export_report", "--passwd", "pw", "--export_path", dir / "out"}, dir / "work",
        {{"PATH", path_with(dir / "bin")}, {"QZ_TEST_COPIED", dir / "copied"}, {"QZ_TEST_MKDIR_P", dir / "mkdir-p"}});
    ASSERT_TRUE(tool.wait_until([&dir] { return test::exists(dir / "copied"); }));
    std::string copy;
    for (const auto& name : test::list_dir(dir / "work")) {
        if (name.ends_with("report")) {
            copy = dir / ("work/" + name);
        }
    }
    ASSERT_FALSE(copy.empty());
    // The first file decrypted changes the copy's folder.
    struct stat copied {};
    ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
    ASSERT_TRUE(tool.wait_until([&] {
        struct stat now {};
        return ::stat(copy.c_str(), &now) != 0 || now.st_mtim.tv_sec != copied.st_mtim.tv_sec ||
               now.st_mtim.tv_nsec != copied.st_mtim.tv_nsec;
    }));
    tool.signal(SIGTERM, false);
    const int status = tool.wait_status();
    ASSERT_NE(status, -1) << "the tool did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << test::exit_status(status);
    EXPECT_FALSE(test::exists(dir / "mkdir-p")) << "the decryption went on to its end";
    EXPECT_FALSE(test::exists(copy)) << "the copy with its plaintext stays behind";
    EXPECT_FALSE(test::exists(dir / "out"));
}

// One cp call for these would pass the kernel's limit on argument lists (6 MiB at most, whatever
// the stack limit) and could not start.
TEST(Export, AHundredThousandFilesAreAllExported) {
#if defined(__SANITIZE_ADDRESS__)
    // What this checks is the batching of the copy, which the normal build covers; instrumented,
    // writing and decrypting 100,000 files takes longer than a test may.
    GTEST_SKIP() << "the batching of the copy is covered by the normal build";
#endif
    // In memory where the machine has it: on a slow disk creating, copying and archiving
    // 100,000 files costs minutes that test nothing.
    TempDir dir(test::exists("/dev/shm") ? "/dev/shm" : "/tmp");
    test::make_dirs(dir / "report_cache");
    // rm takes the entries of a large folder in inode order: on a disk many times faster than
    // the removal of the test folder in directory order.
    struct RemovedByRm {
        std::string path;
        ~RemovedByRm() { run({"rm", "-rf", path}); }
    } store{dir / "report_cache"};
    constexpr int count = 100000;
    std::map<std::string, std::string> stored;  // name -> plaintext, one line each
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string(60, 'r') + "-" + std::to_string(i) + "_rpm_list.csv";
        stored[name] = "content of " + std::to_string(i) + "\n";
        ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / ("report_cache/" + name), stored[name], "pw"));
    }
    const auto result = run_qzjudger({"--action", "export_report", "--passwd", "pw", "--export_path", "out"},
                                     {.cwd = dir.path(), .timeout_seconds = 900});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    const auto archives = test::list_dir(dir / "out");
    ASSERT_EQ(archives.size(), 1u);
    const std::string archive = dir / ("out/" + archives[0]);
    const std::string top = archives[0].substr(0, archives[0].size() - std::string(".tar.gz").size());

    // The members in archive order, and their contents in the same order (the folder has none).
    const auto members = test::split_lines(run({"tar", "-tzf", archive}).out);
    const auto contents = test::split_lines(run({"tar", "-xzOf", archive}).out);
    ASSERT_EQ(members.size(), count + 1u);
    ASSERT_EQ(contents.size(), static_cast<std::size_t>(count));
    std::map<std::string, std::string> exported;
    std::size_t next = 0;
    for (const auto& member : members) {
        if (member == top + "/") {
            continue;
        }
        ASSERT_TRUE(member.starts_with(top + "/")) << member;
        exported[member.substr(top.size() + 1)] = contents[next++] + "\n";
    }
    EXPECT_TRUE(exported == stored);
}

TEST(Export, EmptyOrMissingSourcesExportNothing) {
    TempDir dir;
    test::make_dirs(dir / "host_info_cache");
    for (int round = 0; round < 2; ++round) {
        const auto result =
            run_qzjudger({"--action", "export_hostInfo", "--passwd", "p", "--export_path", "out"}, {.cwd = dir.path()});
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
