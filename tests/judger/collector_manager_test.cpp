// Deployment passes against a stand-in deploy script that records its arguments.

#include "judger/collector_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "common/logger.hpp"
#include "common/runtime.hpp"
#include "support/judge_workspace.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

namespace asio = boost::asio;
using test::read_file;
using test::split_lines;
using test::write_file;
using Args = std::vector<std::string>;

// Every pass that gets past reading the host list prints this first. Tests that expect exactly
// this output show that the pass ended before any run or bar was drawn.
const std::string start_banner = "\n=============== install collector start... ===============\n";

// The tail of a pass that reached its end. For example, closing("install", 3, 0) holds the
// succeeded and failed counts between the dashes and names the action in the last line. Tests
// match it with ends_with, so bar output before it is allowed.
std::string closing(const std::string& action, int succeeded, int failed) {
    return "\n--------------- Succeed:" + std::to_string(succeeded) + ", Failed:" + std::to_string(failed) +
           " ---------------\n=============== " + action + " collector complete ===============\n";
}

// Points the process-wide logger at a file of the test, so that its lines can be read back
// whichever test created the logger first and wherever that was.
class LogCapture {
public:
    // The new logger belongs to this capture and is deleted in the destructor. The previous
    // pointer is only kept, never deleted, and is put back when the test ends.
    explicit LogCapture(std::string path) : path_(std::move(path)), previous_(Logger::instance) {
        Logger::instance = new Logger(path_);
    }
    ~LogCapture() {
        // A writer task may still be queued for this logger: let it run before the logger goes.
        io().restart();
        // restart clears a stopped state left by an earlier run, so that poll really runs the
        // ready handlers. The second restart leaves the context runnable for whoever uses it next.
        io().poll();
        io().restart();
        // Deleted only after the poll above, so no queued handler can touch a freed logger.
        delete Logger::instance;
        Logger::instance = previous_;
    }
    /// Messages of the entries of one severity, in order (one-line messages only).
    std::vector<std::string> messages(Severity severity) {
        // Flushes first so that the file holds every entry logged so far before it is read.
        Logger::instance->flush();
        // The message is whatever follows this tag on the same line. Lines without the tag are
        // skipped, so continuation lines of a multi-line message are lost.
        const std::string tag = "|" + std::string(severity_name(severity)) + "]";
        std::vector<std::string> found;
        for (const std::string& line : split_lines(read_file(path_))) {
            const auto at = line.find(tag);
            if (at != std::string::npos) {
                found.push_back(line.substr(at + tag.size()));
            }
        }
        return found;
    }
    // The whole log as written so far, used to check that a value never appears in it.
    std::string text() {
        Logger::instance->flush();
        return read_file(path_);
    }

private:
    std::string path_;
    Logger* previous_;
};

// Filled in by deploy: the output is captured even when the pass throws.
struct Outcome {
    std::string out;    ///< standard output of the pass
    std::string error;  ///< what() of the error that ended it, empty when none
};

// Each test gets a fresh temporary directory that is also the working directory and holds the log
// file. Members are built in declaration order: directory, then chdir into it, then the log
// capture inside it. They are torn down in reverse, so the logger is gone before the directory is
// left and removed.
class CollectorManagerTest : public ::testing::Test {
protected:
    // The log path is relative to the temporary directory, not the working directory, so it does
    // not depend on the chdir having happened.
    CollectorManagerTest() : chdir_(dir_.path()), log_(dir_ / "test.log") {}

    // Copies the real deploy script from the test data. The start script is written with CRLF line
    // ends so that line-end conversion can be observed. The two payloads get different contents so
    // that their md5 sums differ.
    void SetUp() override {
        test::make_dirs(dir_ / "collector");
        test::make_dirs(dir_ / "config");
        test::make_dirs(dir_ / "bin");
        write_file(dir_ / "collector/deploy_collector.sh",
                   read_file(QZ_TEST_DATA_DIR "/collector/deploy_collector.sh"));
        write_file(dir_ / "collector/start_collector.sh", "#!/bin/sh\r\necho start\r\n");
        write_file(dir_ / "collector/collector_x86_64", "x86_64 collector");
        write_file(dir_ / "collector/collector_aarch64", "aarch64 collector");
        write_file(dir_ / "config/base_rpm_list.json", "[\"bash\",\"glibc\"]");
        // The preparation steps run these two; the stubs record their calls instead.
        add_stub("dos2unix");
        add_stub("yum");
        // An unset PATH is saved as an empty string, so TearDown then sets it empty rather than
        // unsetting it.
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        ::setenv("PATH", (dir_ / "bin:" + saved_path_).c_str(), 1);
    }
    // Also undoes tests that point PATH somewhere else themselves.
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // The stub appends its own name and arguments to tools.log, one line per call in call order,
    // for example "yum install -y expect".
    void add_stub(const std::string& name) {
        const std::string path = dir_ / ("bin/" + name);
        write_file(path, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + dir_ / "tools.log" + "\n");
        ::chmod(path.c_str(), 0755);
    }

    // create is a coroutine; run_task drives it to completion before the setters run. The server
    // address and port reach install runs as one "address:port" argument. The host limit of 5000
    // is the one that HostNumberAboveTheLimitEndsThePass tests against.
    std::unique_ptr<CollectorManager> make_manager() {
        std::unique_ptr<CollectorManager> manager;
        run_task([&]() -> asio::awaitable<void> { manager = co_await CollectorManager::create(); }());
        manager->set_server_ip("192.168.1.5");
        manager->set_server_port(8443);
        manager->set_collector_install_path("/opt/qz");
        manager->set_max_host_num(5000);
        return manager;
    }

    // Both arguments are raw JSON text pasted in as they are. This lets tests pass non-string
    // machine info and host entries that are not objects.
    void write_hosts(const std::string& host_list, const std::string& machine_info = "\"cpu,mem\"") {
        write_file(dir_ / "hosts.json", "{\"get_machine_info\":" + machine_info + ",\"host_list\":" + host_list + "}");
    }

    // Standard output is redirected at the descriptor level for the whole pass. Any std::exception
    // is turned into its text, so the captured output is still collected after a failed pass.
    Outcome deploy(CollectorManager& manager, const std::string& action) {
        Outcome outcome;
        test::ScopedStream capture(STDOUT_FILENO, dir_ / "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC);
        try {
            run_task(manager.deploy_collector("hosts.json", action));
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        outcome.out = capture.finish();
        return outcome;
    }

    /// The argument lists of every script run so far, in run order.
    std::vector<Args> runs() { return test::read_deploy_calls(dir_ / "collector/argv.log"); }

    /// The host address of every run so far.
    std::vector<std::string> run_addresses() {
        // The address is argument 7 of an install run (after action, install path, machine info,
        // server and the three sums) and argument 2 of an uninstall run (after action and install
        // path).
        std::vector<std::string> addresses;
        for (const Args& args : runs()) {
            addresses.push_back(args.at(args.at(0) == "install" ? 7 : 2));
        }
        return addresses;
    }

    // A host given a nonzero code here ends up in that action's failed list in the tests below.
    void set_exit(const std::string& action, const std::string& address, int code) {
        write_file(dir_ / ("collector/exit." + action + "." + address), std::to_string(code));
    }

    // The first 32 characters of md5sum's output are the hex digest. EXPECT rather than ASSERT
    // keeps a helper that returns a value from aborting.
    std::string md5sum(const std::string& path) {
        const test::RunResult result = test::run({"md5sum", path});
        EXPECT_EQ(result.status, 0);
        return result.out.substr(0, 32);
    }

    test::TempDir dir_;
    test::ScopedChdir chdir_;
    LogCapture log_;
    std::string saved_path_;
};

// The mode is set to 0600 first, so a 0755 afterwards can only come from creation. tools.log shows
// both scripts converted before expect is installed.
TEST_F(CollectorManagerTest, CreationMakesTheScriptExecutableAndRunsTheToolsInOrder) {
    ASSERT_EQ(::chmod("collector/deploy_collector.sh", 0600), 0);
    make_manager();
    struct stat st {};
    ASSERT_EQ(::stat("collector/deploy_collector.sh", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(split_lines(read_file("tools.log")),
              (std::vector<std::string>{"dos2unix collector/deploy_collector.sh",
                                        "dos2unix collector/start_collector.sh", "yum install -y expect"}));
}

// The stub is removed so that the real dos2unix on PATH runs. Without one, the test is skipped
// rather than failed.
TEST_F(CollectorManagerTest, CreationConvertsLineEndsWithTheRealDos2unix) {
    ::unlink("bin/dos2unix");
    if (test::run({"sh", "-c", "command -v dos2unix"}).status != 0) {
        GTEST_SKIP() << "dos2unix is not installed";
    }
    std::string script = read_file("collector/deploy_collector.sh");
    std::string crlf;
    // Builds a CRLF copy by turning each newline into carriage return plus newline; after creation
    // the file must equal the original again.
    for (char c : script) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    write_file("collector/deploy_collector.sh", crlf);

    auto manager = make_manager();
    EXPECT_EQ(read_file("collector/deploy_collector.sh"), script);
    EXPECT_EQ(read_file("collector/start_collector.sh"), "#!/bin/sh\necho start\n");
    write_hosts(R"({"10.0.0.1":{}})");
    const Outcome outcome = deploy(*manager, "install");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(manager->install_succeed_hosts(), (std::vector<std::string>{"10.0.0.1"}));
}

// With PATH pointing at an empty directory, neither tool can be started, yet creation still
// succeeds and no stub ever writes tools.log.
TEST_F(CollectorManagerTest, CreationPassesOverToolsThatCannotStart) {
    test::make_dirs("empty");
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    EXPECT_NO_THROW(make_manager());
    EXPECT_FALSE(test::exists("tools.log"));
}

// The script is checked before any tool runs: the exact error is thrown and tools.log never
// appears.
TEST_F(CollectorManagerTest, CreationFailsWithoutTheDeployScript) {
    ::unlink("collector/deploy_collector.sh");
    try {
        make_manager();
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "deploy_collector.sh is not exist!");
    }
    EXPECT_FALSE(test::exists("tools.log"));
}

// The first host sets every field; the second uses an empty entry, which gets port 22, user root
// and an empty password; the third gives an empty password explicitly. The password with a space
// in it must stay a single argument.
TEST_F(CollectorManagerTest, InstallPassHandsElevenArgumentsAndPrintsBanners) {
    auto manager = make_manager();
    write_hosts(R"({"10.0.0.1":{"ssh_port":2222,"user_name":"admin","password":"s3cr3t pass"},
                    "10.0.0.2":{},
                    "10.0.0.3":{"password":""}})");
    const Outcome outcome = deploy(*manager, "install");
    ASSERT_EQ(outcome.error, "");

    const std::string arm = md5sum("collector/collector_aarch64");
    const std::string x86 = md5sum("collector/collector_x86_64");
    const std::string list = md5sum("config/base_rpm_list.json");
    EXPECT_EQ(runs(),
              (std::vector<Args>{
                  {"install", "/opt/qz", "cpu,mem", "192.168.1.5:8443", arm, x86, list, "10.0.0.1", "2222", "admin",
                   "s3cr3t pass"},
                  {"install", "/opt/qz", "cpu,mem", "192.168.1.5:8443", arm, x86, list, "10.0.0.2", "22", "root", ""},
                  {"install", "/opt/qz", "cpu,mem", "192.168.1.5:8443", arm, x86, list, "10.0.0.3", "22", "root", ""},
              }));
    // The sums are keyed by file name and must match md5sum of the same files.
    EXPECT_EQ(manager->collector_md5sum(), (std::map<std::string, std::string>{
                                               {"base_rpm_list.json", list},
                                               {"collector_aarch64", arm},
                                               {"collector_x86_64", x86},
                                           }));
    EXPECT_EQ(manager->install_succeed_hosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_TRUE(manager->install_failed_hosts().empty());

    EXPECT_TRUE(outcome.out.starts_with(start_banner)) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with(closing("install", 3, 0))) << outcome.out;
    // One Debug entry per run, in host order.
    EXPECT_EQ(log_.messages(Severity::Debug),
              (std::vector<std::string>{"stand-in install 10.0.0.1", "stand-in install 10.0.0.2",
                                        "stand-in install 10.0.0.3"}));
    // The password must reach the script but appear in neither the log nor standard output.
    EXPECT_EQ(log_.text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(outcome.out.find("s3cr3t"), std::string::npos);
}

// The install of the second host exits 3, giving counts 3 and 1. The uninstall pass then runs only
// the three hosts whose install succeeded. Of those, the third exits 5, so the uninstall counts
// are 2 and 1.
TEST_F(CollectorManagerTest, UninstallPassSkipsHostsWhoseInstallFailed) {
    auto manager = make_manager();
    write_hosts(R"({"10.0.0.1":{"ssh_port":2222,"user_name":"admin","password":"pw"},
                    "10.0.0.2":{},
                    "10.0.0.3":{},
                    "10.0.0.4":{"password":""}})");
    set_exit("install", "10.0.0.2", 3);
    set_exit("uninstall", "10.0.0.3", 5);
    const Outcome installed = deploy(*manager, "install");
    ASSERT_EQ(installed.error, "");
    EXPECT_TRUE(installed.out.ends_with(closing("install", 3, 1))) << installed.out;
    EXPECT_EQ(manager->install_failed_hosts(), (std::vector<std::string>{"10.0.0.2"}));

    // Only runs made after this count belong to the uninstall pass. An uninstall run has six
    // arguments: action, path, address, port, user and password.
    const std::size_t install_runs = runs().size();
    const Outcome removed = deploy(*manager, "uninstall");
    ASSERT_EQ(removed.error, "");
    const std::vector<Args> all = runs();
    EXPECT_EQ(std::vector<Args>(all.begin() + static_cast<long>(install_runs), all.end()),
              (std::vector<Args>{
                  {"uninstall", "/opt/qz", "10.0.0.1", "2222", "admin", "pw"},
                  {"uninstall", "/opt/qz", "10.0.0.3", "22", "root", ""},
                  {"uninstall", "/opt/qz", "10.0.0.4", "22", "root", ""},
              }));
    EXPECT_EQ(manager->uninstall_succeed_hosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.4"}));
    EXPECT_EQ(manager->uninstall_failed_hosts(), (std::vector<std::string>{"10.0.0.3"}));
    EXPECT_TRUE(removed.out.starts_with("\n=============== uninstall collector start... ===============\n"));
    EXPECT_TRUE(removed.out.ends_with(closing("uninstall", 2, 1))) << removed.out;
    // The install lists are left as the install pass made them.
    EXPECT_EQ(manager->install_succeed_hosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
}

// The first address is listed both on its own and as the start of a range. Its failing install
// therefore lands in the failed list twice. The uninstall pass then runs only the range's second
// address, so the four runs are: two of the first address, then the second address once per pass.
TEST_F(CollectorManagerTest, HostListedTwiceIsHandledTwice) {
    auto manager = make_manager();
    write_hosts(R"({"10.0.0.1":{},"10.0.0.1~10.0.0.2":{}})");
    set_exit("install", "10.0.0.1", 3);
    ASSERT_EQ(deploy(*manager, "install").error, "");
    EXPECT_EQ(manager->install_failed_hosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
    EXPECT_EQ(manager->install_succeed_hosts(), (std::vector<std::string>{"10.0.0.2"}));
    ASSERT_EQ(deploy(*manager, "uninstall").error, "");
    EXPECT_EQ(run_addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2"}));
}

TEST_F(CollectorManagerTest, RangesExpandInAscendingOrder) {
    // A range whose two ends are equal gives one address. A key with two tildes is not a range and
    // runs as written. Passing the last octet 255 carries into the third octet. A member whose
    // value is not an object is skipped without a run.
    const struct {
        std::string host_list;
        std::vector<std::string> addresses;
    } cases[] = {
        {R"({"10.0.0.1~10.0.0.3":{}})", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {R"({"10.0.0.7~10.0.0.7":{}})", {"10.0.0.7"}},
        {R"({"a~b~c":{}})", {"a~b~c"}},
        {R"({"10.0.0.255~10.0.1.1":{}})", {"10.0.0.255", "10.0.1.0", "10.0.1.1"}},
        // Range ends are written back as plain dotted quads.
        {R"({"10.0.0.09~ 10.0.0.10":{}})", {"10.0.0.9", "10.0.0.10"}},
        // A key that is no address is passed on as written.
        {R"({"web-1":{},"10.0.0.5":"not an entry","10.0.0.6":{}})", {"web-1", "10.0.0.6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_list);
        ::unlink("collector/argv.log");
        auto manager = make_manager();
        write_hosts(c.host_list);
        const Outcome outcome = deploy(*manager, "install");
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(run_addresses(), c.addresses);
        EXPECT_EQ(manager->install_succeed_hosts(), c.addresses);
    }
}

// A reversed range, an end that does not parse, or the full 32-bit space each end the pass with
// its error. Output is only the banner, and even the valid host listed first is never run.
TEST_F(CollectorManagerTest, BadRangesEndThePassBeforeAnyRun) {
    const struct {
        std::string host_list;
        std::string error;
    } cases[] = {
        {R"({"10.0.0.9":{},"10.0.0.3~10.0.0.1":{}})", "Arithmetic overflow"},
        {R"({"10.0.0.9":{},"abc~10.0.0.1":{}})", "Invalid ip format.abc"},
        {R"({"10.0.0.9":{},"10.0.0.1~xyz":{}})", "Invalid ip format.xyz"},
        {R"({"0.0.0.0~255.255.255.255":{}})", "Arithmetic overflow"},
    };
    auto manager = make_manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_list);
        write_hosts(c.host_list);
        const Outcome outcome = deploy(*manager, "install");
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.out, start_banner);
    }
    EXPECT_TRUE(runs().empty());
}

// Every member counts, entry or not. The second case gives 3 from its range, plus 1 for the
// two-tilde key, plus 1 each for the two non-object members, which makes 6. The range up to
// x.255.255.254 with first octet 127 holds 2^31 - 1 addresses, the int32 maximum. One address or
// one member more throws overflow_error.
TEST(CollectorHostCount, CountsRangesAndEveryMember) {
    const struct {
        std::string host_list;
        std::int32_t count;
    } cases[] = {
        {R"({})", 0},
        {R"({"10.0.0.1~10.0.0.3":{},"a~b~c":{},"plain":"text","n":5})", 6},
        {R"({"0.0.0.0~127.255.255.254":{}})", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_list);
        EXPECT_EQ(CollectorManager::get_host_ip_num(parse_json(c.host_list).get_object()), c.count);
    }
    for (const char* too_many : {R"({"0.0.0.0~127.255.255.255":{}})", R"({"0.0.0.0~127.255.255.254":{},"x":{}})"}) {
        SCOPED_TRACE(too_many);
        EXPECT_THROW(CollectorManager::get_host_ip_num(parse_json(too_many).get_object()), std::overflow_error);
    }
    // Both ends are inclusive: two full runs of 256 last octets give 512.
    EXPECT_EQ(CollectorManager::get_ip_range_num("10.0.0.0", "10.0.1.255"), 512u);
    // A range ending at the top of the address space does not wrap around.
    EXPECT_EQ(CollectorManager::get_ip_list_from_range("255.255.255.254", "255.255.255.255"),
              (std::vector<std::string>{"255.255.255.254", "255.255.255.255"}));
}

// With a limit of 3, the two range addresses plus the note member make exactly 3, which is
// allowed; only the two addresses are run. One more host makes 4, which ends the pass after the
// banner with no new runs.
TEST_F(CollectorManagerTest, HostNumberAboveTheLimitEndsThePass) {
    auto manager = make_manager();
    manager->set_max_host_num(3);
    // Members that are no host entry count toward the limit all the same.
    write_hosts(R"({"10.0.0.1~10.0.0.2":{},"note":"text"})");
    Outcome outcome = deploy(*manager, "install");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(run_addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

    write_hosts(R"({"10.0.0.1~10.0.0.2":{},"note":"text","10.0.0.9":{}})");
    outcome = deploy(*manager, "install");
    EXPECT_EQ(outcome.error, "The host num 4 exceeds the upper limit 3");
    EXPECT_EQ(outcome.out, start_banner);
    EXPECT_EQ(runs().size(), 2u);

    manager->set_max_host_num(5000);
    // This range runs from offset 1 to offset 19*256+137 = 5001 within its /16, so it holds 5001
    // addresses, one over the limit.
    write_hosts(R"({"10.0.0.1~10.0.19.137":{}})");
    EXPECT_EQ(deploy(*manager, "install").error, "The host num 5001 exceeds the upper limit 5000");
    EXPECT_EQ(runs().size(), 2u);
}

// No bar is drawn at all, only the banner and zero counts.
TEST_F(CollectorManagerTest, EmptyHostListPrintsOnlyTheBannersAndCounts) {
    auto manager = make_manager();
    write_hosts("{}");
    const Outcome outcome = deploy(*manager, "install");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.out, start_banner + closing("install", 0, 0));
    EXPECT_TRUE(runs().empty());
}

// An empty content means the file is absent. The empty error_part of the trailing-text case only
// requires some error. Every case ends before the banner, so the output stays empty.
TEST_F(CollectorManagerTest, HostListFileErrors) {
    const struct {
        std::string content;  // empty: no file at all
        std::string error_part;
    } cases[] = {
        {"", "hosts.json"},
        {R"({"get_machine_info":"","host_list":{}} trailing)", ""},
        {R"([1,2])", "not a JSON object"},
        {R"({"host_list":{}})", "get_machine_info"},
        {R"({"get_machine_info":""})", "host_list"},
        {R"({"get_machine_info":"","host_list":["10.0.0.1"]})", "Invalid host info config."},
    };
    auto manager = make_manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        ::unlink("hosts.json");
        if (!c.content.empty()) {
            write_file("hosts.json", c.content);
        }
        const Outcome outcome = deploy(*manager, "install");
        EXPECT_NE(outcome.error, "");
        EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << outcome.error;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_TRUE(runs().empty());
}

// Even an empty host list fails: the action is checked once per pass after the banner, not per
// host.
TEST_F(CollectorManagerTest, InvalidActionFails) {
    auto manager = make_manager();
    for (const char* host_list : {R"({"10.0.0.1":{}})", R"({})", R"({"10.0.0.1":"text"})"}) {
        SCOPED_TRACE(host_list);
        write_hosts(host_list);
        const Outcome outcome = deploy(*manager, "reinstall");
        EXPECT_EQ(outcome.error, "Invalid action for collector.");
        EXPECT_TRUE(outcome.out.starts_with("\n=============== reinstall collector start... ===============\n"));
    }
    EXPECT_TRUE(runs().empty());
}

// 0 and 65535 are passed as written. Values outside that range fall back to 22 and log one Error
// entry naming the host. The count taken before each case makes each case check only its own new
// entries.
TEST_F(CollectorManagerTest, SshPort) {
    auto manager = make_manager();
    const struct {
        std::string entry;
        std::string port;
        std::string logged;  // the Error entry it leaves, empty for none
    } cases[] = {
        {R"({})", "22", ""},
        {R"({"ssh_port":2222})", "2222", ""},
        {R"({"ssh_port":0})", "0", ""},
        {R"({"ssh_port":65535})", "65535", ""},
        {R"({"ssh_port":70000})", "22", "Invalid ssh port 70000 for 10.0.0.1"},
        {R"({"ssh_port":-1})", "22", "Invalid ssh port -1 for 10.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::size_t before = log_.messages(Severity::Error).size();
        EXPECT_EQ(manager->get_ssh_port(parse_json(c.entry).get_object(), "10.0.0.1"), c.port);
        const std::vector<std::string> errors = log_.messages(Severity::Error);
        if (c.logged.empty()) {
            EXPECT_EQ(errors.size(), before);
        } else {
            ASSERT_EQ(errors.size(), before + 1);
            EXPECT_EQ(errors.back(), c.logged);
        }
    }
    // A string, fraction or null is not a port and throws instead of falling back.
    for (const char* entry : {R"({"ssh_port":"22"})", R"({"ssh_port":22.5})", R"({"ssh_port":null})"}) {
        SCOPED_TRACE(entry);
        EXPECT_THROW(manager->get_ssh_port(parse_json(entry).get_object(), "10.0.0.1"), std::runtime_error);
    }
    // Numbers too large for the integer type read throw overflow_error rather than falling back to
    // 22.
    for (const char* entry : {R"({"ssh_port":3000000000})", R"({"ssh_port":18446744073709551615})"}) {
        SCOPED_TRACE(entry);
        EXPECT_THROW(manager->get_ssh_port(parse_json(entry).get_object(), "10.0.0.1"), std::overflow_error);
    }
}

// Arguments 2, 9 and 10 are machine info, user and password. null becomes empty text, not the
// default user, and numbers and booleans become their JSON text.
TEST_F(CollectorManagerTest, JsonValuesBecomeArgumentText) {
    auto manager = make_manager();
    write_hosts(R"({"10.0.0.1":{"user_name":null,"password":123},
                    "10.0.0.2":{"user_name":"ops","password":true},
                    "10.0.0.3":{"user_name":-7,"password":null}})",
                "-5");
    ASSERT_EQ(deploy(*manager, "install").error, "");
    std::vector<Args> texts;
    for (const Args& args : runs()) {
        ASSERT_EQ(args.size(), 11u);
        texts.push_back({args[2], args[9], args[10]});
    }
    EXPECT_EQ(texts, (std::vector<Args>{{"-5", "", "123"}, {"-5", "ops", "true"}, {"-5", "-7", ""}}));

    // A string loses its quotes, while an object is passed as compact JSON text.
    for (const auto& [info, text] : std::vector<std::pair<std::string, std::string>>{
             {"\"all\"", "all"}, {"true", "true"}, {"null", ""}, {R"({"cpu":1})", R"({"cpu":1})"}}) {
        SCOPED_TRACE(info);
        ::unlink("collector/argv.log");
        write_hosts(R"({"10.0.0.1":{}})", info);
        ASSERT_EQ(deploy(*manager, "install").error, "");
        EXPECT_EQ(runs().at(0).at(2), text);
    }
}

// Each payload is removed in turn with a fresh manager and restored afterwards, so each case lacks
// exactly one file and no run is made.
TEST_F(CollectorManagerTest, MissingPayloadEndsThePass) {
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"collector/collector_x86_64", "Collector x86 file not exist."},
        {"collector/collector_aarch64", "Collector aarch64 file not exist."},
        {"config/base_rpm_list.json", "Base binary rpm list not exist."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string saved = read_file(c.path);
        ::unlink(c.path.c_str());
        auto manager = make_manager();
        write_hosts(R"({"10.0.0.1":{}})");
        EXPECT_EQ(deploy(*manager, "install").error, c.error);
        EXPECT_TRUE(runs().empty());
        write_file(c.path, saved);
    }
}

// The aarch64 payload is emptied so that its sum stays fixed. The hook removes it during the third
// run, so the hashing before a fourth run fails.
TEST_F(CollectorManagerTest, PayloadIsHashedAnewBeforeEveryRun) {
    auto manager = make_manager();
    write_file("collector/collector_aarch64", "");
    // Each run records the sum of the x86 payload it was started with, then changes the payload.
    write_file("collector/hook.sh",
               "md5sum collector/collector_x86_64 | cut -c1-32 >> collector/sums.log\n"
               "echo \"$address\" >> collector/collector_x86_64\n"
               "if [ \"$address\" = 10.0.0.3 ]; then rm collector/collector_aarch64; fi\n");
    write_hosts(R"({"10.0.0.1~10.0.0.5":{}})");
    const Outcome outcome = deploy(*manager, "install");
    // Hosts handled before the payload went missing keep their outcome; later ones are not run.
    EXPECT_EQ(outcome.error, "Collector aarch64 file not exist.");
    EXPECT_EQ(manager->install_succeed_hosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));

    const std::vector<Args> all = runs();
    ASSERT_EQ(all.size(), 3u);
    const std::vector<std::string> sums = split_lines(read_file("collector/sums.log"));
    ASSERT_EQ(sums.size(), 3u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each run's x86 sum equals what its hook measured before changing the file, so the file
        // is hashed again before every run.
        EXPECT_EQ(all[i][5], sums[i]);
        EXPECT_EQ(all[i][4], "d41d8cd98f00b204e9800998ecf8427e");  // empty file
    }
    EXPECT_NE(all[0][5], all[1][5]);
    EXPECT_NE(all[1][5], all[2][5]);
}

// The first host exits 3 and the third is killed by a signal; only the middle one succeeds.
TEST_F(CollectorManagerTest, FailedRunsGoToTheFailedListAndAreLogged) {
    auto manager = make_manager();
    write_file("collector/quiet", "");
    // A run killed by a signal is no success either.
    write_file("collector/hook.sh", "if [ \"$address\" = 10.0.0.3 ]; then kill -KILL $$; fi\n");
    set_exit("install", "10.0.0.1", 3);
    write_hosts(R"({"10.0.0.1~10.0.0.3":{}})");
    ASSERT_EQ(deploy(*manager, "install").error, "");
    EXPECT_EQ(manager->install_succeed_hosts(), (std::vector<std::string>{"10.0.0.2"}));
    EXPECT_EQ(manager->install_failed_hosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));

    // A script that cannot be started fails every run, and each run still leaves its entry.
    ::unlink("collector/deploy_collector.sh");
    write_hosts(R"({"10.0.0.2":{}})");
    const Outcome outcome = deploy(*manager, "uninstall");
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(manager->uninstall_failed_hosts(), (std::vector<std::string>{"10.0.0.2"}));
    EXPECT_TRUE(outcome.out.ends_with(closing("uninstall", 0, 1)));
    // Four empty Debug entries: three from the install runs and one from the uninstall run that
    // could not start.
    EXPECT_EQ(log_.messages(Severity::Debug), (std::vector<std::string>{"", "", "", ""}));
}

// The percent texts the bar drew, in order.
std::vector<std::string> bar_percents(const std::string& out) {
    std::vector<std::string> percents;
    for (std::size_t end = 0; (end = out.find("% \r", end)) != std::string::npos; end += 3) {
        const std::size_t blank = out.rfind(' ', end);
        percents.push_back(out.substr(blank + 1, end - blank - 1));
    }
    return percents;
}

// Install counts four members and handles three addresses, giving 25, 50 and 75, then the pass
// sets 100. Uninstall handles only the two addresses whose install succeeded, giving 25 and 50,
// then 100. With two addresses and nothing else, the second tick already reaches 100, and 100 is
// drawn only once.
TEST_F(CollectorManagerTest, BarTicksOncePerHandledAddressAndEndsFull) {
    auto manager = make_manager();
    set_exit("install", "10.0.0.2", 3);
    // Four counted, three handled at install and two at uninstall: the pass completes the bar.
    write_hosts(R"({"10.0.0.1~10.0.0.3":{},"note":"text"})");
    Outcome outcome = deploy(*manager, "install");
    EXPECT_EQ(bar_percents(outcome.out), (std::vector<std::string>{"25.00", "50.00", "75.00", "100.00"}));
    EXPECT_TRUE(outcome.out.ends_with("100.00% \r\n" + closing("install", 2, 1))) << outcome.out;
    outcome = deploy(*manager, "uninstall");
    EXPECT_EQ(bar_percents(outcome.out), (std::vector<std::string>{"25.00", "50.00", "100.00"}));

    // A bar that the ticks already filled is not drawn again.
    write_hosts(R"({"10.0.0.1~10.0.0.2":{}})");
    outcome = deploy(*manager, "install");
    EXPECT_EQ(bar_percents(outcome.out), (std::vector<std::string>{"50.00", "100.00"}));
}

// The hook polls every 0.1 s, up to event_limit_seconds * 10 times, for a marker written only by a
// task spawned in this process. The marker can appear, and seen.log be written, only if
// deploy_collector gives the executor back while the script runs; if it blocked the thread, the
// hook would time out first.
TEST_F(CollectorManagerTest, OtherTasksRunWhileTheScriptRuns) {
    auto manager = make_manager();
    // The first run waits for a file that only a task of this process writes.
    write_file("collector/hook.sh", "i=0; while [ ! -f collector/marker ] && [ $i -lt " +
                                        std::to_string(test::event_limit_seconds * 10) +
                                        " ]; do sleep 0.1; i=$((i+1)); done\n"
                                        "[ -f collector/marker ] && echo \"seen $address\" >> collector/seen.log\n");
    write_hosts(R"({"10.0.0.1":{}})");
    test::ScopedStream capture(STDOUT_FILENO, dir_ / "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC);
    run_task([&]() -> asio::awaitable<void> {
        auto writer = []() -> asio::awaitable<void> {
            write_file("collector/marker", "");
            co_return;
        };
        asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
        co_await manager->deploy_collector("hosts.json", "install");
    }());
    capture.finish();
    EXPECT_EQ(read_file("collector/seen.log"), "seen 10.0.0.1\n");
}

}  // namespace
}  // namespace qz
