// Package comparison and host classification: results and log lines, case by case.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/runtime.hpp"
#include "judger/qzjudger.hpp"
#include "support/judge_workspace.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using Baselines = std::vector<std::pair<std::string, std::string>>;

// Everything one comparison leaves behind, gathered by judge(): the result or the error, and the
// log file read back three ways, so that a case can check the parsed entries, the raw line layout
// or every byte.
struct Outcome {
    // Left empty when compare_version_similar threw; the error text is then found in error.
    std::optional<json::object> result;
    std::string error;
    std::vector<std::string> logs;   // "SEVERITY message"
    std::vector<std::string> lines;  // the lines of the log file as they stand
    std::string log_text;            // the whole log file
};

// A coroutine with no work of its own. run_task(nothing()) is called only to let the event loop
// carry out work already queued on it, such as the logger's writer, before the log file is read.
asio::awaitable<void> nothing() { co_return; }

/// The entries of a log file as "SEVERITY message"; a line without the "[time|SEVERITY]" head
/// continues the message before it.
std::vector<std::string> log_entries(const std::string& path) {
    std::vector<std::string> entries;
    for (const auto& line : test::split_lines(test::read_file(path))) {
        // The first '|' separates the time from the severity in a head of the form
        // [time|SEVERITY].
        const auto bar = line.find('|');
        // The ']' is searched for only after the bar, so the severity is the text between the two.
        // With no bar the search starts at 0, and the line is rejected below anyway.
        const auto close = line.find(']', bar == std::string::npos ? 0 : bar);
        // A head is known by its shape alone: any line that starts with '[' and holds a '|'
        // followed later by a ']' opens a new entry. This is why the forging cases demand that no
        // message text ever begins a line. Example: "[T|DEBUG]1 | 0 | 1 | 2" gives "DEBUG 1 | 0 |
        // 1 | 2".
        if (line.starts_with("[") && bar != std::string::npos && close != std::string::npos) {
            // In the file the message follows the ']' directly. One blank is put between severity
            // and message to give the "SEVERITY message" form that the cases list.
            entries.push_back(line.substr(bar + 1, close - bar - 1) + " " + line.substr(close + 1));
        } else if (!entries.empty()) {
            // A line without a head belongs to the message above it and is joined back with the
            // line feed it was split on. Headless lines before the first head are dropped.
            entries.back() += "\n" + line;
        }
    }
    return entries;
}

/// Runs one comparison with its own log file and returns the result (or the error) and the log.
Outcome judge(QZJudger& judger, const JudgeInput& input) {
    test::TempDir temp;
    Outcome outcome;
    {
        Logger log(temp / "compare.log");
        // The judger's logger is swapped for this one and put back afterwards, both on success and
        // after a caught error. As a result the judger never keeps a pointer to the Logger that is
        // destroyed when the block closes.
        Logger* previous = judger.logger;
        judger.logger = &log;
        try {
            outcome.result = judger.compare_version_similar(input);
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        judger.logger = previous;
        // Flushing hands the buffered lines to the writer; the run_task call below then lets that
        // writer finish.
        log.flush();
        // The logger's writer was queued on the event loop; it must run before the logger goes.
        run_task(nothing());
    }
    // Read only after the block has closed and the Logger is gone, so the file holds everything
    // that was written.
    outcome.log_text = test::read_file(temp / "compare.log");
    outcome.logs = log_entries(temp / "compare.log");
    outcome.lines = test::split_lines(outcome.log_text);
    return outcome;
}

// Builds a request. The baselines go into the table in the given order, and a repeated version
// replaces the earlier one where it stands. The host fields are fixed to the values that
// judge_result_text writes into the expected result.
JudgeInput make_input(const Baselines& baselines, const std::string& host_arch, const std::string& rpm_list) {
    auto table = std::make_shared<BaselinesTable>();
    for (const auto& [version, text] : baselines) {
        table->set(version, parse_json(text).as_object());
    }
    JudgeInput input;
    input.set_base_data(table);
    input.set_host_ip("10.0.0.1");
    input.set_host_id("h1");
    input.set_host_type("container");
    input.set_host_arch(host_arch);
    input.set_rpm_list(parse_json(rpm_list).as_object());
    return input;
}

// Sets the two inputs of the final classification. base_rpm_list gets total names of the form
// base-N, and its size is the total that the ratios divide by: the last number of a counts line
// such as "1 | 1 | 2 | 4". similarity_ratio is the bar those ratios must strictly exceed.
void configure(QZJudger& judger, int total, double ratio) {
    judger.base_rpm_list.clear();
    for (int i = 0; i < total; ++i) {
        judger.base_rpm_list.emplace_back("base-" + std::to_string(i));
    }
    judger.similarity_ratio = ratio;
}

// The expected result text, with its members in the order the judger writes them. matching and
// details are spliced in as raw JSON text, so they must already be valid JSON.
std::string judge_result_text(const std::string& host_class, const std::string& matching, const std::string& details) {
    return R"({"host_ip":"10.0.0.1","host_id":"h1","host_type":"container","judge_result":")" + host_class +
           R"(","matching_rpm_list":)" + matching + R"(,"rpm_detail_list":)" + details + "}";
}

// Baselines shared by several cases. Versions begin with a blank, as the loader makes them.
const std::string x86_os = " a OS x86_64";
const std::string arm_os = " a OS aarch64";
// The key id is a member of the baseline object, beside the package records. It is written in
// capitals here and in small letters in arm_os_data. openssl's version holds a small letter that
// the first case's host writes as a capital, so the version test fails there.
const std::string x86_os_data =
    R"({"bash":{"arch":"x86_64","version":"5.1","provides":["sh"],"files":["/bin/bash"]},)"
    R"("zlib":{"arch":"x86_64","version":"1.2.13","provides":[],"files":[]},)"
    R"("openssl":{"arch":"x86_64","version":"3.0.a","provides":["libssl.so.3"],"files":["/usr/lib64/libssl.so.3"]},)"
    R"("gpg_id":"ABCDEF12"})";
// Foo exists only in this aarch64 baseline, so a host declared as x86_64 never compares against
// it.
const std::string arm_os_data =
    R"({"bash":{"arch":"aarch64","version":"5.1","provides":["sh"],"files":["/bin/bash"]},)"
    R"("Foo":{"arch":"aarch64","version":"1.0","provides":[],"files":[]},"gpg_id":"abcdef12"})";

const std::string everything = " b everything x86_64";
// Records for the provides and files test. dup and short share the same two provides. Every host
// package in that case has another key id and version, so each comparison reaches this test.
const std::string everything_data =
    R"({"pkg":{"arch":"x86_64","version":"1","provides":["libpkg.so.1","pkg-common"],)"
    R"("files":["/usr/lib64/libpkg.so.1","/usr/share/pkg"]},)"
    R"("extra":{"arch":"x86_64","version":"1","provides":["a"],"files":["/a"]},)"
    R"("dup":{"arch":"x86_64","version":"1","provides":["x","y"],"files":["/x"]},)"
    R"("short":{"arch":"x86_64","version":"1","provides":["x","y"],"files":["/x"]},)"
    R"("fx":{"arch":"x86_64","version":"1","provides":[],"files":["/f"]},"gpg_id":"K1"})";

const std::string os = " s OS x86_64";
const std::string update = " s update x86_64";
// os and update share packages a and b with different versions and key ids, so one host package
// can match each baseline through a different test; c exists only in os.
const std::string os_data = R"({"a":{"arch":"x86_64","version":"1","provides":[],"files":[]},)"
                            R"("b":{"arch":"x86_64","version":"9","provides":[],"files":[]},)"
                            R"("c":{"arch":"x86_64","version":"1","provides":[],"files":[]},"gpg_id":"K1"})";
const std::string update_data = R"({"a":{"arch":"x86_64","version":"7","provides":[],"files":[]},)"
                                R"("b":{"arch":"x86_64","version":"2","provides":[],"files":[]},"gpg_id":"K2"})";

// One row of the big case table. total and ratio go to configure; host_class, matching and details
// form the expected result through judge_result_text; logs holds the expected entries in order.
struct Case {
    const char* name;
    Baselines baselines;
    std::string host_arch;
    std::string rpm_list;
    int total;
    double ratio;
    // The class follows from the counts. If same/total is above the ratio, the host is
    // noncustomized; otherwise, if (same+similar)/total is above it, customized; otherwise
    // nonmatching. With no baselines, 0.0 is not above 0.0, so the host is nonmatching.
    std::string host_class;
    // Counts, for each baseline, the packages that matched it as same or similar. Baselines are
    // listed in the order of their first match, and those with no match are left out.
    std::string matching;
    // The host's rpm_list with a match_result added to each package. A match_result the host
    // already sent keeps its position but takes the new value.
    std::string details;
    std::vector<std::string> logs;  // every line but the last, the map text of the result
};

// From the provides cases: short has fewer provides than its record and fails with no Set line.
// Where the count passes, the first Set line lists host provides missing from the record. Own
// entries such as "pkg = 2", "pkg(x86-64) = 2", "fx(dir)" and "fx =x" are left out, while "extra"
// and "extra-devel" are not. A non-empty set fails the test, as for extra and q. The second Set
// line, written only after an empty first one, does the same for files.
TEST(CompareVersionSimilar, JudgesPackagesAndLogsEveryStep) {
    // Each package is tried against every baseline of the host's architecture in table order, or
    // against every baseline when host_arch is empty. A missing package logs "is not at repo".
    // Otherwise the key id test, then the version test, then the provides test runs. A pass logs
    // "***name=> R", R being the best result so far; a failure logs "not compare result in". First
    // case: 1 | 1 | 2 | 4, and 0.25 > 0.2, so noncustomized.
    const std::vector<Case> cases = {
        {"gpg ids ignore case, versions do not, other architectures are passed over silently",
         {{x86_os, x86_os_data}, {arm_os, arm_os_data}},
         "x86_64",
         R"({"bash":{"gpg_id":"abcdef12","version":"9","release":"1.el9"},)"
         R"("zlib":{"gpg_id":"0000","version":"1.2.13","release":"3"},)"
         R"("openssl":{"gpg_id":"0000","version":"3.0.A"},"Foo":{"version":"1.0"}})",
         4,
         0.2,
         "noncustomized",
         R"({" a OS x86_64":"2"})",
         R"({"bash":{"gpg_id":"abcdef12","version":"9","release":"1.el9","match_result":"same"},)"
         R"("zlib":{"gpg_id":"0000","version":"1.2.13","release":"3","match_result":"similar"},)"
         R"("openssl":{"gpg_id":"0000","version":"3.0.A","match_result":"different"},)"
         R"("Foo":{"version":"1.0","match_result":"different"}})",
         {"INFO recv pkgs: 4", "DEBUG bash ==> gpg_id is same abcdef12", "INFO ***bash=> same",
          "DEBUG zlib ==>version is same 1.2.13", "INFO ***zlib=> similar", "INFO not compare result in  a OS x86_64",
          "INFO openssl=>all repo is not matched", "INFO Foo=> is not at repo:  a OS x86_64",
          "INFO Foo=>all repo is not matched", "DEBUG 1 | 1 | 2 | 4", R"(DEBUG {" a OS x86_64" => "2"} | 0.25 | 0.5)"}},

        {"gpg ids ignore the case of every letter, not only A to Z",
         {{" u OS x86_64", R"({"a":{"version":"1"},"b":{"version":"1"},"gpg_id":"ABCDÉF ΑΒΓΔ ПРИВЕТ"})"}},
         "x86_64",
         R"({"a":{"gpg_id":"abcdéf αβγδ привет"},"b":{"gpg_id":"ABCDEF ΑΒΓΔ ПРИВЕТ"}})",
         2,
         0.4,
         "noncustomized",
         R"({" u OS x86_64":"1"})",
         R"({"a":{"gpg_id":"abcdéf αβγδ привет","match_result":"same"},)"
         R"("b":{"gpg_id":"ABCDEF ΑΒΓΔ ПРИВЕТ","match_result":"different"}})",
         {"INFO recv pkgs: 2", "DEBUG a ==> gpg_id is same abcdéf αβγδ привет", "INFO ***a=> same",
          "INFO not compare result in  u OS x86_64", "INFO b=>all repo is not matched", "DEBUG 1 | 0 | 1 | 2",
          R"(DEBUG {" u OS x86_64" => "1"} | 0.5 | 0.5)"}},

        {"an empty host_arch compares with every baseline",
         {{x86_os, x86_os_data}, {arm_os, arm_os_data}},
         "",
         R"({"bash":{"gpg_id":"ABCDEF12"},"Foo":{"version":"1.0"}})",
         2,
         0.9,
         "customized",
         R"({" a OS x86_64":"1"," a OS aarch64":"2"})",
         R"({"bash":{"gpg_id":"ABCDEF12","match_result":"same"},"Foo":{"version":"1.0","match_result":"similar"}})",
         {"INFO recv pkgs: 2", "DEBUG bash ==> gpg_id is same ABCDEF12", "INFO ***bash=> same",
          "DEBUG bash ==> gpg_id is same ABCDEF12", "INFO ***bash=> same", "INFO Foo=> is not at repo:  a OS x86_64",
          "DEBUG Foo ==>version is same 1.0", "INFO ***Foo=> similar", "DEBUG 1 | 1 | 0 | 2",
          R"(DEBUG {" a OS x86_64" => "1", " a OS aarch64" => "2"} | 0.5 | 1.0)"}},

        {"no baselines: every package is different",
         {},
         "x86_64",
         R"({"a":{"version":"1"},"b":{}})",
         2,
         0.0,
         "nonmatching",
         "{}",
         R"({"a":{"version":"1","match_result":"different"},"b":{"match_result":"different"}})",
         {"INFO recv pkgs: 2", "INFO a=>all repo is not matched", "INFO b=>all repo is not matched",
          "DEBUG 0 | 0 | 2 | 2", "DEBUG {} | 0.0 | 0.0"}},

        {"no baseline of the host's architecture",
         {{x86_os, x86_os_data}},
         "ppc64le",
         R"({"bash":{"gpg_id":"ABCDEF12"}})",
         1,
         0.9,
         "nonmatching",
         "{}",
         R"({"bash":{"gpg_id":"ABCDEF12","match_result":"different"}})",
         {"INFO recv pkgs: 1", "INFO bash=>all repo is not matched", "DEBUG 0 | 0 | 1 | 1", "DEBUG {} | 0.0 | 0.0"}},

        {"two empty gpg ids are the same; a null key id on the baseline only fails the test",
         {{" e OS x86_64", R"({"p":{"arch":"x86_64","version":"1","provides":[],"files":[]},"gpg_id":""})"},
          {" n OS x86_64", R"({"p":{"arch":"x86_64","version":"1","provides":[],"files":[]},"gpg_id":null})"}},
         "x86_64",
         R"({"p":{"gpg_id":"","version":"1"}})",
         1,
         0.9,
         "noncustomized",
         R"({" e OS x86_64":"1"," n OS x86_64":"1"})",
         R"({"p":{"gpg_id":"","version":"1","match_result":"same"}})",
         {"INFO recv pkgs: 1", "DEBUG p ==> gpg_id is same ", "INFO ***p=> same", "DEBUG p ==>version is same 1",
          "INFO ***p=> same", "DEBUG 1 | 0 | 0 | 1",
          R"(DEBUG {" e OS x86_64" => "1", " n OS x86_64" => "1"} | 1.0 | 1.0)"}},

        {"provides and files: own entries, surplus, duplicates and the element counts",
         {{everything, everything_data}},
         "x86_64",
         R"({"pkg":{"gpg_id":"K2","version":"2","provides":["pkg = 2","libpkg.so.1","pkg(x86-64) = 2","pkg-common"],)"
         R"("files":["/usr/share/pkg","/usr/lib64/libpkg.so.1"]},)"
         R"("extra":{"gpg_id":"K2","version":"2","provides":["a","b","extra-devel","c","extra"],"files":["/a"]},)"
         R"("dup":{"gpg_id":"K2","version":"2","provides":["x","x"],"files":["/x"]},)"
         R"("short":{"gpg_id":"K2","version":"2","provides":["x"],"files":["/x","/x"]},)"
         R"~("fx":{"gpg_id":"K2","version":"2","provides":[],"files":["/f","fx(dir)","fx =x"]}})~",
         5,
         0.5,
         "customized",
         R"({" b everything x86_64":"3"})",
         R"({"pkg":{"gpg_id":"K2","version":"2","provides":["pkg = 2","libpkg.so.1","pkg(x86-64) = 2","pkg-common"],)"
         R"("files":["/usr/share/pkg","/usr/lib64/libpkg.so.1"],"match_result":"similar"},)"
         R"("extra":{"gpg_id":"K2","version":"2","provides":["a","b","extra-devel","c","extra"],"files":["/a"],)"
         R"("match_result":"different"},)"
         R"("dup":{"gpg_id":"K2","version":"2","provides":["x","x"],"files":["/x"],"match_result":"similar"},)"
         R"("short":{"gpg_id":"K2","version":"2","provides":["x"],"files":["/x","/x"],"match_result":"different"},)"
         R"~("fx":{"gpg_id":"K2","version":"2","provides":[],"files":["/f","fx(dir)","fx =x"],"match_result":"similar"}})~",
         {"INFO recv pkgs: 5",
          "DEBUG Set{}",
          "DEBUG Set{}",
          R"(DEBUG pkg ==>provides and files is similar: ["pkg = 2", "libpkg.so.1", "pkg(x86-64) = 2", "pkg-common"])"
          R"( && ["/usr/share/pkg", "/usr/lib64/libpkg.so.1"] | ["libpkg.so.1", "pkg-common"])"
          R"( && ["/usr/lib64/libpkg.so.1", "/usr/share/pkg"])",
          "INFO ***pkg=> similar",
          R"(DEBUG Set{"b", "extra-devel", "c", "extra"})",
          R"(DEBUG extra ==>provides and files is not similar: ["a", "b", "extra-devel", "c", "extra"] && ["/a"])"
          R"( | ["a"] && ["/a"])",
          "INFO not compare result in  b everything x86_64",
          "INFO extra=>all repo is not matched",
          "DEBUG Set{}",
          "DEBUG Set{}",
          R"(DEBUG dup ==>provides and files is similar: ["x", "x"] && ["/x"] | ["x", "y"] && ["/x"])",
          "INFO ***dup=> similar",
          "INFO not compare result in  b everything x86_64",
          "INFO short=>all repo is not matched",
          "DEBUG Set{}",
          "DEBUG Set{}",
          R"~(DEBUG fx ==>provides and files is similar: [] && ["/f", "fx(dir)", "fx =x"] | [] && ["/f"])~",
          "INFO ***fx=> similar",
          "DEBUG 0 | 3 | 2 | 5",
          R"(DEBUG {" b everything x86_64" => "3"} | 0.0 | 0.6)"}},

        {"the best result over all baselines wins, and each baseline counts its matches",
         {{os, os_data}, {update, update_data}},
         "x86_64",
         R"({"a":{"gpg_id":"k2","version":"1"},"b":{"gpg_id":"K1","version":"2"},"c":{"gpg_id":"x","version":"1"}})",
         3,
         0.6,
         "noncustomized",
         R"({" s OS x86_64":"3"," s update x86_64":"2"})",
         R"({"a":{"gpg_id":"k2","version":"1","match_result":"same"},"b":{"gpg_id":"K1","version":"2",)"
         R"("match_result":"same"},"c":{"gpg_id":"x","version":"1","match_result":"similar"}})",
         {"INFO recv pkgs: 3", "DEBUG a ==>version is same 1", "INFO ***a=> similar", "DEBUG a ==> gpg_id is same k2",
          "INFO ***a=> same", "DEBUG b ==> gpg_id is same K1", "INFO ***b=> same", "DEBUG b ==>version is same 2",
          "INFO ***b=> same", "DEBUG c ==>version is same 1", "INFO ***c=> similar",
          "INFO c=> is not at repo:  s update x86_64", "DEBUG 2 | 1 | 0 | 3",
          R"(DEBUG {" s OS x86_64" => "3", " s update x86_64" => "2"} | 0.6666666666666666 | 1.0)"}},

        {"baselines are counted in the order of their first match",
         {{" o OS x86_64", R"({"y":{"arch":"x86_64","version":"1","provides":[],"files":[]},"gpg_id":"K1"})"},
          {" o update x86_64", R"({"z":{"arch":"x86_64","version":"1","provides":[],"files":[]},"gpg_id":"K2"})"}},
         "x86_64",
         R"({"z":{"gpg_id":"K2"},"y":{"gpg_id":"K1"}})",
         2,
         0.9,
         "noncustomized",
         R"({" o update x86_64":"1"," o OS x86_64":"1"})",
         R"({"z":{"gpg_id":"K2","match_result":"same"},"y":{"gpg_id":"K1","match_result":"same"}})",
         {"INFO recv pkgs: 2", "INFO z=> is not at repo:  o OS x86_64", "DEBUG z ==> gpg_id is same K2",
          "INFO ***z=> same", "DEBUG y ==> gpg_id is same K1", "INFO ***y=> same",
          "INFO y=> is not at repo:  o update x86_64", "DEBUG 2 | 0 | 0 | 2",
          R"(DEBUG {" o update x86_64" => "1", " o OS x86_64" => "1"} | 1.0 | 1.0)"}},

        {"lists shared by baselines, or with the host, give each baseline's own lines",
         {{" s OS x86_64", R"({"p":{"version":"1","provides":["a","b"],"files":["/a"]},)"
                           R"("q":{"version":"1","provides":["a"],"files":["/q"]},"gpg_id":"K"})"},
          {" s update x86_64", R"({"p":{"version":"2","provides":["b","a"],"files":["/a"]},"gpg_id":"K"})"},
          {" s extras aarch64", R"({"p":{"version":"4","provides":["a","b"],"files":["/a"]},"gpg_id":"K"})"},
          {" s everything x86_64", R"({"p":{"version":"3","provides":["a","b"],"files":["/a"]},)"
                                   R"("q":{"version":"3","provides":["a"],"files":["/q"]},"gpg_id":"K"})"}},
         "x86_64",
         R"({"p":{"gpg_id":"X","version":"9","provides":["a","b","p = 9"],"files":["/a"]},)"
         R"("q":{"gpg_id":"X","version":"9","provides":["a","zz"],"files":["/q"]}})",
         2,
         0.4,
         "customized",
         R"({" s OS x86_64":"1"," s update x86_64":"1"," s everything x86_64":"1"})",
         R"({"p":{"gpg_id":"X","version":"9","provides":["a","b","p = 9"],"files":["/a"],"match_result":"similar"},)"
         R"("q":{"gpg_id":"X","version":"9","provides":["a","zz"],"files":["/q"],"match_result":"different"}})",
         {"INFO recv pkgs: 2",
          "DEBUG Set{}",
          "DEBUG Set{}",
          R"(DEBUG p ==>provides and files is similar: ["a", "b", "p = 9"] && ["/a"] | ["a", "b"] && ["/a"])",
          "INFO ***p=> similar",
          "DEBUG Set{}",
          "DEBUG Set{}",
          R"(DEBUG p ==>provides and files is similar: ["a", "b", "p = 9"] && ["/a"] | ["b", "a"] && ["/a"])",
          "INFO ***p=> similar",
          "DEBUG Set{}",
          "DEBUG Set{}",
          R"(DEBUG p ==>provides and files is similar: ["a", "b", "p = 9"] && ["/a"] | ["a", "b"] && ["/a"])",
          "INFO ***p=> similar",
          R"(DEBUG Set{"zz"})",
          R"(DEBUG q ==>provides and files is not similar: ["a", "zz"] && ["/q"] | ["a"] && ["/q"])",
          "INFO not compare result in  s OS x86_64",
          "INFO q=> is not at repo:  s update x86_64",
          R"(DEBUG Set{"zz"})",
          R"(DEBUG q ==>provides and files is not similar: ["a", "zz"] && ["/q"] | ["a"] && ["/q"])",
          "INFO not compare result in  s everything x86_64",
          "INFO q=>all repo is not matched",
          "DEBUG 0 | 1 | 1 | 2",
          R"(DEBUG {" s OS x86_64" => "1", " s update x86_64" => "1", " s everything x86_64" => "1"} | 0.0 | 0.5)"}},

        {"a replaced baseline shares no list with the baselines loaded after it",
         {{" r OS x86_64", R"({"p":{"version":"1","provides":["a"],"files":["/a"]},"gpg_id":"K"})"},
          {" r update x86_64", R"({"p":{"version":"1","provides":["a"],"files":["/a"]},"gpg_id":"K"})"},
          {" r OS x86_64", R"({"p":{"version":"1","provides":["b"],"files":["/a"]},"gpg_id":"K"})"}},
         "x86_64",
         R"({"p":{"gpg_id":"X","version":"2","provides":["a"],"files":["/a"]}})",
         1,
         0.5,
         "customized",
         R"({" r update x86_64":"1"})",
         R"({"p":{"gpg_id":"X","version":"2","provides":["a"],"files":["/a"],"match_result":"similar"}})",
         {"INFO recv pkgs: 1", R"(DEBUG Set{"a"})",
          R"(DEBUG p ==>provides and files is not similar: ["a"] && ["/a"] | ["b"] && ["/a"])",
          "INFO not compare result in  r OS x86_64", "DEBUG Set{}", "DEBUG Set{}",
          R"(DEBUG p ==>provides and files is similar: ["a"] && ["/a"] | ["a"] && ["/a"])", "INFO ***p=> similar",
          "DEBUG 0 | 1 | 0 | 1", R"(DEBUG {" r update x86_64" => "1"} | 0.0 | 1.0)"}},

        {"a package named gpg_id meets the key id; an existing match_result keeps its place",
         {{" g OS x86_64", R"({"p":{"arch":"x86_64","version":"1","provides":[],"files":[]},"gpg_id":"K1"})"}},
         "x86_64",
         R"({"gpg_id":{"gpg_id":"k1"},"p":{"match_result":"different","gpg_id":"K1","version":"1"}})",
         2,
         0.9,
         "noncustomized",
         R"({" g OS x86_64":"2"})",
         R"({"gpg_id":{"gpg_id":"k1","match_result":"same"},)"
         R"("p":{"match_result":"same","gpg_id":"K1","version":"1"}})",
         {"INFO recv pkgs: 2", "DEBUG gpg_id ==> gpg_id is same k1", "INFO ***gpg_id=> same",
          "DEBUG p ==> gpg_id is same K1", "INFO ***p=> same", "DEBUG 2 | 0 | 0 | 2",
          R"(DEBUG {" g OS x86_64" => "2"} | 1.0 | 1.0)"}},
    };

    // A new judger for each case, so no base list or ratio carries over from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QZJudger judger;
        configure(judger, c.total, c.ratio);
        const Outcome outcome = judge(judger, make_input(c.baselines, c.host_arch, c.rpm_list));
        // Stops this case's checks when the comparison threw, and prints the error text.
        ASSERT_TRUE(outcome.result) << outcome.error;
        const std::string expected = judge_result_text(c.host_class, c.matching, c.details);
        EXPECT_EQ(to_json_text(*outcome.result), expected);
        std::vector<std::string> logs = c.logs;
        // In every row here the last entry is the result's map text, so it is derived from the
        // expected JSON rather than written into each row.
        logs.push_back("DEBUG " + map_text(parse_json(expected).as_object()));
        EXPECT_EQ(outcome.logs, logs);
    }
}

// One logger is kept across four comparisons. The reports go long, short, longer, then short. Each
// final map line must equal its own result exactly, with nothing left over from an earlier, longer
// line.
TEST(CompareVersionSimilar, ALastLineWrittenOverAnEarlierOneHoldsNothingOfIt) {
    // A long result line leaves its room to the next comparison's: shorter, longer, and with the
    // lists of the provides and files test, each must be its own result's map text exactly.
    const auto report = [](int packages, bool rebuilt) {
        // Each package gets ten long file names, so a few thousand packages make a very long last
        // line.
        json::object rpm_list;
        for (int i = 0; i < packages; ++i) {
            json::array files;
            for (int f = 0; f < 10; ++f) {
                files.emplace_back("/usr/share/package-" + std::to_string(i) + "/a-rather-long-file-name-" +
                                   std::to_string(f));
            }
            // With rebuilt set, the key id differs from the baseline's K, so p1 is not settled by
            // the key id test and goes on to the later tests.
            rpm_list["p" + std::to_string(i)] = json::object{
                {"gpg_id", rebuilt ? "other" : "K"}, {"version", "2"}, {"provides", json::array{}}, {"files", files}};
        }
        return to_json_text(rpm_list);
    };
    // Only p1 appears in the baseline, and every other package ends as different.
    const std::string baseline = R"({"p1":{"version":"1","provides":[],"files":[]},"gpg_id":"K"})";
    test::TempDir temp;
    Logger log(temp / "compare.log");
    QZJudger judger;
    judger.logger = &log;
    configure(judger, 3, 0.9);
    std::vector<std::string> expected;
    for (const auto& [packages, rebuilt] :
         std::vector<std::pair<int, bool>>{{3000, false}, {10, false}, {4000, true}, {5, true}}) {
        const json::object result = judger.compare_version_similar(
            make_input({{" o OS x86_64", baseline}}, "x86_64", report(packages, rebuilt)));
        // The expected line comes from the returned result, so this checks the log copy, not the
        // classification.
        expected.push_back("DEBUG " + map_text(result));
        log.flush();
    }
    // One run of the event loop, at the end, carries out all the writes queued by the four
    // flushes.
    run_task(nothing());
    std::vector<std::string> last_lines;
    for (const auto& entry : log_entries(temp / "compare.log")) {
        // Only a comparison's final line starts this way, because its map text begins with
        // host_ip.
        if (entry.starts_with("DEBUG {\"host_ip\"")) {
            last_lines.push_back(entry);
        }
    }
    ASSERT_EQ(last_lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Compared with == rather than EXPECT_EQ, so that a failure prints the two sizes instead
        // of the very long texts.
        EXPECT_TRUE(last_lines[i] == expected[i])
            << "comparison " << i << ": " << last_lines[i].size() << " bytes, " << expected[i].size() << " expected";
    }
}

// With no packages the judger writes only the receive entry and a quit entry, with no counts or
// ratios line. The quit entry holds a line feed before the result's map text, and log_entries
// joins the two lines back into one entry.
TEST(CompareVersionSimilar, EmptyPackageListIsNonmatchingWithTwoLines) {
    QZJudger judger;
    configure(judger, 3, 0.9);
    const Outcome outcome = judge(judger, make_input({{x86_os, x86_os_data}}, "x86_64", "{}"));
    ASSERT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(to_json_text(*outcome.result), judge_result_text("nonmatching", "{}", "{}"));
    const std::vector<std::string> expected = {
        "INFO recv pkgs: 0",
        "INFO rpmlist is empty, do not compare. Quit:\n {\"host_ip\" => \"10.0.0.1\", \"host_id\" => \"h1\", "
        "\"host_type\" => \"container\", \"judge_result\" => \"nonmatching\", \"matching_rpm_list\" => {}, "
        "\"rpm_detail_list\" => {}}"};
    EXPECT_EQ(outcome.logs, expected);
}

// Builds a one-baseline report with given numbers of same, similar and different packages. It then
// checks the class against the two printed ratios, same/total and (same+similar)/total, each of
// which must be strictly above the bar. Example: 9 same and 1 similar out of 10 give 0.9 and 1.0;
// 0.9 is not above 0.9, so the host is customized.
TEST(CompareVersionSimilar, ClassifiesByStrictRatiosOverTheBaseList) {
    struct Row {
        int same, similar, different, total;
        double ratio;
        const char* host_class;
        const char* same_ratio;
        const char* close_ratio;
    };
    // A NaN bar makes every comparison false, so even 0.5 and 1.0 give nonmatching.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The total-0 rows divide by zero. 1/0 prints Infinity and clears the bar, while 0/0 prints
    // NaN and never does. The -0.5 row shows that 0.0 still clears a negative bar.
    const std::vector<Row> rows = {
        {10, 0, 0, 10, 0.9, "noncustomized", "1.0", "1.0"},
        {9, 1, 0, 10, 0.9, "customized", "0.9", "1.0"},
        {9, 0, 1, 10, 0.9, "nonmatching", "0.9", "0.9"},
        {1, 0, 2, 3, 0.3, "noncustomized", "0.3333333333333333", "0.3333333333333333"},
        {0, 0, 1, 1, -0.5, "noncustomized", "0.0", "0.0"},
        {1, 0, 0, 0, 0.9, "noncustomized", "Infinity", "Infinity"},
        {0, 1, 0, 0, 0.9, "customized", "NaN", "Infinity"},
        {0, 0, 1, 0, 0.9, "nonmatching", "NaN", "NaN"},
        {1, 1, 0, 2, nan, "nonmatching", "0.5", "1.0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.same) + " same, " + std::to_string(row.similar) + " similar, total " +
                     std::to_string(row.total));
        json::object records;
        json::object packages;
        // Packages below same pass by key id. The next similar ones carry no key id and pass by
        // version alone. The rest are empty and absent from the baseline.
        for (int i = 0; i < row.same + row.similar + row.different; ++i) {
            const std::string name = "p" + std::to_string(i);
            if (i < row.same) {
                packages[name] = json::object{{"gpg_id", "K"}};
            } else if (i < row.same + row.similar) {
                packages[name] = json::object{{"version", "1"}};
            } else {
                packages[name] = json::object{};
                continue;  // not in the baseline
            }
            // Only same and similar packages get a record, each with version 1.
            records[name] = json::object{{"version", "1"}};
        }
        // The baseline's key id, which the same packages match.
        records["gpg_id"] = "K";
        QZJudger judger;
        configure(judger, row.total, row.ratio);
        const Outcome outcome =
            judge(judger, make_input({{" c OS x86_64", to_json_text(records)}}, "x86_64", to_json_text(packages)));
        ASSERT_TRUE(outcome.result) << outcome.error;
        EXPECT_EQ(outcome.result->at("judge_result").as_string(), row.host_class);
        ASSERT_GE(outcome.logs.size(), 3u);
        // In these rows the last three entries are always counts, ratios and the result's map
        // text.
        const auto counts_line = outcome.logs[outcome.logs.size() - 3];
        const auto ratios_line = outcome.logs[outcome.logs.size() - 2];
        EXPECT_EQ(counts_line, "DEBUG " + std::to_string(row.same) + " | " + std::to_string(row.similar) + " | " +
                                   std::to_string(row.different) + " | " + std::to_string(row.total));
        // Only the end is checked, because the ratios line starts with the matching map text.
        EXPECT_TRUE(ratios_line.ends_with(std::string(" | ") + row.same_ratio + " | " + row.close_ratio))
            << ratios_line;
    }
}

// Every row makes compare_version_similar throw, so judge returns no result, and the error text
// must contain the given part. Package members of a wrong kind are errors even when no test reads
// them, or when the package matched nowhere. Baseline values of a wrong kind fail only where a
// test reads them, as the next test shows from the other side.
TEST(CompareVersionSimilar, WrongKindsEndTheComparisonWithoutAResult) {
    struct Row {
        const char* name;
        std::string baseline;  // empty: no baselines
        std::string rpm_list;
        const char* error;  // a part of the error text
    };
    const std::string record = R"("p":{"arch":"x86_64","version":"1","provides":["a"],"files":["/a"]})";
    // The last three rows differ in when the bad record list is reached. A text provides fails at
    // the element count; an object provides, or a number in files, fails only when the sets are
    // built.
    const std::vector<Row> rows = {
        {"package that is not an object, read by a test", "{" + record + R"(,"gpg_id":"K"})", R"({"p":"text"})",
         R"(package "p": not an object)"},
        {"package that is not an object, no baseline", "", R"({"p":["a"]})", R"(package "p": not an object)"},
        {"null member read by a test", "{" + record + R"(,"gpg_id":"K"})", R"({"p":{"gpg_id":null}})",
         R"(member "gpg_id")"},
        {"number member read by a test", "{" + record + R"(,"gpg_id":"K"})", R"({"p":{"version":1}})",
         R"(member "version")"},
        {"Boolean member read by no test, matched package", "{" + record + R"(,"gpg_id":"K"})",
         R"({"p":{"gpg_id":"K","release":true}})", R"(member "release")"},
        {"object member of a package that matched nowhere", "", R"({"p":{"release":{}}})", R"(member "release")"},
        {"array holding a number", "{" + record + R"(,"gpg_id":"K"})", R"({"p":{"provides":["a",1],"files":["/a"]}})",
         R"(member "provides" holds)"},
        {"key id that is not a text, both present", "{" + record + R"(,"gpg_id":5})", R"({"p":{"gpg_id":"K"}})",
         R"("gpg_id" is not a text)"},
        {"record version that is not a text, both present", R"({"p":{"version":1},"gpg_id":"K"})",
         R"({"p":{"version":"1"}})", R"(record "p" has "version")"},
        {"package gpg_id whose record is the key id, version read", R"({"gpg_id":"K1"})",
         R"({"gpg_id":{"gpg_id":"other","version":"1"}})", R"(record "gpg_id" is not an object)"},
        {"null record, version read", R"({"p":null,"gpg_id":"K"})", R"({"p":{"version":"1"}})",
         R"(record "p" is not an object)"},
        {"record provides that is a text, at the element count",
         R"({"p":{"version":"1","provides":"a","files":["/a"]},"gpg_id":"K"})",
         R"({"p":{"version":"2","provides":["a"],"files":["/a"]}})", R"("provides" neither an array nor an object)"},
        {"record provides that is an object, when the sets are made",
         R"({"p":{"version":"1","provides":{},"files":["/a"]},"gpg_id":"K"})",
         R"({"p":{"version":"2","provides":["a"],"files":["/a"]}})", R"("provides" not an array of texts)"},
        {"record files holding a number, when the sets are made",
         R"({"p":{"version":"1","provides":["a"],"files":["/a",2]},"gpg_id":"K"})",
         R"({"p":{"version":"2","provides":["a"],"files":["/a","/b"]}})", R"("files" not an array of texts)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QZJudger judger;
        configure(judger, 1, 0.9);
        Baselines baselines;
        if (!row.baseline.empty()) {
            baselines.emplace_back(" w OS x86_64", row.baseline);
        }
        const Outcome outcome = judge(judger, make_input(baselines, "x86_64", row.rpm_list));
        EXPECT_FALSE(outcome.result);
        EXPECT_NE(outcome.error.find(row.error), std::string::npos) << outcome.error;
    }
}

// Each row has a baseline value of the wrong kind that is never read, or a package value that
// merely fails its test. No row throws, and each row names the match_result that follows.
TEST(CompareVersionSimilar, KindsThatNoTestReadsAreNoError) {
    struct Row {
        const char* name;
        std::string baseline;
        std::string package;
        const char* match_result;
    };
    // Example row: the record's two provides against the host's one fail the element count, so the
    // 7 in files is never read and p is different.
    const std::vector<Row> rows = {
        {"key id of a wrong kind while the package has none", R"({"p":{"version":"1"},"gpg_id":5})",
         R"({"version":"1"})", "similar"},
        {"record version of a wrong kind while the package has none",
         R"({"p":{"version":1,"provides":[],"files":[]},"gpg_id":"K"})", R"({"provides":[],"files":[]})", "similar"},
        {"null record version", R"({"p":{"version":null},"gpg_id":"K"})", R"({"version":"1"})", "different"},
        {"record files of a wrong kind behind a failed provides count",
         R"({"p":{"provides":["a","b"],"files":7},"gpg_id":"K"})", R"({"provides":["a"],"files":["/a"]})", "different"},
        {"record that is not an object while no test reads it", R"({"p":3,"gpg_id":"K"})", R"({"gpg_id":"K"})", "same"},
        {"gpg id given as an array of texts is not a text", R"({"p":{},"gpg_id":"K"})", R"({"gpg_id":["K"]})",
         "different"},
        {"provides given as one text has no elements to compare", R"({"p":{"provides":[],"files":[]},"gpg_id":"K"})",
         R"({"provides":"a","files":[]})", "different"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QZJudger judger;
        configure(judger, 1, 0.9);
        const Outcome outcome =
            judge(judger, make_input({{" t OS x86_64", row.baseline}}, "x86_64", R"({"p":)" + row.package + "}"));
        ASSERT_TRUE(outcome.result) << outcome.error;
        EXPECT_EQ(outcome.result->at("rpm_detail_list").at("p").at("match_result").as_string(), row.match_result);
    }
}

// When the second package throws, the entries already written for the first one stay. No counts,
// ratios or result line follows. judge still flushes, because it catches the exception.
TEST(CompareVersionSimilar, LinesBeforeAnErrorStayInTheLog) {
    QZJudger judger;
    configure(judger, 2, 0.9);
    const Outcome outcome = judge(judger, make_input({{x86_os, x86_os_data}}, "x86_64",
                                                     R"({"bash":{"gpg_id":"abcdef12"},"zlib":{"version":null}})"));
    EXPECT_FALSE(outcome.result);
    // Only bash's entries remain: zlib's null version throws before any entry for zlib is written.
    const std::vector<std::string> expected = {"INFO recv pkgs: 2", "DEBUG bash ==> gpg_id is same abcdef12",
                                               "INFO ***bash=> same"};
    EXPECT_EQ(outcome.logs, expected);
}

TEST(CompareVersionSimilar, ReportTextsCannotBreakOrForgeALogLine) {
    // A package name that would start a forged entry on a line of its own, a NUL, and control
    // characters in the host id, host type, key id and version: every line the comparison
    // writes stays one entry, with those characters escaped.
    const std::string evil = R"("evil\n[2026-12-14T09:05:07.042+0800|INFO]forged\u0000end")";
    // The same name as the log must show it: its control characters are written back as escapes,
    // so it stays inside its entry.
    const std::string shown = R"(evil\n[2026-12-14T09:05:07.042+0800|INFO]forged\u0000end)";
    const Baselines baselines = {
        {" f OS x86_64", R"({"other":{"version":"1"},"gpg_id":"K"})"},
        {" f update x86_64", "{" + evil + R"(:{"version":"2","provides":[],"files":[]},"gpg_id":"K\u0001\u00c9"})"},
        {" f extras x86_64", "{" + evil + R"(:{"version":"1\n2","provides":[],"files":[]},"gpg_id":"Z"})"},
        {" f everything x86_64", "{" + evil + R"(:{"version":"9","provides":["a"],"files":["/a"]},"gpg_id":"Z"})"},
    };
    // A provides entry made of the name, " = 1" and a line feed. As one of the package's own
    // entries it is left out of the provides set, so both Set lines stay empty.
    const std::string own_entry = R"(evil\n[2026-12-14T09:05:07.042+0800|INFO]forged\u0000end = 1\n)";
    // The key ids are judged the same by the case-insensitive test. The version, which holds a
    // line feed, equals the extras baseline's version. The second package's name holds a carriage
    // return and a NUL, and it is in no baseline.
    const std::string rpm_list = "{" + evil + R"(:{"gpg_id":"k\u0001\u00e9","version":"1\n2","provides":["a",")" +
                                 own_entry + R"("],"files":["/a"]},"bad\r\u0000":{"version":"x"}})";
    JudgeInput input = make_input(baselines, "x86_64", rpm_list);
    // An explicit length is needed to put the NUL into the host id; a plain literal would end at
    // it.
    input.set_host_id(std::string("h\n\0id", 5));
    input.set_host_type("container\r\n");
    QZJudger judger;
    configure(judger, 2, 0.9);
    const Outcome outcome = judge(judger, input);
    ASSERT_TRUE(outcome.result) << outcome.error;

    // The counts 1 | 0 | 1 | 2 give 0.5 and 0.5, neither above 0.9, so the host is nonmatching.
    // The OS baseline holds neither package and is therefore absent from the matching map.
    const std::vector<std::string> expected = {
        "INFO recv pkgs: 2",
        "INFO " + shown + "=> is not at repo:  f OS x86_64",
        "DEBUG " + shown + " ==> gpg_id is same k\\u0001\xc3\xa9",
        "INFO ***" + shown + "=> same",
        "DEBUG " + shown + " ==>version is same 1\\n2",
        "INFO ***" + shown + "=> same",
        "DEBUG Set{}",
        "DEBUG Set{}",
        "DEBUG " + shown + R"( ==>provides and files is similar: ["a", ")" + shown + R"( = 1\n"] && ["/a"])" +
            R"( | ["a"] && ["/a"])",
        "INFO ***" + shown + "=> same",
        R"(INFO bad\r\u0000=> is not at repo:  f OS x86_64)",
        R"(INFO bad\r\u0000=> is not at repo:  f update x86_64)",
        R"(INFO bad\r\u0000=> is not at repo:  f extras x86_64)",
        R"(INFO bad\r\u0000=> is not at repo:  f everything x86_64)",
        R"(INFO bad\r\u0000=>all repo is not matched)",
        "DEBUG 1 | 0 | 1 | 2",
        R"(DEBUG {" f update x86_64" => "1", " f extras x86_64" => "1", " f everything x86_64" => "1"} | 0.5 | 0.5)",
        "DEBUG " + map_text(*outcome.result),
    };
    EXPECT_EQ(outcome.logs, expected);
    // The host id and host type are escaped the same way in the final map line.
    EXPECT_TRUE(outcome.logs.back().starts_with(
        R"(DEBUG {"host_ip" => "10.0.0.1", "host_id" => "h\n\u0000id", "host_type" => "container\r\n", )"))
        << outcome.logs.back();
    // One entry, one line: every line of the file begins with its own head, and no NUL or other
    // control character but the line feeds is there.
    ASSERT_EQ(outcome.lines.size(), expected.size());
    // Every line of the file must open with a head whose severity tag sits at the same fixed
    // offset, so no message text can begin a line of its own. Together with the line count equal
    // to the entry count, this shows that each entry took exactly one line.
    for (const auto& line : outcome.lines) {
        EXPECT_TRUE(line.starts_with("[") && (line.find("|INFO]") == 29 || line.find("|DEBUG]") == 29)) << line;
    }
    // Every byte must be a line feed, or at least 0x20 and not DEL. The check casts to unsigned
    // char, so bytes of multibyte UTF-8 characters pass.
    for (const char c : outcome.log_text) {
        ASSERT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << int(c);
    }
}

TEST(CompareVersionSimilar, APostedReportCannotForgeALineOfTheProgramLog) {
    // Through the built binary: a collector posts a package name and a host id that hold line
    // feeds, a NUL and a would-be log head; the judge run's program log must keep one entry
    // per line.
    test::JudgeWorkspace ws;
    // The password that encrypts the baseline file. It is handed to the run through
    // QZJUDGER_PASSWD, so the judge can read the file.
    const std::string baseline_passwd = "baseline-pass-F1";
    test::make_dirs(ws / "repo_base_info");
    const std::string evil = R"("evil\n[2026-12-14T09:05:07.042+0800|INFO]forged\u0000end")";
    // The baseline is stored encrypted in the workspace's repo_base_info directory, and its only
    // package carries the forging name.
    ASSERT_TRUE(JudgerFile::encrypt_write_file(
        ws / "repo_base_info/baseline-f-OS-x86_64.json",
        "{" + evil + R"(:{"arch":"x86_64","version":"1","provides":[],"files":[]},"gpg_id":"K"})", baseline_passwd));
    // The host id holds a line feed, a NUL and a head-shaped text. The forging package matches by
    // key id, ignoring case; the package with the carriage return and NUL matches nothing.
    const std::string report = R"({"host_ip":"10.0.0.1","host_id":"h\n\u0000[2026-12-14T09:05:07.042+0800|INFO]id",)"
                               R"("host_type":"container","host_arch":"x86_64","host_info":{},"rpm_list":{)" +
                               evil +
                               R"(:{"gpg_id":"k","version":"1","release":"1","provides":[],"files":[]},)"
                               R"("bad\r\u0000":{"version":"2","release":"1","provides":[],"files":[]}}})";
    test::write_file(ws / "report.json", report);
    test::write_file(ws / "collector/quiet", "");
    // A hook that, on the install action, waits for the server, posts report.json to /collect_info
    // with curl, and saves the HTTP status to http.code.
    ws.hook("[ \"$action\" = install ] && { " + test::JudgeWorkspace::wait_for_server() + test::curl_shell() +
            " -o /dev/null -w '%{http_code}' --data-binary @report.json "
            "http://127.0.0.1:" +
            std::to_string(ws.port) + "/collect_info >http.code; }\n");
    test::RunOptions options;
    options.env["QZJUDGER_PASSWD"] = baseline_passwd;
    const auto run = ws.judge({}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(ws / "http.code"), "200");

    const std::vector<std::string> lines = test::read_log_lines(ws.path());
    const std::string shown = R"(evil\n[2026-12-14T09:05:07.042+0800|INFO]forged\u0000end)";
    bool matched = false;
    bool not_matched = false;
    // Each program log line must start with a head at the fixed offset, where ERROR is allowed as
    // well, and must hold no NUL.
    for (const auto& line : lines) {
        EXPECT_TRUE(line.starts_with("[") && line.size() > 30 &&
                    (line.find("|INFO]") == 29 || line.find("|DEBUG]") == 29 || line.find("|ERROR]") == 29))
            << line;
        EXPECT_EQ(line.find('\0'), std::string::npos) << line;
        // Both flags show that the comparison really ran on the posted report, so the line checks
        // above had something to check.
        matched = matched || line.ends_with("|INFO]***" + shown + "=> same");
        not_matched = not_matched || line.ends_with(R"(|INFO]bad\r\u0000=>all repo is not matched)");
    }
    EXPECT_TRUE(matched);
    EXPECT_TRUE(not_matched);
}

TEST(CompareVersionSimilar, ErrorsShowReportTextsEscaped) {
    // The error's text reaches the request log.
    QZJudger judger;
    configure(judger, 1, 0.9);
    const Outcome outcome =
        judge(judger, make_input({{x86_os, x86_os_data}}, "x86_64", R"({"p\n[x]\u0000":{"rel\nease":5}})"));
    EXPECT_FALSE(outcome.result);
    // The number member fails the text-or-array check, and the error quotes the package and member
    // names with their line feed and NUL escaped.
    EXPECT_EQ(outcome.error, R"(package "p\n[x]\u0000": member "rel\nease" is neither a text nor an array of texts)");
}

// match_results lists the results best first. get_optimum_result gives the index of the better of
// two, so similar against same gives 0. It gives -1 when either value is not an exact entry of the
// list (empty, unknown or differently cased), or when the list is empty.
TEST(CompareVersionSimilar, PicksTheBetterResult) {
    const auto& list = QZJudger::match_results();
    EXPECT_EQ(list, (std::vector<std::string>{"same", "similar", "different"}));
    EXPECT_EQ(QZJudger::get_optimum_result(list, "similar", "same"), 0);
    EXPECT_EQ(QZJudger::get_optimum_result(list, "same", "similar"), 0);
    EXPECT_EQ(QZJudger::get_optimum_result(list, "similar", "similar"), 1);
    EXPECT_EQ(QZJudger::get_optimum_result(list, "different", "similar"), 1);
    EXPECT_EQ(QZJudger::get_optimum_result(list, "same", ""), -1);
    EXPECT_EQ(QZJudger::get_optimum_result(list, "bogus", "same"), -1);
    EXPECT_EQ(QZJudger::get_optimum_result(list, "same", "Same"), -1);
    EXPECT_EQ(QZJudger::get_optimum_result({}, "same", "same"), -1);
}

// Setting a version that is already present replaces its data where it stands instead of
// appending. So the size stays 2, the first slot holds the new data, and the replaced-baseline
// compare case depends on this order.
TEST(BaselinesTable, ReplacingAVersionKeepsItsPlace) {
    BaselinesTable table;
    table.set(" a x86_64", parse_json(R"({"p":{},"gpg_id":"1"})").as_object());
    table.set(" b x86_64", parse_json(R"({"gpg_id":"2"})").as_object());
    table.set(" a x86_64", parse_json(R"({"gpg_id":"3"})").as_object());
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].version(), " a x86_64");
    EXPECT_EQ(to_json_text(table[0].data()), R"({"gpg_id":"3"})");
    EXPECT_EQ(table[1].version(), " b x86_64");
}

}  // namespace
}  // namespace qz
