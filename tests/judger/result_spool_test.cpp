// Judge runs of the built binary whose waiting results go to the spool: the reports of a run
// are the known-good ones whether its results waited in memory or on disk, and the spool folder
// lasts one run, its files encrypted under the run's passphrase.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/judger_file.hpp"
#include "support/judge_workspace.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::JudgeWorkspace;
using test::post_report;

std::string package(const std::string& gpg_id, const std::string& version, const json::array& provides,
                    const json::array& files) {
    return json::serialize(json::object{
        {"gpg_id", gpg_id}, {"version", version}, {"release", "3.qz"}, {"provides", provides}, {"files", files}});
}

// The provides and files of the four packages of the fixture, with texts that CSV must quote.
struct Packages {
    const json::array bash_provides{"/bin/sh", "config(bash) = 5.2.15-3.qz"};
    const json::array bash_files{"/usr/bin/bash", "/usr/share/doc/bash/README",
                                 "/usr/share/locale/de/LC_MESSAGES/bash.mo"};
    const json::array glibc_provides{"libc.so.6()(64bit)", "ld-linux-x86-64.so.2()(64bit)"};
    const json::array glibc_files{"/usr/lib64/libc.so.6", "/usr/share/locale/fr/LC_MESSAGES/libc.mo"};
    const json::array core_provides{"fileutils = 9.1", "sh-utils"};
    const json::array core_files{"/usr/bin/ls", "/usr/share/doc/coreutils/NEWS"};
    const json::array release_provides{"system-release = 22.03"};
    const json::array release_files{"/etc/quzen, \"release\"", "/etc/os-release"};
};

// The three baselines of the fixture, file name to text: the four packages, bash in a version
// of each baseline's own.
std::vector<std::pair<std::string, std::string>> fixture_baselines(const Packages& p) {
    auto record = [](const std::string& version, const json::array& provides, const json::array& files) {
        return json::object{{"arch", "x86_64"}, {"version", version}, {"provides", provides}, {"files", files}};
    };
    auto baseline = [&](const std::string& bash_version) {
        json::object data{{"bash", record(bash_version, p.bash_provides, p.bash_files)},
                          {"glibc", record("2.36", p.glibc_provides, p.glibc_files)},
                          {"coreutils", record("9.1", p.core_provides, p.core_files)},
                          {"quzen-release", record("22.03", p.release_provides, p.release_files)}};
        data["gpg_id"] = "8934369e9bdb25e3";
        return json::serialize(data);
    };
    return {{"baseline-quzen-OS-x86_64.json", baseline("5.2.15")},
            {"baseline-quzen-update-x86_64.json", baseline("5.2.21")},
            {"baseline-quzen-OS-aarch64.json", baseline("5.2.15")}};
}

// The five reports of the fixture: hosts of every type and class, one host reporting twice and
// one host id reported from two addresses.
std::vector<std::string> fixture_reports(const Packages& p) {
    const std::string key = "8934369e9bdb25e3";
    const std::string other = "0123456789abcdef";
    auto report = [](const std::string& ip, const std::string& id, const std::string& type, const std::string& arch,
                     const std::string& packages) {
        return R"({"host_ip":")" + ip + R"(","host_id":")" + id + R"(","host_type":")" + type + R"(","host_arch":")" +
               arch + R"(","host_info":{"os":"Quzen"},"rpm_list":{)" + packages + "}}";
    };
    const std::string signed_bash = R"("bash":)" + package(key, "5.2.15", p.bash_provides, p.bash_files);
    const std::string signed_glibc =
        R"("glibc":)" + package("8934369E9BDB25E3", "2.36", p.glibc_provides, p.glibc_files);
    const std::string signed_core = R"("coreutils":)" + package(key, "9.1", p.core_provides, p.core_files);
    const std::string signed_release =
        R"("quzen-release":)" + package(key, "22.03", p.release_provides, p.release_files);
    json::array own_core_provides = p.core_provides;
    own_core_provides.emplace_back("coreutils = 9.1.site");
    const std::string rebuilt_glibc = R"("glibc":)" + package(other, "2.36", p.glibc_provides, p.glibc_files);
    const std::string rebuilt_core = R"("coreutils":)" + package(other, "9.1.site", own_core_provides, p.core_files);
    json::array changed_files = p.bash_files;
    changed_files.emplace_back("/opt/site/bash/patch");
    const std::string changed_bash = R"("bash":)" + package(other, "5.1", p.bash_provides, changed_files);
    const std::string foreign = R"("site-agent":)" + package("fedcba9876543210", "2.0", json::array{"site-agent = 2.0"},
                                                             json::array{"/opt/site-agent/bin/agent",
                                                                         "/opt/site-agent/\xc3\xa9t\xc3\xa9.conf"});
    return {
        report("10.0.0.1", "id-a", "container", "x86_64",
               signed_bash + "," + signed_glibc + "," + signed_core + "," + signed_release),
        report("10.0.0.2", "id-b", "virtual machine", "x86_64",
               signed_bash + "," + rebuilt_glibc + "," + rebuilt_core + "," + signed_release),
        report("10.0.0.3", "id-c", "physical machine", "aarch64", changed_bash + "," + signed_glibc + "," + foreign),
        report("10.0.0.1", "id-a", "container", "x86_64",
               signed_bash + "," + rebuilt_glibc + "," + signed_core + "," + signed_release),
        report("10.0.0.4", "id-a", "physical machine", "x86_64", signed_bash + "," + signed_core),
    };
}

// Three baselines of four packages and five reports of hosts of every type and class. Five hosts
// are installed and one of them never reports. The first install run posts the reports, one
// after another.
void prepare_fixture(JudgeWorkspace& ws) {
    const Packages packages{};
    test::write_file(ws / "config/base_rpm_list.json", R"(["bash","glibc","coreutils","quzen-release"])");
    test::make_dirs(ws / "repo_base_info");
    for (const auto& [name, text] : fixture_baselines(packages)) {
        ASSERT_TRUE(JudgerFile::encrypt_write_file(ws / ("repo_base_info/" + name), text, "test-passwd"));
    }
    ws.default_config(30);
    ws.host_list(R"({"10.0.0.1~10.0.0.5":{}})");

    std::string client = JudgeWorkspace::wait_for_server();
    for (const std::string& body : fixture_reports(packages)) {
        client += post_report(ws.port, body);
    }
    test::write_file(ws / "client.sh", client);
    ws.hook("[ \"$action\" = install ] && [ \"$address\" = 10.0.0.1 ] && sh ./client.sh\n");
}

TEST(ResultSpool, ReportsAreTheKnownGoodOnesWhereverTheResultsWaited) {
    struct Case {
        std::string name;
        const char* budget_mib;  // QZJUDGER_MAX_WAITING_MIB, or unset
    };
    const std::vector<Case> table = {
        {"in memory", nullptr},
        {"all in the spool", "0"},
    };
    const std::vector<std::string> reports = {"10.0.0.1_rpm_list.csv", "10.0.0.2_rpm_list.csv", "10.0.0.3_rpm_list.csv",
                                              "10.0.0.4_rpm_list.csv", "judge_detail.csv",      "summary_report.txt"};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        JudgeWorkspace ws;
        prepare_fixture(ws);
        test::RunOptions options;
        if (row.budget_mib != nullptr) {
            options.env["QZJUDGER_MAX_WAITING_MIB"] = row.budget_mib;
        }
        const auto run = ws.judge({}, options);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(test::read_file(ws / "http.codes"), "200\n200\n200\n200\n200\n");
        EXPECT_NE(run.out.find("succeed: 5, failed:0"), std::string::npos) << run.out;
        EXPECT_EQ(test::list_dir(ws / "report_cache"), reports);
        for (const std::string& name : reports) {
            EXPECT_EQ(test::openssl_decrypt(ws / ("report_cache/" + name), ws.passwd),
                      test::read_file(QZ_TEST_DATA_DIR "/judge_outputs/" + name))
                << name;
        }
    }
}

TEST(ResultSpool, TheSpoolFolderLastsOneRunAndHoldsTheResultsEncrypted) {
    JudgeWorkspace ws;
    prepare_fixture(ws);
    test::make_dirs(ws / "result_spool");
    test::write_file(ws / "result_spool/0", "from an earlier run");
    test::write_file(ws / "result_spool/old", "from an earlier run");
    // While the install pass still holds the run, the first install run notes what the spool
    // holds once the reports are answered.
    test::write_file(ws / "client.sh",
                     test::read_file(ws / "client.sh") + "ls result_spool >spool.list\ncp result_spool/0 spooled.0\n");
    test::RunOptions options;
    options.env["QZJUDGER_MAX_WAITING_MIB"] = "0";
    const auto run = ws.judge({}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(ws / "http.codes"), "200\n200\n200\n200\n200\n");
    // The earlier run's files went when this one started; every result waited on disk.
    EXPECT_EQ(test::read_file(ws / "spool.list"), "0\n1\n2\n3\n4\n");
    const std::string frame = test::openssl_decrypt(ws / "spooled.0", ws.passwd);
    test::write_file(ws / "frame.zst", frame);
    EXPECT_EQ(test::run({"zstd", "-q", "-t", ws / "frame.zst"}).status, 0);
    EXPECT_NE(run.out.find("succeed: 5, failed:0"), std::string::npos) << run.out;
    // Nothing of the spool is left once the run has ended.
    EXPECT_TRUE(!test::exists(ws / "result_spool") || test::list_dir(ws / "result_spool").empty());
}

TEST(ResultSpool, ASpoolFileThatCannotBeReadBackLosesItsResultOnlyAndGoes) {
    // The check value takes no key, so anyone who can write the folder can make a file that
    // verifies over data that does not decrypt.
    const auto verified = [](const std::string& data) { return JudgerFile::calculate_text_check(data) + data; };
    // One block that decrypts to sixteen zero bytes: its padding byte 0 never verifies.
    const std::string zero_block = JudgerCipher::encrypt(std::string(16, '\0'), JudgeWorkspace().passwd).substr(0, 16);
    struct Case {
        std::string name;
        std::string file;
        std::string logged;  // after "the result is lost: "
    };
    const std::vector<Case> table = {
        {"padding that does not verify", verified(zero_block), "Cannot decrypt result_spool/2"},
        {"no whole number of blocks", verified(std::string(17, 'x')), "Cannot decrypt result_spool/2"},
        {"a check value that does not verify", JudgerFile::calculate_text_check("other") + zero_block,
         "Cannot read back result_spool/2"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        JudgeWorkspace ws;
        prepare_fixture(ws);
        // The host that never reports is not installed: the four results left end the collection.
        ws.fail_install("10.0.0.5");
        test::write_file(ws / "damaged", row.file);
        // Once the reports are answered, the result of 10.0.0.3 waits in file 2; the uninstall
        // pass notes what the spool holds after the collection.
        test::write_file(ws / "client.sh", test::read_file(ws / "client.sh") + "cp damaged result_spool/2\n");
        ws.hook(
            "[ \"$action\" = install ] && [ \"$address\" = 10.0.0.1 ] && sh ./client.sh\n"
            "[ \"$action\" = uninstall ] && [ \"$address\" = 10.0.0.1 ] && ls -A result_spool >spool.after 2>&1\n");
        test::RunOptions options;
        options.env["QZJUDGER_MAX_WAITING_MIB"] = "0";
        const auto run = ws.judge({}, options);

        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(test::read_file(ws / "http.codes"), "200\n200\n200\n200\n200\n");
        EXPECT_NE(run.out.find("succeed: 4, failed:0"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("(3) Judge falied host list:\"10.0.0.3\"\n"), std::string::npos) << run.out;
        // The collectors were removed, and the damaged file had gone before.
        std::size_t uninstalls = 0;
        for (const auto& call : ws.deploy_calls()) {
            uninstalls += !call.empty() && call.front() == "uninstall";
        }
        EXPECT_EQ(uninstalls, 4u);
        EXPECT_EQ(test::exists(ws / "spool.after") ? test::read_file(ws / "spool.after") : "no uninstall run", "");
        // The other results are filed as they were sent.
        EXPECT_EQ(test::list_dir(ws / "report_cache"),
                  (std::vector<std::string>{"10.0.0.1_rpm_list.csv", "10.0.0.2_rpm_list.csv", "10.0.0.4_rpm_list.csv",
                                            "judge_detail.csv", "summary_report.txt"}));
        for (const std::string name : {"10.0.0.1_rpm_list.csv", "10.0.0.2_rpm_list.csv", "10.0.0.4_rpm_list.csv"}) {
            if (test::exists(ws / ("report_cache/" + name))) {  // a missing one fails the list above
                EXPECT_EQ(test::openssl_decrypt(ws / ("report_cache/" + name), ws.passwd),
                          test::read_file(QZ_TEST_DATA_DIR "/judge_outputs/" + name))
                    << name;
            }
        }
        EXPECT_NE(run.out.find("Please check rpm_list.csv/judge_detail.csv for detailed results\n"), std::string::npos);

        const auto errors = ws.logged("ERROR");
        EXPECT_EQ(std::count(errors.begin(), errors.end(),
                             "Cannot read back a spooled judge result, the result is lost: " + row.logged),
                  1)
            << testing::PrintToString(errors);
        const std::string log_text = [&] {
            std::string text;
            for (const auto& line : test::read_log_lines(ws.path())) {
                text += line + "\n";
            }
            return text;
        }();
        for (const std::string* text : {&run.out, &run.err, &log_text}) {
            EXPECT_EQ(text->find("decrypt failed."), std::string::npos) << *text;
        }
    }
}

}  // namespace
}  // namespace qz
