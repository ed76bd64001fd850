#pragma once
// The log lines of the comparison of one report, in the text forms the log shows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "judger/baselines_table.hpp"
#include "judger/host_package.hpp"
#include "judger/log_text.hpp"
#include "judger/text_set.hpp"

namespace qz {

class Logger;

/// "Set{" + the texts of `host` at the positions `rest`, each in double quotes, joined by ", "
/// + "}": the line of every compare_sets call.
std::string set_rest_text(const TextSet& host, std::span<const std::uint32_t> rest);

/// Writes the log lines of one call of compare_version_similar, one method per kind of line.
/// The texts of the report (package names, key ids, versions) have their control characters
/// escaped: one entry stays one line whatever a collector sends.
///
/// The lines of the provides and files test carry the package's two lists and the baseline's
/// two, tens of kilobytes per line, many times the size of the report in all. Each list's text
/// is therefore made once per package and put in place wherever a line repeats it: the
/// package's own in every baseline's line and in the last line (the whole result), a baseline
/// list in every baseline that holds the very same list, and the package's text where a
/// baseline list equals the package's.
class ComparisonLog {
public:
    /// For a report of `packages` packages against a table of `table_size` baselines.
    ComparisonLog(Logger& logger, std::size_t table_size, std::size_t packages);

    void received(std::size_t packages);
    void empty_list(const json::object& judge_result);
    void not_at_repo(std::string_view name, std::string_view version);
    void key_is_same(std::string_view name, std::string_view gpg_id);
    void version_is_same(std::string_view name, std::string_view version);
    void set_rest(const TextSet& host, std::span<const std::uint32_t> rest);
    /// The verdict of the provides and files test of the package at `index` (both its lists are
    /// arrays) with a baseline's lists.
    void lists_verdict(std::size_t index, HostPackage& package, bool similar, const BaselineTexts& provides,
                       const BaselineTexts& files);
    void no_result_in(std::string_view version);
    void matched(std::string_view name, std::string_view result);
    void not_matched(std::string_view name);
    void counts(const std::array<std::int32_t, 3>& counts, std::int32_t total);
    void ratios(const json::object& matching, double same_ratio, double close_ratio);
    /// The last line: the map text of the finished result, whose members before
    /// "rpm_detail_list" are `head`; the detail entries are the reported `packages` with the
    /// match results at the positions `results` of match_results(). Written from the packages
    /// as they are, before they become the detail entries.
    void result(const json::object& head, const json::object& packages, std::span<const std::int32_t> results);

private:
    /// The texts of a package's "provides" and "files", as the verdict lines show them:
    /// "[...] && [...]".
    struct ListsText {
        std::string text;
        std::size_t provides_size = 0;          // "[...]" of "provides", then " && ", then "[...]" of "files"
        const json::value* provides = nullptr;  // the members they were made of
        const json::value* files = nullptr;

        std::string_view provides_text() const { return std::string_view(text).substr(0, provides_size); }
        std::string_view files_text() const { return std::string_view(text).substr(provides_size + 4); }
    };
    /// The text of one baseline list for the package being judged.
    struct RecordListText {
        std::size_t package = static_cast<std::size_t>(-1);  // the package it was made for
        std::string text;                                    // unless it is the package's own
        std::string_view view;                               // the text, in `text` or in the package's ListsText
    };

    const ListsText& package_lists(std::size_t index, HostPackage& package);
    std::string_view record_list_text(RecordListText& slot, std::size_t index, const BaselineTexts& record,
                                      const json::value& host, const TextSet& host_set, std::string_view host_text);
    void put_package_entry(TextOut& out, const json::object& package, const ListsText& lists, std::string_view result);

    Logger& logger_;
    std::vector<ListsText> lists_;  // by package
    // By list id (see BaselineTexts), for "provides" and "files".
    std::vector<RecordListText> provides_texts_;
    std::vector<RecordListText> files_texts_;
};

}  // namespace qz
