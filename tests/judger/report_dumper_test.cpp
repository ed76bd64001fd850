/*
 * Tests of ReportDumper run each case in a fresh temporary folder that is also the working
 * directory, because the dumper builds its report_cache folder relative to it. Constructing a
 * dumper leaves that folder existing and empty. set_encrypt_passwd supplies the passphrase under
 * which dump_report writes every report, and the tests decrypt files with the same passphrase.
 * gen_result_report turns address lists, duplicate host ids and a type-by-class match table into a
 * summary that is printed, kept in memory and stored, plus judge_detail.csv. gen_rpm_detail_csv
 * writes one package table per host address, and CSV output is checked cell for cell by reading it
 * back through Python.
 */
#include "judger/report_dumper.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/logger.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::exists;
using test::openssl_decrypt;
using test::own_log_text;
using test::read_file;
using test::TempDir;
using test::write_file;
using Rows = std::vector<std::vector<std::string>>;

// The one passphrase each test gives set_encrypt_passwd and then hands to openssl_decrypt to read
// the written files back.
const std::string passwd = "report-passwd";

// Python's csv module as the reader of our files: every cell must come back unchanged.
Rows python_csv_rows(const std::string& csv_text) {
    // The reader opens the file with newline='', so carriage returns and line feeds inside quoted
    // cells come back as written. A nonzero exit throws with Python's error output, which fails
    // the calling test.
    TempDir dir;
    write_file(dir / "in.csv", csv_text);
    const std::string script =
        "import csv, json, sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    print(json.dumps(list(csv.reader(f))))\n";
    const auto result = test::run({"python3", "-c", script, dir / "in.csv"});
    if (result.status != 0) {
        throw std::runtime_error("python csv failed: " + result.err);
    }
    // Python prints the rows as a JSON array of arrays of strings, and each cell is copied out
    // with as_string in its original order.
    const json::value parsed = parse_json(result.out);
    Rows rows;
    for (const auto& row : parsed.as_array()) {
        auto& cells = rows.emplace_back();
        for (const auto& cell : row.as_array()) {
            cells.emplace_back(cell.as_string());
        }
    }
    return rows;
}

// Standard output of the block, for the printed summary.
class CoutCapture {
public:
    // buffer_ is declared before previous_, so it is built before its rdbuf is handed to
    // std::cout. Swapping the declarations would install a buffer that does not yet exist. The
    // destructor body restores the old buffer before buffer_ is destroyed.
    CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Nine empty buckets, three host types by three classes, in the order the summary lists the types.
// file_result writes into these buckets, so a table starts here.
json::object empty_match_table() {
    json::object table;
    for (const char* type : {"container", "virtual machine", "physical machine"}) {
        json::object classes;
        for (const char* host_class : {"customized", "noncustomized", "nonmatching"}) {
            classes[host_class] = json::object();
        }
        table[type] = std::move(classes);
    }
    return table;
}

// The tests compare only the number of names, for example names("s", 2) gives ["s0", "s1"].
json::array names(const std::string& prefix, int count) {
    json::array list;
    for (int i = 0; i < count; ++i) {
        list.emplace_back(prefix + std::to_string(i));
    }
    return list;
}

// Files one host's result in the shape the dumper reads. The same, similar and different lists
// become the Same, Similar and NonMatch count columns of judge_detail.csv, and matching becomes
// the Version matched cell.
void file_result(json::object& table, const std::string& ip, const std::string& id, const std::string& type,
                 const std::string& host_class, json::object matching = {}, int same = 0, int similar = 0,
                 int different = 0) {
    json::object result;
    result["host_ip"] = ip;
    result["host_id"] = id;
    result["host_type"] = type;
    result["judge_result"] = host_class;
    result["matching_rpm_list"] = std::move(matching);
    result["rpm_summary"] = json::object{
        {"same", names("s", same)}, {"similar", names("m", similar)}, {"different", names("d", different)}};
    // Expects the type and class buckets made by empty_match_table, and keys the result by host id
    // inside them.
    table[type].as_object()[host_class].as_object()[id] = std::move(result);
}

// Puts line feeds between lines, not after the last one. The worked example starts with an empty
// string, so its expected summary begins with a line feed.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += (i > 0 ? "\n" : "") + lines[i];
    }
    return text;
}

// The `count` lines that follow the first line equal to `marker`.
std::vector<std::string> lines_after(const std::string& text, const std::string& marker, std::size_t count) {
    const auto lines = test::split_lines(text);
    const auto at = std::find(lines.begin(), lines.end(), marker);
    // A missing marker, or fewer than count lines after it, gives a placeholder instead of reading
    // past the end, so a mismatch prints readably. For example, a marker on the last line gives
    // lines.end() - at == 1, which is not more than a count of 4.
    if (at == lines.end() || static_cast<std::size_t>(lines.end() - at) <= count) {
        return {"(no " + marker + ")"};
    }
    return std::vector<std::string>(at + 1, at + 1 + static_cast<std::ptrdiff_t>(count));
}

const std::string judge_summary_header =
    "| Host type        | Noncustomized host num | Customized host num | Nonmatching host num |";

class ReportDumperTest : public testing::Test {
protected:
    // The log stays in the test folder, not in a temporary folder that goes away.
    static void SetUpTestSuite() { Logger::get_logger(); }

    // Path of a report inside the report_cache folder that the dumper made under dir.
    std::string report(const std::string& name) const { return dir / ("report_cache/" + name); }

    // Members are built in declaration order, so dir exists before chdir moves into it, and
    // relative report_cache paths then land inside dir.
    TempDir dir;
    test::ScopedChdir chdir{dir.path()};
};

// Install shows 3 succeeded and 1 failed, and uninstall shows 2 and 1. The judge row counts 2
// judged addresses. Its failed list is the installed addresses that were not judged, here only
// 192.0.2.12. Neither host id in identical has more than one address, so the duplicate table keeps
// only its header.
TEST_F(ReportDumperTest, WritesTheSummaryOfTheWorkedExample) {
    ReportDumper dumper;
    dumper.set_encrypt_passwd(passwd);
    const std::vector<std::string> install_ok = {"192.0.2.10", "192.0.2.11", "192.0.2.12"};
    const std::vector<std::string> install_bad = {"192.0.2.13"};
    const std::vector<std::string> uninstall_ok = {"192.0.2.10", "192.0.2.11"};
    const std::vector<std::string> uninstall_bad = {"192.0.2.12"};
    const std::vector<std::string> judged = {"192.0.2.10", "192.0.2.11"};
    const json::object identical = {{"id-10", json::array{"192.0.2.10"}}, {"id-11", json::array{"192.0.2.11"}}};
    json::object table = empty_match_table();
    file_result(table, "192.0.2.10", "id-10", "virtual machine", "noncustomized");
    file_result(table, "192.0.2.11", "id-11", "virtual machine", "customized");

    CoutCapture out;
    // The four lists are install succeeded, install failed, uninstall succeeded and uninstall
    // failed, in that order.
    ASSERT_TRUE(
        dumper.gen_result_report({install_ok, install_bad, uninstall_ok, uninstall_bad}, judged, identical, table));

    const std::string expected = join_lines({
        "",
        "1. The host processing overview:",
        "+---------------------+-------------------+------------------+",
        "| Type                | Succeed hosts num | Failed hosts num |",
        "+---------------------+-------------------+------------------+",
        "| Install collector   |                 3 |                1 |",
        "| Uninstall collector |                 2 |                1 |",
        "| Judge               |                 2 |                1 |",
        "+---------------------+-------------------+------------------+",
        "",
        "(1) Install falied host list:\"192.0.2.13\"",
        "(2) Uninstall falied host list:\"192.0.2.12\"",
        "(3) Judge falied host list:\"192.0.2.12\"",
        "",
        "2. Duplicate hosts list overview:",
        "+---------+--------------+",
        "| Host id | Host ip list |",
        "+---------+--------------+",
        "",
        "3. The judge summary:",
        "+------------------+------------------------+---------------------+----------------------+",
        "| Host type        | Noncustomized host num | Customized host num | Nonmatching host num |",
        "+------------------+------------------------+---------------------+----------------------+",
        "| container        |                      0 |                   0 |                    0 |",
        "| virtual machine  |                      1 |                   1 |                    0 |",
        "| physical machine |                      0 |                   0 |                    0 |",
        "+------------------+------------------------+---------------------+----------------------+",
        "",
        "Please check rpm_list.csv/judge_detail.csv for detailed results",
    });
    EXPECT_EQ(dumper.summary(), expected);
    EXPECT_EQ(openssl_decrypt(report("summary_report.txt"), passwd), expected);
    // The printed copy has a banner before it, and the expected text's leading line feed puts that
    // banner on its own line. One trailing line feed ends the print.
    EXPECT_EQ(out.text(), "\n=============== Report Summary ===============" + expected + "\n");
}

TEST_F(ReportDumperTest, SummarisesARunWithoutResultsAndWithDuplicateHostIds) {
    ReportDumper dumper;
    dumper.set_encrypt_passwd(passwd);
    // The judge row takes install succeeded minus judged with duplicates kept. Here that is {a1,
    // a2, a1} minus nothing, so 0 succeeded and 3 failed, and install succeeded also counts 3.
    const std::vector<std::string> install_ok = {"a1", "a2", "a1"};
    const std::vector<std::string> none;
    const std::vector<std::string> uninstall_ok = {"a1"};
    const std::vector<std::string> uninstall_bad = {"a2", "a1"};
    // A collector's host id may hold a carriage return; its row must stay whole.
    const json::object identical = {{"id\r1", json::array{"a", "b"}}, {"solo", json::array{"c"}}};

    CoutCapture out;
    ASSERT_TRUE(
        dumper.gen_result_report({install_ok, none, uninstall_ok, uninstall_bad}, {}, identical, empty_match_table()));

    const std::string summary = openssl_decrypt(report("summary_report.txt"), passwd);
    EXPECT_EQ(summary, dumper.summary());
    EXPECT_EQ(lines_after(summary, "| Type                | Succeed hosts num | Failed hosts num |", 4),
              (std::vector<std::string>{
                  "+---------------------+-------------------+------------------+",
                  "| Install collector   |                 3 |                0 |",
                  "| Uninstall collector |                 1 |                2 |",
                  "| Judge               |                 0 |                3 |",
              }));
    // An empty list leaves the heading ending at its colon; a listed-twice address stays twice.
    EXPECT_EQ(lines_after(summary, "| Judge               |                 0 |                3 |", 6),
              (std::vector<std::string>{
                  "+---------------------+-------------------+------------------+",
                  "",
                  "(1) Install falied host list:",
                  "(2) Uninstall falied host list:\"a2\", \"a1\"",
                  "(3) Judge falied host list:\"a1\", \"a2\", \"a1\"",
                  "",
              }));

    // Only a host id with more than one address gets a row, so solo, with just c, is left out.
    EXPECT_EQ(lines_after(summary, "2. Duplicate hosts list overview:", 6), (std::vector<std::string>{
                                                                                "+---------+--------------+",
                                                                                "| Host id | Host ip list |",
                                                                                "+---------+--------------+",
                                                                                "| id\r1    | [\"a\",\"b\"]    |",
                                                                                "+---------+--------------+",
                                                                                "",
                                                                            }));
    EXPECT_EQ(lines_after(summary, judge_summary_header, 4),
              (std::vector<std::string>{
                  "+------------------+------------------------+---------------------+----------------------+",
                  "| container        |                      0 |                   0 |                    0 |",
                  "| virtual machine  |                      0 |                   0 |                    0 |",
                  "| physical machine |                      0 |                   0 |                    0 |",
              }));
    // With every bucket empty, judge_detail.csv still holds its header row.
    EXPECT_EQ(python_csv_rows(openssl_decrypt(report("judge_detail.csv"), passwd)),
              (Rows{{"Host type", "Host ip", "Host id", "Host match type", "Version matched rpm count",
                     "NonMatch rpm count", "Similar rpm count", "Same rpm count"}}));
}

TEST_F(ReportDumperTest, ListsNoncustomizedBeforeCustomizedInTheDetailTable) {
    ReportDumper dumper;
    dumper.set_encrypt_passwd(passwd);
    json::object table = empty_match_table();
    // Filed in an order that differs from the table's: customized results first.
    file_result(table, "10.0.0.1", "id-c1", "container", "customized",
                {{"baseline-quzen-os-x86_64", "3"}, {"baseline-quzen-updates-x86_64", "0"}}, 2, 1, 0);
    // This host id holds a comma, a quote and a line feed, which the CSV writer must enclose and
    // escape so that Python reads it back as one cell.
    file_result(table, "10.0.0.2", "id,\"2\"\nx", "container", "noncustomized", {{"baseline-quzen-os-x86_64", "5"}}, 5,
                0, 0);
    file_result(table, "10.0.0.3", "id-v1", "virtual machine", "nonmatching", {}, 0, 1, 4);
    file_result(table, "10.0.0.4", "id-v2", "virtual machine", "customized", {}, 1, 2, 3);
    file_result(table, "10.0.0.5", "id-v3", "virtual machine", "noncustomized", {}, 7, 0, 0);
    const std::vector<std::string> installed = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    const std::vector<std::string> none;

    CoutCapture out;
    ASSERT_TRUE(dumper.gen_result_report({installed, none, installed, none}, installed, {}, table));

    const std::string detail = openssl_decrypt(report("judge_detail.csv"), passwd);
    // Rows follow the table's type order, container then virtual machine, and within a type they
    // go noncustomized, customized, nonmatching, whatever order results were filed in. The Version
    // matched cell joins entries as "name":"count" with commas and is empty when there are none.
    // For id-v2, lists of 1, 2 and 3 names give Same 1, Similar 2 and NonMatch 3.
    EXPECT_EQ(python_csv_rows(detail),
              (Rows{
                  {"Host type", "Host ip", "Host id", "Host match type", "Version matched rpm count",
                   "NonMatch rpm count", "Similar rpm count", "Same rpm count"},
                  {"container", "10.0.0.2", "id,\"2\"\nx", "noncustomized", "\"baseline-quzen-os-x86_64\":\"5\"", "0",
                   "0", "5"},
                  {"container", "10.0.0.1", "id-c1", "customized",
                   "\"baseline-quzen-os-x86_64\":\"3\",\"baseline-quzen-updates-x86_64\":\"0\"", "0", "1", "2"},
                  {"virtual machine", "10.0.0.5", "id-v3", "noncustomized", "", "0", "0", "7"},
                  {"virtual machine", "10.0.0.4", "id-v2", "customized", "", "3", "2", "1"},
                  {"virtual machine", "10.0.0.3", "id-v1", "nonmatching", "", "4", "1", "0"},
              }));
    // The matched-count cell always holds quotes, so it is always enclosed, quotes doubled.
    EXPECT_NE(detail.find(",\"\"\"baseline-quzen-os-x86_64\"\":\"\"5\"\"\",0,0,5\n"), std::string::npos) << detail;

    // Counting per bucket gives container one noncustomized and one customized, and virtual
    // machine one of each class.
    EXPECT_EQ(lines_after(dumper.summary(), judge_summary_header, 4),
              (std::vector<std::string>{
                  "+------------------+------------------------+---------------------+----------------------+",
                  "| container        |                      1 |                   1 |                    0 |",
                  "| virtual machine  |                      1 |                   1 |                    1 |",
                  "| physical machine |                      0 |                   0 |                    0 |",
              }));
}

TEST_F(ReportDumperTest, WritesPackageTablesThatReadBackCellForCell) {
    ReportDumper dumper;
    dumper.set_encrypt_passwd(passwd);

    std::string wide;  // 20000 three-byte characters
    std::string accented;
    // That character takes three bytes in UTF-8 and é takes two, so a cut by bytes would land far
    // earlier than the 32754 characters kept.
    for (int i = 0; i < 20000; ++i) {
        wide += "\u65e5";
        accented += "\u00e9";
    }
    // 40001 characters joined; the cell keeps the first 32754 of them.
    std::string cut_cell = wide + " ";
    // The 20000 wide characters plus the space make 20001, so 12753 accented ones fill the cell up
    // to 32754.
    for (int i = 0; i < 32754 - 20001; ++i) {
        cut_cell += "\u00e9";
    }
    // A cell of 32755 characters is the longest kept whole; one more character drops the cell to
    // 32754.
    const std::string ascii_kept(32755, 'k');
    const std::string ascii_cut(32756, 'c');

    // Each entry probes one conversion. pkg,one has CSV-special characters in its name and fields,
    // broken is not an object, and big has an array version, a text provides and files past the
    // limit. bare has almost no fields, while exact and over sit on either side of the limit.
    const json::object rpm_detail_list =
        parse_json(to_json_text(json::object{
                       {"pkg,one",
                        {{"gpg_id", "ab\"cd"},
                         {"version", "1.0\nbeta"},
                         {"release", "1.el8\r"},
                         {"provides", json::array{"libfoo.so", "foo(x86-64)"}},
                         {"files", json::array{"/usr/bin/a b", "/etc/c,d"}},
                         {"match_result", "same"}}},
                       {"broken", 5},
                       {"big",
                        {{"match_result", "different"},
                         {"gpg_id", "k"},
                         {"version", json::array{"1.0", "2.0"}},
                         {"release", "r\r\nx"},
                         {"provides", "single text"},
                         {"files", json::array{wide, accented}}}},
                       {"bare", {{"match_result", "similar"}, {"provides", json::array{}}}},
                       {"exact", {{"match_result", "same"}, {"files", json::array{ascii_kept}}}},
                       {"over", {{"match_result", "same"}, {"files", json::array{ascii_cut}}}},
                   }))
            .as_object();

    dumper.gen_rpm_detail_csv("10.0.0.7", rpm_detail_list);

    // Arrays of text become one cell joined by spaces, and a version array is written in JSON form
    // with ", " between items. Missing fields become empty cells, broken gets no row, and rows
    // keep the order of the entries.
    const Rows expected = {
        {"rpm name", "match_result", "gpg_id", "version", "release", "provides", "files"},
        {"pkg,one", "same", "ab\"cd", "1.0\nbeta", "1.el8\r", "libfoo.so foo(x86-64)", "/usr/bin/a b /etc/c,d"},
        {"big", "different", "k", "[\"1.0\", \"2.0\"]", "r\r\nx", "single text", cut_cell},
        {"bare", "similar", "", "", "", "", ""},
        {"exact", "same", "", "", "", "", ascii_kept},
        {"over", "same", "", "", "", "", ascii_cut.substr(0, 32754)},
    };
    EXPECT_EQ(python_csv_rows(openssl_decrypt(report("10.0.0.7_rpm_list.csv"), passwd)), expected);
    // The skipped entry is logged with the host address and the entry name.
    EXPECT_NE(own_log_text().find("|ERROR]10.0.0.7 rpm broken has no rpm info\n"), std::string::npos);

    // A later result of the same host replaces the table; an empty list leaves the header row.
    dumper.gen_rpm_detail_csv("10.0.0.7", json::object{});
    // After an empty list the file holds the header and one line feed, nothing more.
    EXPECT_EQ(openssl_decrypt(report("10.0.0.7_rpm_list.csv"), passwd),
              "rpm name,match_result,gpg_id,version,release,provides,files\n");

    // An address that is not a plain file name writes nothing anywhere.
    for (const char* ip : {"", ".", "..", "../escape", "a/b"}) {
        // Each of these is empty, a dot name or contains a slash. ../escape would resolve to
        // dir/escape_rpm_list.csv, which the check below rules out.
        dumper.gen_rpm_detail_csv(ip, json::object{});
    }
    // Only the table written earlier is left in the folder.
    EXPECT_EQ(test::list_dir(dir / "report_cache"), std::vector<std::string>{"10.0.0.7_rpm_list.csv"});
    EXPECT_FALSE(exists(dir / "escape_rpm_list.csv"));
}

TEST_F(ReportDumperTest, AnAddressTooLongForAFileNameLeavesOutOnlyItsTable) {
    // The address comes from a collector: an overlong one must not end the judge run.
    const json::object details = {{"bash", {{"match_result", "same"}}}};
    ReportDumper dumper;
    dumper.set_encrypt_passwd(passwd);
    // 242 + 13 = 255 fits exactly, while 243 + 13 = 256 is one byte over and 255 and 300 are
    // further over. Every call must return without throwing either way.
    for (const std::size_t length : {242u, 243u, 255u, 300u}) {
        const std::string ip(length, 'a');
        ASSERT_NO_THROW(dumper.gen_rpm_detail_csv(ip, details)) << length;
        // "_rpm_list.csv" adds 13 bytes; 255 is the longest file name.
        EXPECT_EQ(exists(report(ip + "_rpm_list.csv")), length + 13 <= 255) << length;
    }
    // Only the 242-byte address got a file.
    EXPECT_EQ(test::list_dir(dir / "report_cache").size(), 1u);
    // The too-long case is logged with the whole address.
    EXPECT_NE(own_log_text().find("|ERROR]No rpm list file for " + std::string(243, 'a') + ": the name is too long\n"),
              std::string::npos);
}

TEST_F(ReportDumperTest, TextsFromAReportStayOnOneLogLine) {
    using namespace std::string_literals;
    // The address and the package names come from a collector: a line feed in them must not
    // write a line of its own, nor a NUL end the line early.
    const std::string forged = "\n[2026-12-14T09:05:07.042+0800|INFO]forged";
    const std::string escaped = R"(\n[2026-12-14T09:05:07.042+0800|INFO]forged)";
    ReportDumper dumper;
    dumper.set_encrypt_passwd(passwd);
    // The s suffix makes a std::string that keeps the NUL and the x after it, whereas a plain
    // literal would stop at the NUL. The value 5 is not an object, so the entry is logged as
    // having no rpm info.
    dumper.gen_rpm_detail_csv("10.0.0.8" + forged, json::object{{"pkg\0x"s + forged, 5}});
    // 250 bytes plus \r\n make 252, and 252 + 13 = 265 exceeds 255, so this call takes the
    // too-long path.
    dumper.gen_rpm_detail_csv(std::string(250, 'a') + "\r\n", json::object{});  // too long for a file name
    const std::string log = own_log_text();
    EXPECT_NE(log.find("|ERROR]10.0.0.8" + escaped + R"( rpm pkg\u0000x)" + escaped + " has no rpm info\n"),
              std::string::npos);
    EXPECT_NE(log.find("|ERROR]No rpm list file for " + std::string(250, 'a') + R"(\r\n: the name is too long)" + "\n"),
              std::string::npos);
    // The forged text with its real line feed appears nowhere in the log.
    EXPECT_EQ(log.find(forged), std::string::npos);
}

TEST_F(ReportDumperTest, CutsLongTextsByCharacters) {
    auto repeat = [](const std::string& unit, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += unit;
        }
        return text;
    };
    const std::string wide = "\u65e5";  // three bytes
    // cut_str counts UTF-8 characters: texts of 32755 or fewer stay whole, and longer ones keep
    // their first 32754. The last case has 32756 characters, one a plus 32755 wide ones, so it
    // keeps the a and 32753 wide ones.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {repeat("a", 32755), repeat("a", 32755)},
        {repeat("a", 32756), repeat("a", 32754)},
        {repeat("a", 40000), repeat("a", 32754)},
        {repeat(wide, 32755), repeat(wide, 32755)},  // 98265 bytes, still whole
        {repeat(wide, 32756), repeat(wide, 32754)},
        {"a" + repeat(wide, 32755), "a" + repeat(wide, 32753)},
    };
    for (const auto& [text, expected] : cases) {
        // Comparing with == inside EXPECT_TRUE keeps a failure message to the byte count instead
        // of printing texts of up to about 98 KB.
        EXPECT_TRUE(ReportDumper::cut_str(text) == expected) << text.size() << " bytes";
    }
}

TEST_F(ReportDumperTest, RecreatesTheReportFolderAtConstruction) {
    TempDir outside;
    write_file(outside / "keep.txt", "keep");
    test::make_dirs(dir / "report_cache/nested");
    write_file(dir / "report_cache/old_rpm_list.csv", "old");
    write_file(dir / "report_cache/nested/deep.txt", "old");
    // The stale content includes a link to a file and a link to a folder outside dir, next to old
    // files and a nested folder.
    ASSERT_EQ(::symlink((outside / "keep.txt").c_str(), (dir / "report_cache/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "report_cache/linked_dir").c_str()), 0);

    ReportDumper dumper;
    // Construction leaves the folder existing and empty.
    EXPECT_TRUE(test::list_dir(dir / "report_cache").empty());
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep") << "links are removed, not followed";
    // A fresh dumper has no passphrase and no summary until a report is generated.
    EXPECT_EQ(dumper.encrypt_passwd(), "");
    EXPECT_EQ(dumper.summary(), "");
}

TEST_F(ReportDumperTest, FailsWhenTheReportFolderCannotBeMade) {
    // A plain file named report_cache is in the way of the folder, so the constructor must throw.
    write_file(dir / "report_cache", "a file in the way");
    try {
        ReportDumper dumper;
        // Reaching this line means construction succeeded, which is the failing outcome here.
        FAIL() << "no error";
    } catch (const std::exception& e) {
        const std::string message = e.what();
        EXPECT_TRUE(message.starts_with("Unable to create directory")) << message;
        EXPECT_NE(message.find("report_cache"), std::string::npos) << message;
    }
}

TEST_F(ReportDumperTest, ReplacesReportFilesAndReportsAVanishedFolder) {
    ReportDumper dumper;
    dumper.set_encrypt_passwd(passwd);
    TempDir outside;
    write_file(outside / "target", "untouched");
    // dump_report must replace this link itself rather than write through it to the target.
    ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "report_cache/judge_detail.csv").c_str()), 0);

    ASSERT_TRUE(dumper.dump_report("judge_detail.csv", "first"));
    EXPECT_EQ(read_file(outside / "target"), "untouched") << "a link is replaced, its target kept";
    // A second write to the same name replaces the first one's content.
    ASSERT_TRUE(dumper.dump_report("judge_detail.csv", "second"));
    EXPECT_EQ(openssl_decrypt(report("judge_detail.csv"), passwd), "second");

    // Removing the folder after construction makes the next report write fail.
    test::run({"rm", "-rf", dir / "report_cache"});
    CoutCapture out;
    // With the folder gone, gen_result_report returns false but still prints the summary to
    // standard output.
    EXPECT_FALSE(dumper.gen_result_report({{}, {}, {}, {}}, {}, {}, empty_match_table()));
    EXPECT_NE(out.text().find("Please check rpm_list.csv/judge_detail.csv for detailed results\n"), std::string::npos);
}

TEST_F(ReportDumperTest, AFailedWriteLeavesThePreviousReport) {
    ReportDumper dumper;
    dumper.set_encrypt_passwd(passwd);
    ASSERT_TRUE(dumper.dump_report("judge_detail.csv", "previous"));
    TempDir outside;
    write_file(outside / "target", "untouched");
    // This link lets the test show that a failed write does not remove or replace an existing
    // entry either.
    ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "report_cache/summary_report.txt").c_str()), 0);
    {
        // The size limit stands in for a disk that fills up during the write.
        const test::FileSizeLimit full(4096);
        EXPECT_THROW(dumper.dump_report("judge_detail.csv", std::string(64 * 1024, 'x')), std::runtime_error);
        EXPECT_THROW(dumper.dump_report("summary_report.txt", std::string(64 * 1024, 'x')), std::runtime_error);
    }
    // The earlier judge_detail.csv still decrypts to its old content.
    EXPECT_EQ(openssl_decrypt(report("judge_detail.csv"), passwd), "previous");
    EXPECT_EQ(read_file(report("summary_report.txt")), "untouched") << "the link stays while nothing replaced it";
    // No partly written or extra file is left beside the two reports.
    EXPECT_EQ(test::list_dir(dir / "report_cache"),
              (std::vector<std::string>{"judge_detail.csv", "summary_report.txt"}));
    EXPECT_EQ(read_file(outside / "target"), "untouched");
}

}  // namespace
}  // namespace qz
