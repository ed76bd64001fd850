// The command line, run through the built binary: usage text, option errors, dispatch stops.

#include <gtest/gtest.h>

#include "common/judger_cli.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/settings.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::run_qzjudger;
using test::TempDir;

// The usage text exactly as printed, spelling included; the cases compare whole outputs against
// it.
const std::string kUsage =
    "Usage: [commond] [--action] [--] [arguements]\n"
    "    --action, --action ***           Actions [baseline | judge | export_hostInfo | export_report | "
    "export_baseline]\n"
    "    --file, --file ***.json          Rpm list\n"
    "    --host_list, --host_list ***.json\n"
    "                                     Host list\n"
    "    --passwd, --passwd ***           Passwd\n"
    "    --export_path, --export_path *** Export path\n"
    "    -h, --help                       Help Info\n";

// Printed to standard output, ahead of the usage, when no action word matches.
const std::string kNoAction = "ERROR: --action does not match any action\n";

// One table row: the arguments after the program name, and the exact standard output and standard
// error expected.
struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::vector<std::string> log;  // messages after "parse command.", as "SEVERITY]text"
};

// gtest prints parameters through this, so a failing row shows its name rather than the raw bytes
// of the struct.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Strips the time stamp: "[...|ERROR]text" -> "ERROR]text".
std::vector<std::string> log_messages(const std::string& folder) {
    std::vector<std::string> messages;
    for (const auto& line : test::read_log_lines(folder)) {
        const auto bar = line.find('|');
        // A line without "|" is kept whole.
        messages.push_back(bar == std::string::npos ? line : line.substr(bar + 1));
    }
    return messages;
}

class CliRunEnds : public ::testing::TestWithParam<RunCase> {};

// Every row ends with status 0, refusals included. The log always opens with the parse message,
// followed by the row's own messages.
TEST_P(CliRunEnds, ExitStatusOutputAndLog) {
    const RunCase& c = GetParam();
    TempDir dir;
    const auto result = run_qzjudger(c.args, {.cwd = dir.path()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    std::vector<std::string> expected_log{"DEBUG]parse command."};
    expected_log.insert(expected_log.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log_messages(dir.path()), expected_log);
}

// Standard output whose reader has gone (a pipe into a program that ended) changes nothing else:
// the writes fail quietly, the exit status and the log stay.
TEST_P(CliRunEnds, SameEndWhenTheStandardOutputReaderIsGone) {
    const RunCase& c = GetParam();
    TempDir dir;
    // Standard output is not compared, since nothing reads it.
    const auto result = run_qzjudger(c.args, {.cwd = dir.path(), .output_reader_gone = true});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
    std::vector<std::string> expected_log{"DEBUG]parse command."};
    expected_log.insert(expected_log.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log_messages(dir.path()), expected_log);
}

// An invalid option is reported on standard error, followed by the usage.
std::string invalid(const std::string& argument) { return "ERROR: " + argument + " is not a valib option.\n" + kUsage; }

// Traces: help wins over an unknown option before or after it. An option that takes a value takes
// the next word whatever it is, so "--action --passwd x" makes "--passwd" the action. Words after
// "--" are not options, so "-h" there is not help. Action names match case-sensitively. An action
// missing one of its arguments prints only the usage, to standard output, and logs nothing more.
INSTANTIATE_TEST_SUITE_P(
    Table, CliRunEnds,
    ::testing::Values(
        RunCase{"help", {"-h"}, kUsage, "", {}},
        RunCase{"long_help_after_words", {"extra", "--help", "--bogus"}, kUsage, "", {}},
        RunCase{"help_after_unknown", {"--bogus", "-h"}, kUsage, "", {}},
        RunCase{"no_arguments", {}, kNoAction + kUsage, "", {"ERROR]--action does not match any action"}},
        RunCase{"missing_value",
                {"--passwd", "p", "--action"},
                "",
                "ERROR: --action is missing something.\n" + kUsage,
                {"ERROR]--action is missing something."}},
        RunCase{"unknown_option",
                {"--bogus", "--action", "judge"},
                "",
                invalid("--bogus"),
                {"ERROR]--bogus is not a valib option."}},
        RunCase{"short_with_value", {"-hx"}, "", invalid("-hx"), {"ERROR]-hx is not a valib option."}},
        RunCase{
            "help_with_inline_value", {"--help=1"}, "", invalid("--help=1"), {"ERROR]--help=1 is not a valib option."}},
        RunCase{"unknown_inline",
                {"--x=", "--action", "judge"},
                "",
                invalid("--x="),
                {"ERROR]--x= is not a valib option."}},
        RunCase{"server_option_before_dashes",
                {"--action", "judge", "--host_list", "h.json", "--passwd", "p", "-b", "127.0.0.1"},
                "",
                invalid("-b"),
                {"ERROR]-b is not a valib option."}},
        RunCase{"value_taken_whatever_it_is",
                {"--action", "--passwd", "x"},
                kNoAction + kUsage,
                "",
                {"ERROR]--action does not match any action"}},
        RunCase{"help_after_dashes_not_seen",
                {"--", "-h"},
                kNoAction + kUsage,
                "",
                {"ERROR]--action does not match any action"}},
        RunCase{"case_sensitive_action",
                {"--action=Judge"},
                kNoAction + kUsage,
                "",
                {"ERROR]--action does not match any action"}},
        RunCase{"judge_without_host_list", {"--action", "judge", "--passwd", "p"}, kUsage, "", {}},
        RunCase{
            "judge_with_empty_inline_passwd", {"--action=judge", "--host_list", "h.json", "--passwd="}, kUsage, "", {}},
        RunCase{"export_report_without_path", {"--action", "export_report", "--passwd", "p"}, kUsage, "", {}},
        RunCase{
            "export_hostinfo_without_passwd", {"--action", "export_hostInfo", "--export_path", "x"}, kUsage, "", {}},
        RunCase{"export_baseline_without_path", {"--action", "export_baseline"}, kUsage, "", {}},
        RunCase{"export_with_nothing_stored",
                {"--action", "export_report", "--passwd", "p", "--export_path", "out"},
                "The report info is empty. Nothing to export.\n",
                "",
                {"INFO]Do export_report", "ERROR]The report info is empty. Nothing to export."}}),
    [](const auto& info) { return std::string(info.param.name); });

// A project config without repo_base_info_path ends the export with a message on standard output
// and status 0.
TEST(Cli, ExportBaselineWithoutFolderSetting) {
    TempDir dir;
    test::make_dirs(dir / "config");
    test::write_file(dir / "config/project.yml", "repo_download_path: /tmp/x\n");
    const auto result = run_qzjudger({"--action", "export_baseline", "--export_path", "/tmp/x"}, {.cwd = dir.path()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "the repo_base_info_path has not config.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(log_messages(dir.path()), (std::vector<std::string>{"DEBUG]parse command.", "INFO]Do export_baseline",
                                                                  "ERROR]the repo_base_info_path has not config."}));
}

// The YAML scalar 8.10 is used as the folder name "8.10", not read as the number 8.1, so the
// archive holds only the file from folder 8.10.
TEST(Cli, ExportBaselineTakesAFolderThatLooksLikeANumberAsWritten) {
    TempDir dir;
    test::make_dirs(dir / "config");
    test::write_file(dir / "config/project.yml", "repo_base_info_path: 8.10\n");
    for (const std::string folder : {"8.10", "8.1"}) {
        test::make_dirs(dir / folder);
        // Each folder gets one file that differs only in its name, so only the folder name decides
        // which one shows up in the listing.
        ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / (folder + "/from-" + folder), folder, "test-passwd"));
    }
    const auto result = run_qzjudger({"--action", "export_baseline", "--export_path", "out"}, {.cwd = dir.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto archives = test::list_dir(dir / "out");
    ASSERT_EQ(archives.size(), 1u) << result.out;
    const std::string listing = test::run({"tar", "-tzf", dir / ("out/" + archives[0])}).out;
    EXPECT_NE(listing.find("/from-8.10\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("/from-8.1\n"), std::string::npos) << listing;
}

// The project configuration is one YAML document: a second one fails as a syntax error does,
// while the marks of the start and end of the one document are welcome.
TEST(Cli, ExportBaselineTakesOneDocumentOfProjectConfig) {
    struct Case {
        std::string config;
        bool exported;
    };
    // Trace: a syntax error, or a second document after "---", makes the run fail with status 1
    // and no export. A leading "---" and a trailing "..." around a single document export
    // normally.
    const std::vector<Case> cases{
        {"repo_base_info_path: [unclosed\n", false},
        {"repo_base_info_path: base\n---\n[unclosed:\n", false},
        {"repo_base_info_path: base\n---\nrepo_base_info_path: other\n", false},
        {"---\nrepo_base_info_path: base\n...\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        TempDir dir;
        test::make_dirs(dir / "config");
        test::make_dirs(dir / "base");
        test::write_file(dir / "config/project.yml", c.config);
        ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "base/baseline-a.json", "{}", "test-passwd"));
        const auto result = run_qzjudger({"--action", "export_baseline", "--export_path", "out"}, {.cwd = dir.path()});
        if (c.exported) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(test::list_dir(dir / "out").size(), 1u);
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The YAML error reaches the top level as an unhandled exception naming the config file,
        // and the export path is never created.
        EXPECT_TRUE(result.err.starts_with("Unhandled exception: ./config/project.yml: YAML error: ")) << result.err;
        EXPECT_FALSE(test::exists(dir / "out"));
    }
}

// With no config/project.yml the run fails after "Do export_baseline" is logged, with status 1 and
// an unhandled-exception message on standard error.
TEST(Cli, MissingProjectConfigIsAnUnhandledError) {
    TempDir dir;
    const auto result = run_qzjudger({"--action", "export_baseline", "--export_path", "out"}, {.cwd = dir.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("Unhandled exception: ")) << result.err;
    EXPECT_EQ(log_messages(dir.path()).back(), "INFO]Do export_baseline");
}

// Each action runs with QZJUDGER_PASSWD removed from the environment. The run stops with status 0,
// naming the variable on standard output and in the log, and the --passwd value given to judge
// appears in neither.
TEST(Cli, ActionsThatNeedTheBaselinePassphraseStopWhenItIsUnset) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--action", "baseline"},
          std::vector<std::string>{"--action", "export_baseline", "--export_path", "out"},
          std::vector<std::string>{"--action", "judge", "--host_list", "h.json", "--passwd", "secret-run"}}) {
        TempDir dir;
        const auto result = run_qzjudger(args, {.cwd = dir.path(), .env = {{"QZJUDGER_PASSWD", std::nullopt}}});
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("QZJUDGER_PASSWD"), std::string::npos) << result.out;
        // The last entry in the listing of the log folder is read; with no log folder, a path that
        // does not exist is used instead.
        const std::string log = test::read_file(
            test::list_dir(dir / "log").empty() ? dir / "none" : dir / ("log/" + test::list_dir(dir / "log").back()));
        EXPECT_NE(log.find("QZJUDGER_PASSWD"), std::string::npos);
        EXPECT_EQ(log.find("secret-run"), std::string::npos);
        EXPECT_EQ(result.out.find("secret-run"), std::string::npos);
    }
}

// The log is named qzjudger_<seconds>.log, with seconds of Unix time expected within 5 of the time
// taken before the run.
TEST(Cli, EveryRunLeavesALogFileNamedBySeconds) {
    TempDir dir;
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    run_qzjudger({"-h"}, {.cwd = dir.path()});
    const auto names = test::list_dir(dir / "log");
    ASSERT_EQ(names.size(), 1u);
    // stol reads the digits after the prefix and stops at the dot, and the check after it rebuilds
    // the whole name from those digits.
    const long seconds = std::stol(names[0].substr(std::string("qzjudger_").size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, before + 5);
    EXPECT_EQ(names[0], "qzjudger_" + std::to_string(seconds) + ".log");
}

// parse_args returns the words it did not take. Traces: a repeated --passwd keeps the last value
// (q), and "-" alone is a plain word. "--passwd --" takes "--" as the value, so only a later "--"
// ends the options. "--passwd=" sets an empty passphrase, and after the first "--" even "--" and
// "-h" are kept as words.
TEST(Cli, ParseLeavesPlainWordsAndEverythingAfterTheDashes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> left;
        std::string passwd;
    };
    const std::vector<Case> cases{
        {{"--action", "judge", "--host_list", "h.json", "--passwd", "p", "--", "-b", "127.0.0.1"},
         {"-b", "127.0.0.1"},
         "p"},
        {{"extra", "-", "--passwd", "p", "--passwd", "q", "word"}, {"extra", "-", "word"}, "q"},
        {{"--passwd", "--", "x", "--", "-p", "9"}, {"x", "-p", "9"}, "--"},
        {{"--passwd=", "a", "--", "--", "-h"}, {"a", "--", "-h"}, ""},
    };
    for (const auto& c : cases) {
        // Each case uses a new JudgerCli with no arguments, so a passphrase from an earlier case
        // cannot carry over; parser_cli is called before parse_args.
        JudgerCli cli({});
        cli.parser_cli();
        EXPECT_EQ(cli.parse_args(c.args), c.left);
        EXPECT_EQ(cli.passwd(), c.passwd);
    }
}

}  // namespace
}  // namespace qz
