// The action "judge" end to end with the recording stand-in deploy script: the settings and their
// errors, the failures that end only the server task, the order of the run's steps, and result
// collection. Most tests run the built binary; the channel test drives a Scheduler in this process
// so that it can shorten the collection cycles.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/baseline_commit.hpp"
#include "common/json.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/process.hpp"
#include "common/runtime.hpp"
#include "common/settings.hpp"
#include "common/stop.hpp"
#include "judger/collector_manager.hpp"
#include "judger/report_dumper.hpp"
#include "judger/sched.hpp"
#include "judger/scheduler.hpp"
#include "judger/servix/servix.hpp"
#include "judger/waiting_result.hpp"
#include "support/judge_workspace.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::contains;
using test::JudgeWorkspace;
using test::post_report;
using test::read_file;
using test::shell_quote;

const std::string analyze_end = "\n=============== Analyze hosts complete ===============\n";

bool has_request_log(const JudgeWorkspace& ws) {
    const auto names = test::list_dir(ws / "log");
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("servix_"); });
}

// ---- settings

TEST(JudgeSettings, ErrorsEndTheRunWithStatusOneAfterReportCacheWasRecreated) {
    struct Case {
        std::string project;
        std::string message;  // empty: a type error, whose wording is free
    };
    const std::string ip = "  server_ip: 127.0.0.1\n";
    const std::string ip_port = ip + "  server_port: 8000\n";
    const std::vector<Case> table = {
        {"other: 1\n", "Invalid judge config"},
        {"judger_config:\n  - server_ip\n", "Invalid judge config"},
        {"judger_config: 5\n", "Invalid judge config"},
        {"judger_config:\n", "Invalid judge config"},
        {"judger_config:\n  server_port: 8000\n", "Invalid server_ip "},
        {"judger_config:\n  server_ip: 10.0.0\n  server_port: 8000\n", "Invalid server_ip 10.0.0"},
        {"judger_config:\n" + ip, "Invalid server_port -1"},
        {"judger_config:\n" + ip + "  server_port: 65536\n", "Invalid server_port 65536"},
        {"judger_config:\n" + ip + "  server_port: -5\n", "Invalid server_port -5"},
        {"judger_config:\n" + ip_port + "  collect_timeout: 0\n", "Invalid timeout config 0"},
        {"judger_config:\n" + ip_port + "  collect_timeout: 18001\n", "Invalid timeout config 18001"},
        // The timeout is read and checked first.
        {"judger_config:\n  collect_timeout: 0\n", "Invalid timeout config 0"},
        {"judger_config:\n" + ip_port + "  collector_install_path: opt/qz\n", "Invalid collector_install_path opt/qz"},
        {"judger_config:\n" + ip_port + "  max_host_num: 5001\n", "Invalid max_host_num 5001"},
        {"judger_config:\n" + ip_port + "  max_host_num: 0\n", "Invalid max_host_num 0"},
        {"judger_config:\n" + ip_port + "  collect_timeout: \"60\"\n", ""},
        {"judger_config:\n" + ip_port + "  collect_timeout: 60.0\n", ""},
        {"judger_config:\n" + ip_port + "  max_host_num: 4294967297\n", ""},
        {"judger_config:\n  server_ip:\n  server_port: 8000\n", ""},
        {"judger_config:\n" + ip + "  server_port: ~\n", ""},
        {"judger_config: [\n", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.project);
        JudgeWorkspace ws;
        test::write_file(ws / "config/project.yml", row.project);
        test::make_dirs(ws / "report_cache");
        test::write_file(ws / "report_cache/old_rpm_list.csv", "from an earlier run");

        const auto run = ws.judge();
        EXPECT_EQ(run.status, 1);
        if (row.message.empty()) {
            EXPECT_TRUE(run.err.starts_with("Unhandled exception: ")) << run.err;
        } else {
            EXPECT_EQ(run.err, "Unhandled exception: " + row.message + "\n");
        }
        EXPECT_EQ(test::list_dir(ws / "report_cache"), std::vector<std::string>{});
        EXPECT_TRUE(ws.deploy_calls().empty());
        EXPECT_FALSE(has_request_log(ws)) << "no server task ran";
    }
}

TEST(JudgeSettings, MissingDeployScriptEndsTheRunBeforeReportCacheIsTouched) {
    JudgeWorkspace ws;
    std::remove((ws / "collector/deploy_collector.sh").c_str());
    test::make_dirs(ws / "report_cache");
    test::write_file(ws / "report_cache/old_rpm_list.csv", "from an earlier run");
    const auto run = ws.judge();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Unhandled exception: deploy_collector.sh is not exist!\n");
    EXPECT_EQ(test::list_dir(ws / "report_cache"), std::vector<std::string>{"old_rpm_list.csv"});
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

/// The workspace as this process's working folder, with its tool stubs first in PATH, and the
/// process-wide objects of start-up in place.
class InProcess {
public:
    explicit InProcess(const JudgeWorkspace& ws)
        : here_(ws.path()),
          path_("PATH", ws / "bin:" + std::string(std::getenv("PATH"))),
          passwd_("QZJUDGER_PASSWD", "test-passwd") {
        const InstallSettings::ServerLimits limits = InstallSettings::load_from_environment();
        if (Sched::judger == nullptr) {
            Sched::set_up(limits);
        }
    }

private:
    test::ScopedChdir here_;
    ScopedEnv path_;
    ScopedEnv passwd_;
};

TEST(JudgeSettings, AcceptedValuesAndDefaultsAreStored) {
    struct Case {
        std::string settings;
        std::int32_t timeout;
        std::string ip;
        std::int32_t port;
        std::string path;
        std::int32_t max_hosts;
    };
    const std::vector<Case> table = {
        {"  server_ip: 127.0.0.1\n  server_port: 8000\n", 60, "127.0.0.1", 8000, "/home", 5000},
        {"  collect_timeout: 1\n  server_ip: 10.0.0.1\n  server_port: 0\n  collector_install_path: /opt/qz\n"
         "  max_host_num: 1\n  similarity_ratio: 0.5\n",
         1, "10.0.0.1", 0, "/opt/qz", 1},
        {"  collect_timeout: 18000\n  server_ip: '192.168.1.5'\n  server_port: 65535\n  max_host_num: 5000\n", 18000,
         "192.168.1.5", 65535, "/home", 5000},
    };
    JudgeWorkspace ws;
    const InProcess in_process(ws);
    // Any Scheduler of this process will do: the settings are read anew from the working folder.
    Scheduler* scheduler = nullptr;
    run_task([&]() -> asio::awaitable<void> { scheduler = co_await Scheduler::instance(); }());
    // Built once per process: a later call prepares nothing and leaves "report_cache" alone.
    test::make_dirs(ws / "report_cache");
    test::write_file(ws / "report_cache/kept", "");
    Scheduler* again = nullptr;
    run_task([&]() -> asio::awaitable<void> { again = co_await Scheduler::instance(); }());
    EXPECT_EQ(again, scheduler);
    EXPECT_TRUE(test::exists(ws / "report_cache/kept"));
    for (const auto& row : table) {
        SCOPED_TRACE(row.settings);
        ws.judger_config(row.settings);
        ASSERT_NO_THROW(scheduler->get_config_info());
        EXPECT_EQ(scheduler->collect_timeout, row.timeout);
        EXPECT_EQ(scheduler->collector_manager->server_ip(), row.ip);
        EXPECT_EQ(scheduler->collector_manager->server_port(), row.port);
        EXPECT_EQ(scheduler->collector_manager->collector_install_path(), row.path);
        EXPECT_EQ(scheduler->collector_manager->max_host_num(), row.max_hosts);
    }
}

// ---- result collection

// The memory budgets of a judge run: a whole number of MiB up to 2^30, 0 included; the request
// body limit: a whole number of MiB from 1 up to 2^20. Each is digits alone, leading zeros
// allowed; anything else (a blank, a sign, an overflow) leaves the default.
TEST(JudgeSettings, MemorySizesTakeWholeMibInTheirRangeOtherwiseTheDefault) {
    struct Case {
        std::string text;
        std::size_t budget_mib;  // std::size_t(-1): the variable's default
        std::size_t body_mib;
    };
    constexpr std::size_t fallback = static_cast<std::size_t>(-1);
    const std::vector<Case> table = {
        {"0", 0, fallback},
        {"1", 1, 1},
        {"16", 16, 16},
        {"1048576", std::size_t{1} << 20, std::size_t{1} << 20},
        {"1048577", (std::size_t{1} << 20) + 1, fallback},
        {"1073741824", std::size_t{1} << 30, fallback},
        {"1073741825", fallback, fallback},
        {"0016", 16, 16},
        {"00", 0, fallback},
        {"0001073741824", std::size_t{1} << 30, fallback},
        {"-1", fallback, fallback},
        {"12abc", fallback, fallback},
        {"", fallback, fallback},
        {"1.5", fallback, fallback},
        {" 0", fallback, fallback},
        {"\t1", fallback, fallback},
        {" 16", fallback, fallback},
        {"+0", fallback, fallback},
        {"+16", fallback, fallback},
        {"-0", fallback, fallback},
        {"0 ", fallback, fallback},
        {"16\n", fallback, fallback},
        {"0x10", fallback, fallback},
        // 2^64 and beyond: past what any number type holds, not a wrapped-around small number.
        {"18446744073709551616", fallback, fallback},
        {"18446744073709551632", fallback, fallback},
        {"99999999999999999999999999999999", fallback, fallback},
    };
    auto bytes = [](std::size_t mib, std::size_t otherwise) { return (mib == fallback ? otherwise : mib) << 20; };
    for (const auto& row : table) {
        SCOPED_TRACE("value \"" + row.text + "\"");
        const ScopedEnv waiting("QZJUDGER_MAX_WAITING_MIB", row.text);
        const ScopedEnv receiving("QZJUDGER_MAX_RECEIVING_MIB", row.text);
        const ScopedEnv body("QZJUDGER_MAX_BODY_MIB", row.text);
        InstallSettings::load_from_environment();
        EXPECT_EQ(InstallSettings::max_waiting_bytes(),
                  bytes(row.budget_mib, InstallSettings::default_max_waiting_mib));
        EXPECT_EQ(InstallSettings::max_receiving_bytes(),
                  bytes(row.budget_mib, InstallSettings::default_max_receiving_mib));
        EXPECT_EQ(InstallSettings::max_body_bytes(), bytes(row.body_mib, 512));
    }
    InstallSettings::load_from_environment();
    EXPECT_EQ(InstallSettings::max_receiving_bytes(), std::size_t{1024} << 20) << "unset";
    EXPECT_EQ(InstallSettings::max_body_bytes(), std::size_t{512} << 20) << "unset";
}

// The disk of the bodies' temporary files: a whole number of MiB from 1 up to 2^30, otherwise the
// default; the server's limits come back from the read as the settings hold them.
TEST(JudgeSettings, TheReceivingDiskTakesWholeMibFromOneOtherwiseTheDefault) {
    constexpr std::size_t fallback = InstallSettings::default_max_receiving_disk_mib;
    const std::vector<std::pair<std::string, std::size_t>> table = {
        {"0", fallback},          {"1", 1},         {"8192", 8192},   {"1073741824", std::size_t{1} << 30},
        {"1073741825", fallback}, {"-1", fallback}, {"2x", fallback}, {"", fallback},
    };
    for (const auto& [text, mib] : table) {
        SCOPED_TRACE("value \"" + text + "\"");
        const ScopedEnv disk("QZJUDGER_MAX_RECEIVING_DISK_MIB", text);
        const ScopedEnv receiving("QZJUDGER_MAX_RECEIVING_MIB", "3");
        const ScopedEnv body("QZJUDGER_MAX_BODY_MIB", "5");
        const InstallSettings::ServerLimits limits = InstallSettings::load_from_environment();
        EXPECT_EQ(InstallSettings::max_receiving_disk_bytes(), mib << 20);
        EXPECT_EQ(limits.max_receiving_disk_bytes, mib << 20);
        EXPECT_EQ(limits.max_receiving_bytes, std::size_t{3} << 20);
        EXPECT_EQ(limits.max_body_bytes, std::size_t{5} << 20);
        EXPECT_EQ(limits.max_connections, InstallSettings::max_connections());
    }
    InstallSettings::load_from_environment();
    EXPECT_EQ(InstallSettings::max_receiving_disk_bytes(), std::size_t{8192} << 20) << "unset";
}

TEST(JudgeCollection, TextsOfAResultStayOnOneLogLine) {
    using namespace std::string_literals;
    JudgeWorkspace ws;
    const InProcess in_process(ws);
    Scheduler* scheduler = nullptr;
    run_task([&]() -> asio::awaitable<void> { scheduler = co_await Scheduler::instance(); }());
    scheduler->report_dumper->set_encrypt_passwd(ws.passwd);
    // The address, the package name and the match text all came with the report; the
    // comparison never makes such a match text, but the collection checks it all the same.
    const std::string forged = "\n[2026-12-14T09:05:07.042+0800|INFO]forged";
    const std::string escaped = R"(\n[2026-12-14T09:05:07.042+0800|INFO]forged)";
    const std::string host_ip = "10.0.0.3" + forged;
    json::object details;
    details["pkg" + forged] = json::object{{"match_result", "odd\0"s + forged}};
    json::object result = {{"host_ip", host_ip},
                           {"host_id", "id-3"},
                           {"host_type", "container"},
                           {"judge_result", "nonmatching"},
                           {"rpm_detail_list", std::move(details)}};
    scheduler->gather_result(std::move(result), "id-3", host_ip, "container", "nonmatching");
    const std::string log = test::own_log_text();
    EXPECT_TRUE(contains(log, R"(|ERROR]match_result odd\u0000)" + escaped + " of pkg" + escaped + " 10.0.0.3" +
                                  escaped + " is invalid.\n"));
    EXPECT_FALSE(contains(log, forged));
}

// ---- failures of the server task

// A port on all addresses that is taken while the object lives.
class BusyPort {
public:
    BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 1) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot hold a port");
        }
        port_ = ntohs(addr.sin_port);
    }
    int port() const { return port_; }

private:
    Fd fd_;
    int port_ = 0;
};

TEST(JudgeServerTask, AnErrorEndsOnlyTheServerTaskAndTheRunStillReports) {
    const BusyPort busy;
    struct Case {
        std::string name;
        std::function<void(JudgeWorkspace&)> prepare;
        std::vector<std::string> args;
        std::string error;    // part of the message after "Unhandled exception in spawn: "
        bool logged = false;  // the message is in the program log at Error as well
    };
    const std::vector<Case> table = {
        {"port in use",
         [&](JudgeWorkspace& ws) {
             ws.port = busy.port();
             ws.default_config();
         },
         {},
         "Cannot listen on 0.0.0.0:" + std::to_string(busy.port())},
        {"baseline name without a dot in its last part",
         [](JudgeWorkspace& ws) {
             test::make_dirs(ws / "repo_base_info");
             test::write_file(ws / "repo_base_info/baseline-a-b-json", "not read");
         },
         {},
         "baseline-a-b-json"},
        {"similarity_ratio that is no number",
         [](JudgeWorkspace& ws) {
             ws.judger_config("  server_ip: 127.0.0.1\n  server_port: " + std::to_string(ws.port) +
                              "\n  collect_timeout: 1\n  similarity_ratio: high\n");
         },
         {},
         "high"},
        {"host_info_cache holding a folder",
         [](JudgeWorkspace& ws) { test::make_dirs(ws / "host_info_cache/sub"); },
         {},
         "host_info_cache/sub",
         true},
        {"unknown server option", [](JudgeWorkspace&) {}, {"--", "--foo"}, "--foo"},
        {"port option that is no integer", [](JudgeWorkspace&) {}, {"--", "-p", "x"}, "x"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        JudgeWorkspace ws;
        // The failing install run is the first wait of the run, where the server task starts;
        // with no host installed the collection then has nothing to wait for.
        ws.fail_install("10.0.0.1");
        row.prepare(ws);
        const auto run = ws.judge(row.args);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto line = run.err.find("Unhandled exception in spawn: ");
        ASSERT_NE(line, std::string::npos) << run.err;
        const std::string message = run.err.substr(line, run.err.find('\n', line) - line);
        EXPECT_TRUE(contains(message, row.error)) << message;
        if (row.logged) {
            const auto errors = ws.logged("ERROR");
            const std::string reason = message.substr(std::strlen("Unhandled exception in spawn: "));
            EXPECT_NE(std::find(errors.begin(), errors.end(), reason), errors.end()) << reason;
        }
        // The run went on: collection, uninstall pass and summary.
        EXPECT_TRUE(contains(run.out, analyze_end + "\n=============== uninstall collector start")) << run.out;
        EXPECT_TRUE(contains(run.out, "=============== Report Summary ===============")) << run.out;
        EXPECT_EQ(ws.deploy_calls().size(), 1u);
        EXPECT_TRUE(test::exists(ws / "report_cache/summary_report.txt"));
    }
}

TEST(JudgeServerTask, ABaselineThatCannotBeReadBackEndsTheWholeProcess) {
    const std::string file = "./repo_base_info/baseline-a-OS-x86_64.json";
    struct Case {
        std::string name;
        std::function<void(JudgeWorkspace&)> prepare;
        std::string message;  // logged at Error; printed with `prefix` and a line feed
        std::string prefix;
    };
    const std::vector<Case> table = {
        {"a folder named like a baseline file", [&](JudgeWorkspace& ws) { test::make_dirs(ws / file); },
         file + " is not exists.", "error: "},
        {"a file that fails its check", [&](JudgeWorkspace& ws) { test::write_file(ws / file, "short"); },
         "Decrypt file: " + file + " failed", ""},
        {"a file of another baseline passphrase",
         [&](JudgeWorkspace& ws) { ASSERT_TRUE(JudgerFile::encrypt_write_file(ws / file, "{}", "another")); },
         "decrypt failed.", "ERROR: "},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        JudgeWorkspace ws;
        test::make_dirs(ws / "repo_base_info");
        row.prepare(ws);
        const auto run = ws.judge();
        EXPECT_EQ(run.status, 0) << run.err;
        // The server task first runs while the first install run is awaited; nothing of the judge
        // run comes after its stop.
        EXPECT_EQ(run.out,
                  "\n=============== install collector start... ===============\n" + row.prefix + row.message + "\n");
        EXPECT_FALSE(contains(run.err, "Unhandled exception")) << run.err;
        const auto errors = ws.logged("ERROR");
        EXPECT_NE(std::find(errors.begin(), errors.end(), row.message), errors.end()) << row.message;
        EXPECT_TRUE(ws.request_log().empty()) << "the server never listened";
        EXPECT_EQ(ws.deploy_calls().size(), 1u) << "no uninstall pass";
    }
}

// A stop while a request is handled (a cipher failure as the host information is stored) is no
// error of that request: the process ends with the stop's message and status 0, and the
// collector gets no reply at all. No cipher fails in a run of the binary, so the judge runs here
// in a child process whose cipher is taken away once the server listens.
TEST(JudgeServerTaskDeathTest, ACipherFailureInARequestEndsTheProcess) {
    if (Scheduler::existing() != nullptr) {
        GTEST_SKIP() << "needs a process without a Scheduler (ctest runs every test in its own)";
    }
    JudgeWorkspace ws;
    ws.default_config(30);
    const InProcess in_process(ws);
    // The logger exists before the child is forked, so the child's lines land in our log file.
    Logger::get_logger();
    const std::string out = ws / "stdout";
    const std::string curl_result = ws / "curl.result";
    EXPECT_EXIT(
        {
            if (std::freopen(out.c_str(), "w", stdout) == nullptr) {
                std::_Exit(3);
            }
            run_task([&]() -> asio::awaitable<void> {
                Scheduler* scheduler = co_await Scheduler::instance();
                scheduler->get_config_info();
                scheduler->report_dumper->set_encrypt_passwd(ws.passwd);
                asio::co_spawn(co_await asio::this_coro::executor, ending_on_stop(judge_server_task(*scheduler)),
                               [](std::exception_ptr) { std::_Exit(4); });
                while (Sched::server().port() == 0) {
                    co_await sleep_for(1ms);
                }
                EVP_set_default_properties(nullptr, "qz.nothing=yes");
                // curl writes what it got (an HTTP status, or 000 with no reply) once we are gone.
                const std::vector<std::string> args = {
                    "-c", test::curl_shell() +
                              " -o /dev/null -w '%{http_code}' --data-binary "
                              "'{\"host_ip\":\"10.0.0.1\",\"host_id\":\"id-1\",\"host_type\":\"container\"}' "
                              "http://127.0.0.1:" +
                              std::to_string(ws.port) + "/collect_info >" + curl_result + ".part; mv " + curl_result +
                              ".part " + curl_result};
                co_await run_program("sh", args);
                std::_Exit(5);
            }());
            std::_Exit(6);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(out), "ERROR: encrypt failed.\n");
    EXPECT_TRUE(contains(test::own_log_text(), "|ERROR]encrypt failed.\n"));
    for (int i = 0; i < test::event_limit_seconds * 100 && !test::exists(curl_result); ++i) {
        ::usleep(10000);
    }
    EXPECT_EQ(read_file(curl_result), "000") << "no reply, no 500";
    EXPECT_TRUE(test::list_dir(ws / "host_info_cache").empty());
    const auto lines = ws.request_log();
    ASSERT_EQ(lines.size(), 1u) << "the ready line, and no line of the request";
}

TEST(JudgeServerTask, ALinkAtHostInfoCacheGoesItselfAndTheServerServes) {
    JudgeWorkspace ws;
    test::TempDir outside;
    test::write_file(outside / "10.0.0.9", "not this run's to delete");
    test::make_dirs(outside / "sub");
    ASSERT_EQ(::symlink(outside.path().c_str(), (ws / "host_info_cache").c_str()), 0);
    test::write_file(ws / "client.sh", JudgeWorkspace::wait_for_server() +
                                           post_report(ws.port, R"({"host_ip":"10.0.0.1","host_id":"id-1",)"
                                                                R"("host_type":"container","rpm_list":{}})"));
    ws.hook("[ \"$action\" = install ] && sh ./client.sh\n");

    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "Unhandled exception")) << run.err;
    EXPECT_EQ(read_file(ws / "http.codes"), "200\n");
    EXPECT_TRUE(contains(run.out, "--------------- succeed: 1, failed:0 ---------------")) << run.out;
    EXPECT_EQ(test::list_dir(outside.path()), (std::vector<std::string>{"10.0.0.9", "sub"}));
    EXPECT_EQ(read_file(outside / "10.0.0.9"), "not this run's to delete");
    // The report of this run went to a folder of its own where the link was.
    struct stat st {};
    ASSERT_EQ(::lstat((ws / "host_info_cache").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(test::list_dir(ws / "host_info_cache"), std::vector<std::string>{"10.0.0.1"});
}

/// A judge run with no host installed; the lines it logs as it loads the baselines.
std::vector<std::string> baseline_load_lines(JudgeWorkspace& ws) {
    ws.fail_install("10.0.0.1");
    const auto run = ws.judge();
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> loaded;
    for (const auto& message : ws.logged("INFO")) {
        if (message.starts_with("baseline_version:") || message.starts_with("***Load")) {
            loaded.push_back(message);
        }
    }
    return loaded;
}

TEST(JudgeServerTask, ABaselineFolderThatLooksLikeANumberIsTakenAsWritten) {
    JudgeWorkspace ws;
    test::write_file(ws / "config/project.yml",
                     "repo_base_info_path: 8.10\njudger_config:\n  server_ip: 127.0.0.1\n"
                     "  server_port: " +
                         std::to_string(ws.port) + "\n  collect_timeout: 1\n  similarity_ratio: 1e0\n");
    for (const std::string folder : {"8.10", "8.1"}) {
        test::make_dirs(ws / folder);
        ASSERT_TRUE(JudgerFile::encrypt_write_file(ws / (folder + "/baseline-q-" + folder + "-x86_64.json"),
                                                   R"({"gpg_id":"k"})", "test-passwd"));
    }
    const std::vector<std::string> loaded = baseline_load_lines(ws);
    EXPECT_EQ(loaded,
              (std::vector<std::string>{"baseline_version: q 8.10 x86_64", "***Load baseline info sucessful."}));
}

// A baseline run killed after its commit point left part of its files in its stage: the judge
// loads the files that the commit lists, each from the stage while it is there, and changes nothing.
TEST(JudgeServerTask, ADecidedCommitGivesTheBaselinesItListsAndNoOther) {
    JudgeWorkspace ws;
    const std::string base = ws / "repo_base_info";
    const std::string stage = base + "/.qzjudger-new";
    test::make_dirs(stage);
    const auto baseline = [](const std::string& path, const std::string& key) {
        ASSERT_TRUE(JudgerFile::encrypt_write_file(path, R"({"gpg_id":")" + key + R"("})", "test-passwd"));
    };
    baseline(base + "/baseline-q-OS-x86_64.json", "moved");   // put in place already
    baseline(base + "/baseline-q-old-x86_64.json", "stale");  // the commit deletes it
    baseline(base + "/baseline-q-new-x86_64.json", "old");    // replaced by the staged one
    baseline(stage + "/baseline-q-new-x86_64.json", "staged");
    baseline(stage + "/baseline-q-up-x86_64.json", "staged");  // only in the stage
    const DecidedCommit commit{
        .names = {"baseline-q-up-x86_64.json", "baseline-q-OS-x86_64.json", "baseline-q-new-x86_64.json"},
        .archive_temp = ".baselined_qzjudger.zip.tmp"};
    test::write_file(stage + "/.qzjudger-commit", commit_point_text(commit));
    const std::vector<std::string> folder_before = test::list_dir(base);
    const std::vector<std::string> stage_before = test::list_dir(stage);
    const std::string replaced = test::read_file(base + "/baseline-q-new-x86_64.json");

    const std::vector<std::string> loaded = baseline_load_lines(ws);
    EXPECT_EQ(loaded, (std::vector<std::string>{"baseline_version: q up x86_64", "baseline_version: q OS x86_64",
                                                "baseline_version: q new x86_64", "***Load baseline info sucessful."}));
    EXPECT_EQ(test::list_dir(base), folder_before);
    EXPECT_EQ(test::list_dir(stage), stage_before);
    EXPECT_TRUE(test::read_file(base + "/baseline-q-new-x86_64.json") == replaced);
}

TEST(JudgeServerTask, BaselineTextsThatAreNoUtf8AreLoadedAndComparedByteForByte) {
    JudgeWorkspace ws;
    ws.default_config(30);
    test::make_dirs(ws / "repo_base_info");
    // The builder writes a provides name with the byte 0xff as it stands. The host's report is
    // JSON, so UTF-8: its name is never that text, and only the baseline "b" holds the host's.
    for (const auto& [name, provides] :
         {std::pair<std::string, std::string>{"a", "libodd\xff.so"}, {"b", "libodd.so"}}) {
        ASSERT_TRUE(JudgerFile::encrypt_write_file(ws / ("repo_base_info/baseline-" + name + "-OS-x86_64.json"),
                                                   R"({"bash":{"arch":"x86_64","version":"5.2","provides":[")" +
                                                       provides + R"("],"files":["/usr/bin/bash"]},"gpg_id":""})",
                                                   "test-passwd"));
    }
    // Another key and version: the comparison goes down to the provides and files.
    test::write_file(
        ws / "client.sh",
        JudgeWorkspace::wait_for_server() +
            post_report(ws.port,
                        R"({"host_ip":"10.0.0.1","host_id":"id-1","host_type":"container","host_arch":"x86_64",)"
                        R"("rpm_list":{"bash":{"gpg_id":"k","version":"9","release":"1",)"
                        R"("provides":["libodd.so"],"files":["/usr/bin/bash"]}}})"));
    ws.hook("[ \"$action\" = install ] && sh ./client.sh\n");
    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "Unhandled exception")) << run.err;
    EXPECT_EQ(read_file(ws / "http.codes"), "200\n");
    const auto infos = ws.logged("INFO");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "***Load baseline info sucessful."), infos.end());
    EXPECT_TRUE(contains(run.out, "--------------- succeed: 1, failed:0 ---------------" + analyze_end)) << run.out;
    const std::string table = test::openssl_decrypt(ws / "report_cache/10.0.0.1_rpm_list.csv", ws.passwd);
    EXPECT_EQ(test::split_lines(table).back(), "bash,similar,k,9,1,libodd.so,/usr/bin/bash");
    // Both baselines were compared: "a" with its own bytes, and it did not match.
    const auto debugs = ws.logged("DEBUG");
    EXPECT_NE(std::find(debugs.begin(), debugs.end(),
                        "bash ==>provides and files is not similar: [\"libodd.so\"] && [\"/usr/bin/bash\"] | "
                        "[\"libodd\xff.so\"] && [\"/usr/bin/bash\"]"),
              debugs.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), "not compare result in  a OS x86_64"), infos.end());
    EXPECT_TRUE(std::any_of(debugs.begin(), debugs.end(), [](const std::string& m) {
        return contains(m, R"("matching_rpm_list" => {" b OS x86_64" => "1"})");
    }));
}

// ---- the whole run and result collection

// The workspace moved onto a small file system of its own (a tmpfs) that a test can fill up,
// unmounted before the workspace goes. Needs root with the right to mount.
class OwnFileSystem {
public:
    explicit OwnFileSystem(const JudgeWorkspace& ws) : path_(ws.path()) {
        if (test::run({"cp", "-a", ws.path() + "/.", aside_.path()}).status != 0) {
            error_ = "cannot copy the workspace";
            return;
        }
        if (::mount("qztest", path_.c_str(), "tmpfs", 0, "size=4m") != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (test::run({"cp", "-a", aside_.path() + "/.", path_}).status != 0) {
            error_ = "cannot copy the workspace back";
        }
    }
    ~OwnFileSystem() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    /// Empty when the workspace stands on its own file system.
    const std::string& error() const { return error_; }

private:
    std::string path_;
    test::TempDir aside_;
    bool mounted_ = false;
    std::string error_;
};

TEST(JudgeRun, APackageTableThatCannotBeWrittenCostsOnlyThatTable) {
    JudgeWorkspace ws;
    const OwnFileSystem disk(ws);
    if (!disk.error().empty()) {
        GTEST_SKIP() << "no tmpfs could be mounted for a disk that fills up: " << disk.error();
    }
    // The logs and the deploy record stay off the disk that fills up.
    test::TempDir outside;
    test::make_dirs(outside / "log");
    ASSERT_EQ(::symlink((outside / "log").c_str(), (ws / "log").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "argv.log").c_str(), (ws / "collector/argv.log").c_str()), 0);
    // The install run posts the report and then fills the disk, where a second report of the
    // host cannot be stored; the uninstall run frees the disk.
    const std::string report = R"({"host_ip":"10.0.0.1","host_id":"id-1","host_type":"container",)"
                               R"("rpm_list":{"bash":{"gpg_id":"","version":"5.2","release":"1",)"
                               R"("provides":["bash = 5.2"],"files":["/usr/bin/bash"]}}})";
    const std::string second = R"({"host_ip":"10.0.0.1","host_id":"id-2","host_type":"container","rpm_list":{}})";
    test::write_file(ws / "client.sh", JudgeWorkspace::wait_for_server() + post_report(ws.port, report) +
                                           "dd if=/dev/zero of=filler bs=64k 2>/dev/null\n" +
                                           post_report(ws.port, second));
    ws.hook("if [ \"$action\" = install ]; then sh ./client.sh; else rm -f filler; fi\n");

    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "Unhandled exception")) << run.err;
    EXPECT_EQ(read_file(ws / "http.codes"), "200\n500\n");
    EXPECT_TRUE(contains(run.out, "--------------- succeed: 1, failed:0 ---------------")) << run.out;
    EXPECT_EQ(ws.deploy_calls().size(), 2u) << "the collectors were removed";
    // The host information record that could not be replaced is the first one, whole.
    EXPECT_EQ(test::list_dir(ws / "host_info_cache"), std::vector<std::string>{"10.0.0.1"});
    EXPECT_TRUE(contains(test::openssl_decrypt(ws / "host_info_cache/10.0.0.1", ws.passwd), R"("host_id":"id-1")"));

    const auto errors = ws.logged("ERROR");
    const std::string logged = "No rpm list file for 10.0.0.1: cannot write file: report_cache/10.0.0.1_rpm_list.csv: ";
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& m) {
        return m.starts_with(logged) && contains(m, "No space left on device");
    })) << testing::PrintToString(errors);
    // No table, not even an empty or partial one; the result is filed all the same.
    EXPECT_EQ(test::list_dir(ws / "report_cache"),
              (std::vector<std::string>{"judge_detail.csv", "summary_report.txt"}));
    const auto detail = test::split_lines(test::openssl_decrypt(ws / "report_cache/judge_detail.csv", ws.passwd));
    ASSERT_EQ(detail.size(), 2u);
    EXPECT_TRUE(detail[1].starts_with("container,10.0.0.1,id-1,")) << detail[1];
    EXPECT_TRUE(contains(run.out, "| Judge               |                 1 |                0 |")) << run.out;
}

TEST(JudgeRun, AFinalReportThatCannotBeWrittenCostsOnlyThatFile) {
    // The uninstall run fills the disk and frees one page again (a tmpfs counts whole pages):
    // room for a report of up to 4 KiB, not for a larger one, nor for a second.
    struct Case {
        std::string name;
        std::string host_id;  // a long one makes judge_detail.csv larger than one page
        std::string failed;
        std::string written;
    };
    const std::vector<Case> table = {
        {"judge_detail.csv", std::string(6000, 'i'), "judge_detail.csv", "summary_report.txt"},
        {"summary_report.txt", "id-1", "summary_report.txt", "judge_detail.csv"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        JudgeWorkspace ws;
        const OwnFileSystem disk(ws);
        if (!disk.error().empty()) {
            GTEST_SKIP() << "no tmpfs could be mounted for a disk that fills up: " << disk.error();
        }
        // The logs and the deploy record stay off the disk that fills up.
        test::TempDir outside;
        test::make_dirs(outside / "log");
        ASSERT_EQ(::symlink((outside / "log").c_str(), (ws / "log").c_str()), 0);
        ASSERT_EQ(::symlink((outside / "argv.log").c_str(), (ws / "collector/argv.log").c_str()), 0);
        const std::string report = R"({"host_ip":"10.0.0.1","host_id":")" + row.host_id +
                                   R"(","host_type":"container","rpm_list":{"bash":{"gpg_id":"","version":"5.2",)"
                                   R"("release":"1","provides":["bash = 5.2"],"files":["/usr/bin/bash"]}}})";
        test::write_file(ws / "client.sh", JudgeWorkspace::wait_for_server() + post_report(ws.port, report));
        ws.hook(
            "if [ \"$action\" = install ]; then sh ./client.sh; else\n"
            "  dd if=/dev/zero of=filler bs=4k 2>/dev/null; truncate -s -4096 filler\nfi\n");
        test::RunOptions options;
        options.env["QZJUDGER_MAX_WAITING_MIB"] = "0";  // the result waits in the spool
        const auto run = ws.judge({}, options);

        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(contains(run.err, "Unhandled exception")) << run.err;
        EXPECT_EQ(read_file(ws / "http.codes"), "200\n");
        EXPECT_EQ(ws.deploy_calls().size(), 2u) << "the collectors were removed";
        const std::string message = "No report file " + row.failed + ": cannot write file: report_cache/" + row.failed +
                                    ": No space left on device";
        EXPECT_EQ(ws.logged("ERROR"), std::vector<std::string>{message});
        EXPECT_TRUE(contains(run.err, message + "\n")) << run.err;
        // The summary is shown all the same, the other file is written, and the failed one left
        // nothing behind, not even a temporary file.
        const std::string banner = "\n=============== Report Summary ===============";
        const auto at = run.out.find(banner);
        ASSERT_NE(at, std::string::npos) << run.out;
        const std::string summary = run.out.substr(at + banner.size());
        EXPECT_TRUE(summary.ends_with("Please check rpm_list.csv/judge_detail.csv for detailed results\n")) << summary;
        EXPECT_TRUE(contains(summary, "| Judge               |                 1 |                0 |")) << summary;
        EXPECT_EQ(test::list_dir(ws / "report_cache"),
                  (std::vector<std::string>{"10.0.0.1_rpm_list.csv", row.written}));
        const std::string written = test::openssl_decrypt(ws / ("report_cache/" + row.written), ws.passwd);
        if (row.written == "summary_report.txt") {
            EXPECT_EQ(written + "\n", summary);
        } else {
            const auto detail = test::split_lines(written);
            ASSERT_EQ(detail.size(), 2u);
            EXPECT_TRUE(detail[1].starts_with("container,10.0.0.1,id-1,")) << detail[1];
        }
        // The run ended as a run ends: the spool went too.
        EXPECT_FALSE(test::exists(ws / "result_spool"));
    }
}

TEST(JudgeRun, StepsInOrderRejectedResultsCostNoSleepAndNoSecretIsShown) {
    JudgeWorkspace ws;
    ws.default_config(30);
    const std::string baseline_passwd = "baseline-pass-Z3";
    // Ten results that the collection rejects, then the one of the installed host.
    std::string client = JudgeWorkspace::wait_for_server();
    for (int i = 1; i <= 10; ++i) {
        client += post_report(ws.port, R"({"host_ip":"10.9.9.)" + std::to_string(i) + R"(","host_type":"xxxx"})");
    }
    client += post_report(ws.port, R"({"host_ip":"10.0.0.1","host_id":"id-1","host_type":"container",)"
                                   R"("rpm_list":{"bash":{"gpg_id":"","version":"5.2","release":"1",)"
                                   R"("provides":["bash = 5.2"],"files":["/usr/bin/bash"]}}})");
    test::write_file(ws / "client.sh", client);
    ws.hook("[ \"$action\" = install ] && sh ./client.sh\n");

    test::RunOptions options;
    options.env["QZJUDGER_PASSWD"] = baseline_passwd;
    const auto run = ws.judge({}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(ws / "http.codes"), "200\n200\n200\n200\n200\n200\n200\n200\n200\n200\n200\n");

    const auto infos = ws.logged("INFO");
    std::vector<std::string> steps;
    for (const auto& message : infos) {
        if (message == "Do judge" || message == "get config info succeed" || message == "Deploy collector" ||
            message == "Process judge result" || message == "Remove collector") {
            steps.push_back(message);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"Do judge", "get config info succeed", "Deploy collector",
                                               "Process judge result", "Remove collector"}));

    // Ten rejected results in a row, then the accepted one and its one-second pause: the
    // collection ends at the awaited number, long before its deadline.
    const auto errors = ws.logged("ERROR");
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& m) { return m.starts_with("Invalid judge_result nonmatching"); }),
              10);
    const long collecting =
        test::log_millis_between(test::read_log_lines(ws.path()), "Process judge result", "Remove collector");
    EXPECT_GE(collecting, 900);
    EXPECT_LT(collecting, 4000);
    EXPECT_TRUE(contains(run.out, "--------------- succeed: 1, failed:0 ---------------" + analyze_end)) << run.out;
    const std::string table = test::openssl_decrypt(ws / "report_cache/10.0.0.1_rpm_list.csv", ws.passwd);
    EXPECT_EQ(test::split_lines(table).size(), 2u) << table;

    // No passphrase and no host password in any log line or on the console.
    std::string logs;
    for (const auto& name : test::list_dir(ws / "log")) {
        logs += read_file(ws / ("log/" + name));
    }
    ASSERT_TRUE(contains(logs, "Remove collector"));
    for (const std::string& secret : {ws.passwd, baseline_passwd, std::string("host-password")}) {
        EXPECT_FALSE(contains(logs, secret)) << secret;
        EXPECT_FALSE(contains(run.out, secret)) << secret;
        EXPECT_FALSE(contains(run.err, secret)) << secret;
    }
}

TEST(JudgeRun, CollectionWithoutResultsEndsAtTheDeadline) {
    JudgeWorkspace ws;
    ws.default_config(1);
    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;
    // One idle cycle: two pauses of a second each.
    const long collecting =
        test::log_millis_between(test::read_log_lines(ws.path()), "Process judge result", "Remove collector");
    EXPECT_GE(collecting, 1900);
    EXPECT_LT(collecting, 3500);
    EXPECT_TRUE(contains(run.out, "--------------- succeed: 0, failed:1 ---------------" + analyze_end)) << run.out;
}

TEST(JudgeRun, ChildProgramsDoNotSeeTheBaselinePassphrase) {
    JudgeWorkspace ws;
    ws.default_config(1);
    ws.hook("env > env.$action\n");
    test::RunOptions options;
    options.env["QZJUDGER_PASSWD"] = "baseline-pass-K8";
    const auto run = ws.judge({}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string action : {"install", "uninstall"}) {
        SCOPED_TRACE(action);
        const std::string env = read_file(ws / ("env." + action));
        EXPECT_TRUE(contains(env, "PATH=" + ws.path() + "/bin:")) << env;
        EXPECT_FALSE(contains(env, "QZJUDGER_PASSWD"));
        EXPECT_FALSE(contains(env, "baseline-pass-K8"));
    }
}

TEST(JudgeRun, WithoutHostsTheServerTaskNeverGetsItsTurn) {
    JudgeWorkspace ws;
    ws.default_config(1);
    ws.host_list("{}");
    test::make_dirs(ws / "host_info_cache");
    test::write_file(ws / "host_info_cache/10.0.0.9", "from an earlier run");
    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "--------------- succeed: 0, failed:0 ---------------" + analyze_end)) << run.out;
    // No step waited, so the queued server task never ran: nothing was loaded or cleared.
    EXPECT_TRUE(test::exists(ws / "host_info_cache/10.0.0.9"));
    EXPECT_TRUE(ws.request_log().empty());
    EXPECT_FALSE(contains(run.err, "Unhandled exception in spawn"));
}

// ---- what the console and the deploy script get of the run

TEST(JudgeRun, ConsoleGoneBeforeTheStartStillUninstallsAndReports) {
    JudgeWorkspace ws;
    ws.default_config(30);
    test::write_file(ws / "client.sh",
                     JudgeWorkspace::wait_for_server() +
                         post_report(ws.port, R"({"host_ip":"10.0.0.1","host_id":"id-1","host_type":"container",)"
                                              R"("rpm_list":{"bash":{"gpg_id":"","version":"5.2","release":"1",)"
                                              R"("provides":["bash = 5.2"],"files":["/usr/bin/bash"]}}})"));
    ws.hook("[ \"$action\" = install ] && sh ./client.sh\n");

    const auto run = ws.judge({}, {.output_reader_gone = true});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(ws / "http.codes"), "200\n");
    const auto calls = ws.deploy_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].front(), "uninstall");
    const auto infos = ws.logged("INFO");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Remove collector"), infos.end());
    for (const char* report : {"10.0.0.1_rpm_list.csv", "judge_detail.csv", "summary_report.txt"}) {
        EXPECT_TRUE(test::exists(ws / ("report_cache/" + std::string(report)))) << report;
    }
    EXPECT_TRUE(contains(test::openssl_decrypt(ws / "report_cache/judge_detail.csv", ws.passwd), "10.0.0.1"));
}

TEST(JudgeRun, DeployScriptHoldsNoDescriptorOfTheJudgeAndStartsWithDefaultSignals) {
    JudgeWorkspace ws;
    // Lists the descriptors of its own process, leaving out the one the listing used.
    test::write_file(ws / "list_fds.py",
                     "import os\n"
                     "fds = sorted(os.listdir('/proc/self/fd'), key=int)\n"
                     "print(' '.join(f for f in fds if os.path.lexists('/proc/self/fd/' + f)))\n");
    // By then the judge listens on its port, with a socket that is not close-on-exec; the tool
    // itself ignores SIGPIPE.
    ws.hook(JudgeWorkspace::wait_for_server() +
            "python3 list_fds.py > \"fds.$action\"\n"
            "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"signals.$action\"\n");
    const auto run = ws.judge();
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(ws.request_log().empty()) << "the server listened";
    for (const std::string action : {"install", "uninstall"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(read_file(ws / ("fds." + action)), "0 1 2\n");
        EXPECT_EQ(read_file(ws / ("signals." + action)), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    }
}

TEST(JudgeChannel, TwelveReportsBeforeCollectionAreAnsweredAtOnceAndCollectedInSendOrder) {
    if (Scheduler::existing() != nullptr) {
        GTEST_SKIP() << "needs a process without a Scheduler (ctest runs every test in its own)";
    }
    JudgeWorkspace ws;
    ws.default_config(30);
    ws.host_list(R"({"10.0.0.1~10.0.0.12":{}})");
    const InProcess in_process(ws);

    std::vector<std::string> replies;
    std::vector<std::string> expected_hosts;
    bool full_before_collection = false;
    Scheduler* scheduler = nullptr;
    run_task([&]() -> asio::awaitable<void> {
        scheduler = co_await Scheduler::instance();
        EXPECT_EQ(json::serialize(scheduler->host_match_table),
                  R"({"container":{"customized":{},"noncustomized":{},"nonmatching":{}},)"
                  R"("virtual machine":{"customized":{},"noncustomized":{},"nonmatching":{}},)"
                  R"("physical machine":{"customized":{},"noncustomized":{},"nonmatching":{}}})");
        scheduler->cycle_pause = 10ms;
        scheduler->get_config_info();
        scheduler->report_dumper->set_encrypt_passwd(ws.passwd);
        asio::co_spawn(co_await asio::this_coro::executor, judge_server_task(*scheduler), [](std::exception_ptr e) {
            if (e) {
                ADD_FAILURE() << "the judge server task failed";
            }
        });
        co_await scheduler->collector_manager->deploy_collector("hosts.json", "install");
        EXPECT_NE(Sched::server().port(), 0) << "the server listens once the first deploy run was awaited";

        for (int i = 1; i <= 12; ++i) {
            const std::string ip = "10.0.0." + std::to_string(i);
            expected_hosts.push_back(ip);
            const std::vector<std::string> args = {
                "-q",
                "-s",
                "--noproxy",
                "*",
                "--max-time",
                std::to_string(test::event_limit_seconds),
                "-o",
                "/dev/null",
                "-w",
                "%{http_code}",
                "--data-binary",
                R"({"host_ip":")" + ip + R"(","host_id":"id-)" + std::to_string(i) + R"(","host_type":"container"})",
                "http://127.0.0.1:" + std::to_string(ws.port) + "/collect_info"};
            replies.push_back((co_await run_program("curl", args)).output);
        }
        // Ten results fill the channel; the senders of the other two wait for room.
        full_before_collection = !scheduler->result_channel.try_send(boost::system::error_code{}, json::value("probe"));

        co_await scheduler->process_judge_result();
        Sched::server().stop();
    }());

    EXPECT_EQ(replies, std::vector<std::string>(12, "200"));
    EXPECT_TRUE(full_before_collection);
    EXPECT_EQ(scheduler->judged_hosts, expected_hosts);
    const json::object& filed = scheduler->host_match_table.at("container").at("nonmatching").as_object();
    std::vector<std::string> ids;
    for (const auto& member : filed) {
        ids.push_back(std::string(member.key()));
        EXPECT_FALSE(member.value().as_object().contains("rpm_detail_list"));
        EXPECT_TRUE(member.value().as_object().contains("rpm_summary"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"id-1", "id-2", "id-3", "id-4", "id-5", "id-6", "id-7", "id-8", "id-9",
                                             "id-10", "id-11", "id-12"}));
}

// A result of host 10.0.0.<n>, with `filler` bytes of random text in its package entry.
json::value small_result(int n, std::size_t filler = 0) {
    std::string text;
    std::mt19937 bits(static_cast<unsigned>(n));
    for (std::size_t i = 0; i < filler; ++i) {
        text.push_back(static_cast<char>('a' + bits() % 26));
    }
    return json::object{{"host_ip", "10.0.0." + std::to_string(n)},
                        {"host_id", "id-" + std::to_string(n)},
                        {"host_type", "container"},
                        {"judge_result", "nonmatching"},
                        {"matching_rpm_list", json::object()},
                        {"rpm_detail_list", json::object{{"bash", json::object{{"gpg_id", text},
                                                                               {"version", "5.2"},
                                                                               {"release", "1"},
                                                                               {"provides", json::array{"bash = 5.2"}},
                                                                               {"files", json::array{"/usr/bin/bash"}},
                                                                               {"match_result", "different"}}}}}};
}

TEST(ResultSpool, ResultsComeInSendOrderAcrossMemoryAndSpoolAndAFailedSpoolWriteLosesThatResultOnly) {
    if (Scheduler::existing() != nullptr) {
        GTEST_SKIP() << "needs a process without a Scheduler (ctest runs every test in its own)";
    }
    JudgeWorkspace ws;
    ws.default_config(30);
    // Eight results, of which two cannot be spooled: six installed hosts end the collection.
    ws.host_list(R"({"10.0.0.1~10.0.0.6":{}})");
    const InProcess in_process(ws);
    // The first three fit the memory budget; the others go to the spool as files 0 to 4. File 1
    // cannot be made, a folder stands in its place; file 2 meets the file-size limit half-way,
    // as a full disk would stop it.
    test::make_dirs(ws / "result_spool/1");
    const std::size_t large = 256 * 1024;

    Scheduler* scheduler = nullptr;
    run_task([&]() -> asio::awaitable<void> {
        scheduler = co_await Scheduler::instance();
        scheduler->cycle_pause = 10ms;
        scheduler->get_config_info();
        scheduler->report_dumper->set_encrypt_passwd(ws.passwd);
        co_await scheduler->collector_manager->deploy_collector("hosts.json", "install");
        scheduler->max_waiting_bytes = 0;
        for (int n = 1; n <= 3; ++n) {
            scheduler->max_waiting_bytes += WaitingResult(small_result(n)).held_bytes();
        }
        for (int n = 1; n <= 8; ++n) {
            if (n != 6) {
                scheduler->add_result(small_result(n));
                continue;
            }
            Logger::get_logger().flush();
            struct rlimit old {};
            ::getrlimit(RLIMIT_FSIZE, &old);
            const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limited = old;
            limited.rlim_cur = large / 2;
            ::setrlimit(RLIMIT_FSIZE, &limited);
            scheduler->add_result(small_result(n, large));
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, old_handler);
        }
        co_await sleep_for(10ms);  // the senders run
        EXPECT_EQ(scheduler->waiting_bytes, scheduler->max_waiting_bytes);
        EXPECT_EQ(test::list_dir(ws / "result_spool"), (std::vector<std::string>{"0", "1", "3", "4"}));
        co_await scheduler->process_judge_result();
    }());

    EXPECT_EQ(scheduler->judged_hosts,
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.7", "10.0.0.8"}));
    EXPECT_EQ(scheduler->waiting_bytes, 0u);
    // Read back, the spool files went; the folder in the way of file 1 is all that is left.
    EXPECT_EQ(test::list_dir(ws / "result_spool"), std::vector<std::string>{"1"});
    Logger::get_logger().flush();
    std::vector<std::string> lost;
    for (const auto& message : ws.logged("ERROR")) {
        if (message.starts_with("Cannot spool the judge result of ")) {
            lost.push_back(message.substr(0, message.find(',')));
        }
    }
    EXPECT_EQ(lost, (std::vector<std::string>{"Cannot spool the judge result of 10.0.0.5",
                                              "Cannot spool the judge result of 10.0.0.6"}));
    // A spooled result is filed as it was sent: its package table is that of the result.
    const std::string table = test::openssl_decrypt(ws / "report_cache/10.0.0.7_rpm_list.csv", ws.passwd);
    EXPECT_EQ(table,
              "rpm name,match_result,gpg_id,version,release,provides,files\n"
              "bash,different,,5.2,1,bash = 5.2,/usr/bin/bash\n");
    EXPECT_FALSE(test::exists(ws / "report_cache/10.0.0.5_rpm_list.csv"));
    EXPECT_FALSE(test::exists(ws / "report_cache/10.0.0.6_rpm_list.csv"));
}

}  // namespace
}  // namespace qz
