// A judge run of the built binary under a small descriptor limit: below a floor it stops before it
// installs anything; above it, a flood of idle connections to
// the judge port takes none of the descriptors the run needs itself, and the child programs start
// with the limit the tool was started with, not the one it raised for itself.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/judge_workspace.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::contains;
using test::JudgeWorkspace;
using test::read_file;

// This process's own soft limit raised to `needed` descriptors, for itself and the peers it
// starts; false when its hard limit is lower.
bool raise_own_limit(rlim_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed) {
        return false;
    }
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = needed;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    return true;
}

// Shell code that posts the report of `address` to the judge at `port`, noting in flood.during
// whether the flood of idle connections was being held then.
std::string post_report(int port, const std::string& address) {
    const std::string body = R"({"host_ip":")" + address + R"(","host_id":"id-)" + address +
                             R"(","host_type":"container","rpm_list":{"bash":{"gpg_id":"","version":"5.2",)"
                             R"("release":"1","provides":["bash = 5.2"],"files":["/usr/bin/bash"]}}})";
    return "[ -f flood.ready ] && echo held >>flood.during\n" + test::post_report(port, body);
}

TEST(JudgeDescriptors, IdleConnectionsBeyondTheDescriptorLimitCostTheRunNothing) {
    constexpr int idle_connections = 1100;
    if (!raise_own_limit(idle_connections + 100)) {
        GTEST_SKIP() << "the flood needs a descriptor limit of at least " << idle_connections + 100;
    }
    JudgeWorkspace ws;
    ws.default_config(30);
    const std::vector<std::string> hosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    ws.host_list(R"({"10.0.0.1":{"password":"p"},"10.0.0.2":{"password":"p"},"10.0.0.3":{"password":"p"}})");
    // The flood: connections that never send a byte, opened once the judge listens (flood.ready
    // tells when all are), held until the peer's standard input ends.
    test::write_file(ws / "flood.py",
                     "import socket, sys, time\n"
                     "port, count, ready, limit = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])\n"
                     "deadline = time.time() + limit\n"
                     "while True:\n"
                     "    try:\n"
                     "        held = [socket.create_connection(('127.0.0.1', port))]\n"
                     "        break\n"
                     "    except OSError:\n"
                     "        if time.time() > deadline:\n"
                     "            sys.exit(1)\n"
                     "        time.sleep(0.02)\n"
                     "held += [socket.create_connection(('127.0.0.1', port)) for _ in range(count - 1)]\n"
                     "open(ready, 'w').close()\n"
                     "sys.stdin.read()\n");
    // The first install waits for the whole flood; every install then has its collector report.
    for (const auto& address : hosts) {
        test::write_file(ws / ("client." + address + ".sh"), post_report(ws.port, address));
    }
    ws.hook(
        "if [ \"$action\" = install ]; then\n"
        "  if [ \"$address\" = 10.0.0.1 ]; then\n" +
        JudgeWorkspace::wait_for_server() + "    for _ in $(seq " + std::to_string(test::event_limit_seconds * 50) +
        "); do [ -f flood.ready ] && break; sleep 0.02; done\n"
        "  fi\n"
        "  sh \"./client.$address.sh\"\n"
        "fi\n");

    test::Pipe hold = test::make_pipe();
    const pid_t flood =
        test::start_child({"python3", ws / "flood.py", std::to_string(ws.port), std::to_string(idle_connections),
                           ws / "flood.ready", std::to_string(test::event_limit_seconds)},
                          {.stdin_fd = hold.read.get()});
    hold.read.reset();
    test::RunOptions options;
    options.descriptor_limit = rlimit{1024, 1024};
    const auto run = ws.judge({}, options);
    hold.write.reset();
    int flood_status = 0;
    ::waitpid(flood, &flood_status, 0);

    EXPECT_EQ(test::exit_status(flood_status), 0) << "the flood reached the judge";
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(ws / "flood.during"), "held\nheld\nheld\n");
    EXPECT_EQ(read_file(ws / "http.codes"), "200\n200\n200\n");
    std::vector<std::string> runs;
    for (const auto& call : ws.deploy_calls()) {
        runs.push_back(call.front());
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"install", "install", "install", "uninstall", "uninstall", "uninstall"}));
    EXPECT_TRUE(contains(run.out, "--------------- succeed: 3, failed:0 ---------------")) << run.out;
    for (const char* report : {"judge_detail.csv", "summary_report.txt"}) {
        EXPECT_TRUE(test::exists(ws / ("report_cache/" + std::string(report)))) << report;
    }
    const std::string detail = test::openssl_decrypt(ws / "report_cache/judge_detail.csv", ws.passwd);
    for (const auto& address : hosts) {
        EXPECT_TRUE(contains(detail, address)) << detail;
    }
}

TEST(JudgeDescriptors, ALimitBelowTheFloorStopsTheRunBeforeAnythingIsInstalled) {
    struct Case {
        rlimit started;
        rlim_t after_raise;  // the limit the run has, the soft one raised to the hard one
    };
    const std::vector<Case> table = {
        {{20, 20}, 20},
        {{127, 127}, 127},
        {{128, 128}, 128},
        // The raise counts: the soft limit alone is no reason to stop.
        {{20, 200}, 200},
    };
    for (const auto& row : table) {
        SCOPED_TRACE("limits " + std::to_string(row.started.rlim_cur) + " " + std::to_string(row.started.rlim_max));
        JudgeWorkspace ws;
        test::RunOptions options;
        options.descriptor_limit = row.started;
        const auto run = ws.judge({}, options);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<std::string> runs;
        for (const auto& call : ws.deploy_calls()) {
            runs.push_back(call.front());
        }
        if (row.after_raise >= 128) {
            EXPECT_EQ(runs, (std::vector<std::string>{"install", "uninstall"}));
            EXPECT_TRUE(contains(run.out, "Report Summary")) << run.out;
            continue;
        }
        const std::string message = "the limit on open descriptors is " + std::to_string(row.after_raise) +
                                    ", and a judge run needs at least 128: raise the hard limit (ulimit -Hn).";
        EXPECT_EQ(run.out, "ERROR: " + message + "\n");
        EXPECT_EQ(runs, std::vector<std::string>{}) << "no deploy-script run";
        const auto errors = ws.logged("ERROR");
        EXPECT_EQ(errors, std::vector<std::string>{message});
        EXPECT_FALSE(test::exists(ws / "report_cache/summary_report.txt"));
    }
}

// The soft and hard limits in a "Max open files" line of /proc/<pid>/limits.
std::string limits_of(const std::string& line) {
    std::istringstream words(line.substr(std::string("Max open files").size()));
    std::string soft;
    std::string hard;
    words >> soft >> hard;
    return soft + " " + hard;
}

TEST(JudgeDescriptors, TheToolRaisesItsOwnLimitAndChildProgramsStartWithTheOneItWasStartedWith) {
    struct Case {
        rlimit started;
        std::string raised;  // the tool's own soft and hard limit during the run
    };
    const std::vector<Case> table = {
        {{256, 1024}, "1024 1024"},
        {{1024, 1024}, "1024 1024"},
        // The raise stops at 65,536.
        {{1024, 70000}, "65536 70000"},
    };
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    for (const auto& row : table) {
        SCOPED_TRACE(row.raised);
        JudgeWorkspace ws;
        // The deploy script's parent is the tool.
        ws.hook(
            "ulimit -n > \"child.$action\"\nulimit -Hn >> \"child.$action\"\n"
            "grep '^Max open files' /proc/$PPID/limits > \"tool.$action\"\n");
        test::RunOptions options;
        options.descriptor_limit = row.started;
        const auto run = ws.judge({}, options);
        // A hard limit above this process's own needs a privilege.
        if (run.status == 125 && row.started.rlim_max > own.rlim_max) {
            std::cout << "skipped: no hard descriptor limit of " << row.started.rlim_max << " could be set\n";
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        for (const std::string action : {"install", "uninstall"}) {
            SCOPED_TRACE(action);
            EXPECT_EQ(read_file(ws / ("child." + action)),
                      std::to_string(row.started.rlim_cur) + "\n" + std::to_string(row.started.rlim_max) + "\n");
            EXPECT_EQ(limits_of(read_file(ws / ("tool." + action))), row.raised);
        }
    }
}

}  // namespace
}  // namespace qz
