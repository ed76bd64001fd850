// A whole judge run of the built binary with the demo stand-in collector: a baseline of the signed
// test repository, demo hosts whose RPM databases hold all, some re-packed or foreign packages
// (scripts/demo-hosts.sh), then the judge run and the exports of its reports and host information.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/judge_workspace.hpp"
#include "support/rpm_repo.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::contains;
using test::JudgeWorkspace;
using test::read_file;
using test::run;
using test::RunResult;

// Reads a CSV file with Python's csv module: one JSON array of rows.
json::array read_csv(const std::string& path) {
    const RunResult read = run({"python3", "-c",
                                "import csv, json, sys\n"
                                "print(json.dumps(list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))))",
                                path});
    if (read.status != 0) {
        throw std::runtime_error("python could not read " + path + ": " + read.err);
    }
    return parse_json(read.out).as_array();
}

// Runs an export action and unpacks its one archive into `into`; returns the archive's listing.
std::vector<std::string> export_and_unpack(const JudgeWorkspace& ws, const std::string& action,
                                           const std::string& into) {
    // The export runs with the workspace as its working folder, as the baseline run does below, so
    // the tool finds the same config and caches the judge run left there.
    test::RunOptions options;
    options.cwd = ws.path();
    const RunResult exported =
        test::run_qzjudger({"--action", action, "--passwd", ws.passwd, "--export_path", ws / into}, options);
    EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
    const auto archives = test::list_dir(ws / into);
    // Anything other than one archive fails the test and returns an empty listing; callers check
    // for that with ASSERT_FALSE before they index into it.
    if (archives.size() != 1) {
        ADD_FAILURE() << action << " wrote " << archives.size() << " files";
        return {};
    }
    const std::string archive = ws / (into + "/" + archives[0]);
    EXPECT_TRUE(archives[0].ends_with(".tar.gz")) << archives[0];
    // The listing is taken from the archive itself, so its entries are paths inside it, such as
    // "<folder>/judge_detail.csv", which callers split at the first slash.
    const RunResult listed = run({"tar", "-tzf", archive});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The archive is unpacked beside itself in `into`, so the unpacked folder is reached as `into`
    // + "/" + the listing's first path part.
    EXPECT_EQ(run({"tar", "-xzf", archive, "-C", ws / into}).status, 0);
    return test::split_lines(listed.out);
}

TEST(JudgeDemo, HostsAreClassifiedByTheirPackagesAndTheExportsHoldTheDecryptedReports) {
    // Building and signing the test repository needs all four tools; without any one of them the
    // test is skipped rather than failed.
    if (run({"sh", "-c", "command -v rpmbuild && command -v rpmsign && command -v gpg && command -v createrepo_c"})
            .status != 0) {
        GTEST_SKIP() << "rpmbuild, rpmsign, gpg or createrepo_c missing";
    }
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    JudgeWorkspace ws;
    const test::TempDir download;
    const test::TempDir gnupg;
    const test::TempDir demo;

    // The demo collector in place of the recording stand-in.
    ASSERT_EQ(run({"rm", "-rf", ws / "collector"}).status, 0);
    ASSERT_EQ(run({"cp", "-a", std::string(QZ_SOURCE_DIR) + "/collector", ws.path() + "/"}).status, 0);
    // Exactly the packages of the OS folder: every host class can occur.
    test::write_file(ws / "config/base_rpm_list.json", R"(["quzen-base","quzen-meta","quzen-tools","quzen-extra"])");
    // The repository URL is the local HTTP server's, and the ratio 0.9 is the same one passed to
    // demo-hosts.sh below, so the script's expected classes and the judge's verdicts rest on one
    // threshold.
    test::write_file(
        ws / "config/project.yml",
        "repo_base_info_path: repo_base_info\nrepo_download_path: " + download.path() +
            "\nrepo_address:\n  quzen:\n    url: " + server.url() +
            "\n    repo: [OS]\njudger_config:\n  server_ip: 127.0.0.1\n  server_port: " + std::to_string(ws.port) +
            "\n  collect_timeout: " + std::to_string(test::event_limit_seconds) + "\n  similarity_ratio: 0.9\n");

    test::RunOptions baseline_options;
    baseline_options.cwd = ws.path();
    // GNUPGHOME points gpg at an empty temporary folder for this baseline run, not at the home of
    // the user running the test.
    baseline_options.env["GNUPGHOME"] = gnupg.path();
    const RunResult baseline = test::run_qzjudger({"--action", "baseline"}, baseline_options);
    ASSERT_EQ(baseline.status, 0) << baseline.out << baseline.err;
    // Besides the run lock, the baseline holds one file for each architecture of the OS folder:
    // aarch64 and x86_64.
    EXPECT_EQ(test::list_dir(ws / "repo_base_info"),
              (std::vector<std::string>{".qzjudger-run-lock", "baseline-quzen-OS-aarch64.json",
                                        "baseline-quzen-OS-x86_64.json"}));

    const RunResult hosts = run({std::string(QZ_SOURCE_DIR) + "/scripts/demo-hosts.sh", demo.path(), repo.www + "/OS",
                                 ws / "config/base_rpm_list.json", "0.9"});
    ASSERT_EQ(hosts.status, 0) << hosts.out << hosts.err;
    // The script's host list becomes the workspace's hosts.json, which the judge run reads.
    test::write_file(ws / "hosts.json", read_file(demo / "host_list.json"));
    const json::object expected = parse_json(read_file(demo / "expected_classes.json")).as_object();
    std::map<std::string, std::string> expected_classes;
    for (const auto& [address, host_class] : expected) {
        expected_classes[std::string(address)] = std::string(host_class.as_string());
    }
    // ASSERT stops the test here when the script yields another set of hosts, so every later
    // comparison rests on these four addresses and classes.
    ASSERT_EQ(expected_classes, (std::map<std::string, std::string>{{"127.0.0.11", "noncustomized"},
                                                                    {"127.0.0.12", "customized"},
                                                                    {"127.0.0.13", "nonmatching"},
                                                                    {"127.0.0.14", "noncustomized"}}));

    test::RunOptions judge_options;
    judge_options.env["QZ_DEMO_DIR"] = demo.path();
    // The collection and the exchanges of the run each wait for events of their own.
    judge_options.timeout_seconds = 2 * test::event_limit_seconds;
    const RunResult judged = ws.judge({}, judge_options);
    ASSERT_EQ(judged.status, 0) << judged.out << judged.err;
    // Each count line is matched together with the line feed and the banner after it, so a count
    // is checked against its own step. For example, Succeed:4, Failed:1 must appear directly
    // before the install-complete banner.
    for (const char* banner :
         {"=============== install collector start... ===============",
          "--------------- Succeed:4, Failed:1 ---------------\n=============== install collector complete",
          "=============== Analyze hosts start... ===============",
          "--------------- succeed: 4, failed:0 ---------------\n=============== Analyze hosts complete",
          "=============== uninstall collector start... ===============",
          "--------------- Succeed:4, Failed:0 ---------------\n=============== uninstall collector complete",
          "=============== Report Summary ==============="}) {
        EXPECT_TRUE(contains(judged.out, banner)) << banner << "\n" << judged.out;
    }

    // The reports, decrypted.
    const auto reports = export_and_unpack(ws, "export_report", "report-export");
    ASSERT_FALSE(reports.empty());
    // The folder is the first listing entry cut at its first slash; "x/judge_detail.csv" gives
    // "x".
    const std::string folder = reports[0].substr(0, reports[0].find('/'));
    EXPECT_TRUE(folder.ends_with("report")) << folder;
    for (const char* name : {"judge_detail.csv", "summary_report.txt", "127.0.0.11_rpm_list.csv",
                             "127.0.0.12_rpm_list.csv", "127.0.0.13_rpm_list.csv", "127.0.0.14_rpm_list.csv"}) {
        EXPECT_NE(std::find(reports.begin(), reports.end(), folder + "/" + name), reports.end()) << name;
    }
    const std::string unpacked = ws / ("report-export/" + folder);

    const json::array detail = read_csv(unpacked + "/judge_detail.csv");
    // Five rows are the header plus one row for each of the four hosts.
    ASSERT_EQ(detail.size(), 5u);
    // Column 1 holds the host address and column 3 the match type, which the loop below pairs up.
    EXPECT_EQ(detail[0].as_array().at(1), "Host ip");
    EXPECT_EQ(detail[0].as_array().at(3), "Host match type");
    std::map<std::string, std::string> classes;
    for (std::size_t i = 1; i < detail.size(); ++i) {
        const auto& row = detail[i].as_array();
        classes[std::string(row.at(1).as_string())] = std::string(row.at(3).as_string());
    }
    EXPECT_EQ(classes, expected_classes);

    // The re-packed package of the customized host matched by version only.
    std::map<std::string, std::string> matches;
    for (const auto& row : read_csv(unpacked + "/127.0.0.12_rpm_list.csv")) {
        matches[std::string(row.as_array().at(0).as_string())] = std::string(row.as_array().at(1).as_string());
    }
    // Erasing "rpm name" both checks that the header row is there and removes it from the counts
    // below.
    EXPECT_EQ(matches.erase("rpm name"), 1u);
    int similar = 0;
    for (const auto& [name, match] : matches) {
        similar += match == "similar";
        EXPECT_TRUE(match == "same" || match == "similar") << name << " " << match;
    }
    // Four packages remain after the header; exactly one of them is "similar", and every other one
    // is "same".
    EXPECT_EQ(matches.size(), 4u);
    EXPECT_EQ(similar, 1);

    const std::string summary = read_file(unpacked + "/summary_report.txt");
    EXPECT_TRUE(contains(summary, "| Install collector   |                 4 |                1 |")) << summary;
    // The printed summary must contain the whole stored file, so what the console showed and the
    // decrypted report are one text.
    EXPECT_TRUE(contains(judged.out, summary)) << "the printed summary is the stored one";

    // The host information of every judged host, as its collector posted it.
    const auto infos = export_and_unpack(ws, "export_hostInfo", "info-export");
    ASSERT_FALSE(infos.empty());
    const std::string info_folder = infos[0].substr(0, infos[0].find('/'));
    EXPECT_TRUE(info_folder.ends_with("host_info")) << info_folder;
    for (const auto& [address, host_class] : expected_classes) {
        SCOPED_TRACE(address);
        const json::object record =
            parse_json(read_file(ws / ("info-export/" + info_folder + "/" + address))).as_object();
        std::vector<std::string> members;
        for (const auto& member : record) {
            members.push_back(std::string(member.key()));
        }
        // The members are compared as an ordered vector, so both their names and the order in
        // which the record holds them are checked.
        EXPECT_EQ(members, (std::vector<std::string>{"host_ip", "host_id", "host_type", "host_info", "rpm_list"}));
        EXPECT_EQ(record.at("host_ip"), json::value(address));
        std::string hostname = "demo-" + address;
        std::replace(hostname.begin(), hostname.end(), '.', '-');
        EXPECT_EQ(record.at("host_info").at("hostname"), json::value(hostname));
        EXPECT_FALSE(record.at("rpm_list").as_object().empty());
    }
    const json::value first = parse_json(read_file(ws / ("info-export/" + info_folder + "/127.0.0.11")));
    std::vector<std::string> packages;
    for (const auto& member : first.at("rpm_list").as_object()) {
        packages.push_back(std::string(member.key()));
    }
    // The package names are sorted so the comparison does not depend on the order of the rpm_list
    // members.
    std::sort(packages.begin(), packages.end());
    EXPECT_EQ(packages, (std::vector<std::string>{"quzen-base", "quzen-extra", "quzen-meta", "quzen-tools"}));
}

}  // namespace
}  // namespace qz
