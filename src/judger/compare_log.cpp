// The comparison's log lines. Short lines are put together at their exact size; the lines with
// lists are written through TextOut from texts made once per package and list.

#include "judger/compare_log.hpp"

#include "common/control_escape.hpp"
#include "common/logger.hpp"
#include "judger/qzjudger.hpp"

namespace qz {

namespace {

/// A text of the report inside a log line: its control characters are escaped.
struct Reported {
    std::string_view text;
};

// The two overload pairs let line_of take plain views and Reported pieces in one pack. size_of
// gives the raw size of each, so the reserve below is exact only when no escape is added.
std::size_t size_of(std::string_view text) { return text.size(); }
std::size_t size_of(Reported reported) { return reported.text.size(); }
void append_piece(std::string& line, std::string_view text) { line.append(text); }
void append_piece(std::string& line, Reported reported) { append_escaped(line, reported.text); }

/// A line of short pieces, in one allocation unless a reported text needs escapes.
template <typename... Pieces>
std::string line_of(const Pieces&... pieces) {
    std::string line;
    // Sums the raw sizes of all pieces. Escaped control characters can make the line longer than
    // this, and then the appends grow the string on their own.
    line.reserve((size_of(pieces) + ...));
    (append_piece(line, pieces), ...);
    return line;
}

/// Whether a baseline list holds the texts of the host's array in the same order.
bool same_as_host(const json::array& host, const TextSet& set, const BaselineTexts& record) {
    const json::array& texts = *record.texts;
    // Lists of different lengths are told apart here without reading any text.
    if (texts.size() != host.size()) {
        return false;
    }
    // A size equal to the array's means the host array has no duplicate texts, so position i of
    // the set is text i of the array and the hashes can reject a mismatch cheaply. With
    // duplicates, for example ["a","a","b"] giving a set of 2, this pass is skipped.
    if (set.size() == host.size()) {
        // No duplicates: the set keeps the array's order, with the hashes already made.
        for (std::size_t i = 0; i < host.size(); ++i) {
            if (set.hash(i) != record.hashes[i]) {
                return false;
            }
        }
    }
    // Equal hashes do not prove equal texts, so the texts are always compared in full. A list is
    // the host's only when every position matches in order.
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (texts[i].get_string() != host[i].get_string()) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The texts come in the order of `rest`, not of the host array. For example, rest {2,0} gives
// "Set{", the quoted text at 2, ", ", the quoted text at 0, "}". An empty rest returns the fixed
// text without making a TextOut.
std::string set_rest_text(const TextSet& host, std::span<const std::uint32_t> rest) {
    if (rest.empty()) {
        return "Set{}";
    }
    std::string line;
    {
        // The block ends the TextOut before `line` is returned, so whatever it does on destruction
        // is finished with the string first.
        TextOut out(line);
        out.put("Set{");
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (i > 0) {
                out.put(", ");
            }
            out.quoted(host[rest[i]]);
        }
        out.put('}');
    }
    return line;
}

// lists_ is indexed by the package's position in the report. The two record vectors are indexed by
// BaselineTexts::list_id, which must stay below table_size. Every RecordListText starts with
// package -1, so its first use always builds its text.
ComparisonLog::ComparisonLog(Logger& logger, std::size_t table_size, std::size_t packages)
    : logger_(logger), lists_(packages), provides_texts_(table_size), files_texts_(table_size) {}

void ComparisonLog::received(std::size_t packages) { logger_.info("recv pkgs: " + std::to_string(packages)); }

void ComparisonLog::empty_list(const json::object& judge_result) {
    logger_.info("rpmlist is empty, do not compare. Quit:\n " + map_text(judge_result));
}

void ComparisonLog::not_at_repo(std::string_view name, std::string_view version) {
    logger_.info(line_of(Reported{name}, "=> is not at repo: ", version));
}

void ComparisonLog::key_is_same(std::string_view name, std::string_view gpg_id) {
    logger_.debug(line_of(Reported{name}, " ==> gpg_id is same ", Reported{gpg_id}));
}

void ComparisonLog::version_is_same(std::string_view name, std::string_view version) {
    logger_.debug(line_of(Reported{name}, " ==>version is same ", Reported{version}));
}

void ComparisonLog::set_rest(const TextSet& host, std::span<const std::uint32_t> rest) {
    logger_.debug(set_rest_text(host, rest));
}

void ComparisonLog::no_result_in(std::string_view version) { logger_.info(line_of("not compare result in ", version)); }

void ComparisonLog::matched(std::string_view name, std::string_view result) {
    logger_.info(line_of("***", Reported{name}, "=> ", result));
}

void ComparisonLog::not_matched(std::string_view name) {
    logger_.info(line_of(Reported{name}, "=>all repo is not matched"));
}

// For example, counts {3,1,0} with total 10 log as "3 | 1 | 0 | 10".
void ComparisonLog::counts(const std::array<std::int32_t, 3>& counts, std::int32_t total) {
    logger_.debug(std::to_string(counts[0]) + " | " + std::to_string(counts[1]) + " | " + std::to_string(counts[2]) +
                  " | " + std::to_string(total));
}

void ComparisonLog::ratios(const json::object& matching, double same_ratio, double close_ratio) {
    logger_.debug(map_text(matching) + " | " + format_double(same_ratio) + " | " + format_double(close_ratio));
}

// The text is built on the first call for a package, which is recognized by provides still being
// null. Later calls for that index return it as it is. Both members must be present arrays.
const ComparisonLog::ListsText& ComparisonLog::package_lists(std::size_t index, HostPackage& package) {
    ListsText& lists = lists_[index];
    if (lists.provides == nullptr) {
        lists.provides = package.provides();
        lists.files = package.files();
        {
            TextOut out(lists.text);
            put_array(out, lists.provides->get_array());
        }
        // Measured after the first TextOut has closed, so the split point is the end of the
        // provides text. For example, "[a]" gives 3, and files_text starts at 7, after " && ".
        lists.provides_size = lists.text.size();
        // The second TextOut appends after the first, which is why the two are in this order.
        TextOut out(lists.text);
        out.put(" && ");
        put_array(out, lists.files->get_array());
    }
    return lists;
}

std::string_view ComparisonLog::record_list_text(RecordListText& slot, std::size_t index, const BaselineTexts& record,
                                                 const json::value& host, const TextSet& host_set,
                                                 std::string_view host_text) {
    // The slots are shared by every baseline with the same list id. A slot made for another
    // package, or never made, is rebuilt. Repeated baselines for the same package reuse the view.
    if (slot.package != index) {
        slot.package = index;
        if (same_as_host(host.get_array(), host_set, record)) {
            // When the baseline list equals the host's, the view points into the package's
            // ListsText instead of copying it. It stays valid as long as lists_ is not cleared,
            // which happens in result.
            slot.view = host_text;
        } else {
            // Cleared because TextOut adds to the string, so an earlier package's text would
            // otherwise stay in front.
            slot.text.clear();
            {
                TextOut out(slot.text);
                put_array(out, *record.texts);
            }
            slot.view = slot.text;
        }
    }
    return slot.view;
}

void ComparisonLog::lists_verdict(std::size_t index, HostPackage& package, bool similar, const BaselineTexts& provides,
                                  const BaselineTexts& files) {
    const ListsText& host = package_lists(index, package);
    const std::string_view base_provides =
        record_list_text(provides_texts_[provides.list_id], index, provides, *host.provides, package.provides_set(),
                         host.provides_text());
    const std::string_view base_files = record_list_text(files_texts_[files.list_id], index, files, *host.files,
                                                         package.files_set(), host.files_text());
    const std::string_view verdict =
        similar ? " ==>provides and files is similar: " : " ==>provides and files is not similar: ";
    // One line of tens of kilobytes, put together in one go.
    const std::string_view name = package.name();
    std::string line;
    // The 3 and the 4 are the sizes of " | " and " && ". The reserve is exact unless the package
    // name needs escapes.
    line.reserve(name.size() + verdict.size() + host.text.size() + 3 + base_provides.size() + 4 + base_files.size());
    append_escaped(line, name);
    line.append(verdict).append(host.text).append(" | ");
    line.append(base_provides).append(" && ").append(base_files);
    logger_.debug(std::move(line));
}

void ComparisonLog::put_package_entry(TextOut& out, const json::object& package, const ListsText& lists,
                                      std::string_view result) {
    // The members are written in the object's order. A "match_result" member has its value
    // replaced by `result` in place. Otherwise the key is added last, so {"version", "provides"}
    // ends with "match_result" => the result.
    out.put('{');
    bool first = true;
    bool has_result = false;
    for (const auto& member : package) {
        if (!first) {
            out.put(", ");
        }
        first = false;
        out.quoted(member.key());
        out.put(" => ");
        if (member.key() == "match_result") {
            out.quoted(result);
            has_result = true;
        } else if (&member.value() == lists.provides) {
            out.put(lists.provides_text());
        } else if (&member.value() == lists.files) {
            out.put(lists.files_text());
        } else {
            put_value(out, member.value());
        }
    }
    if (!has_result) {
        if (!first) {
            out.put(", ");
        }
        out.put("\"match_result\" => ");
        out.quoted(result);
    }
    out.put('}');
}

void ComparisonLog::result(const json::object& head, const json::object& packages,
                           std::span<const std::int32_t> results) {
    // Each results[i] must be a valid index into this vector, and results, packages and lists_
    // must share the same order and length.
    const std::vector<std::string>& names = QZJudger::match_results();
    // Written over the room of an earlier long line. Not reserved from the sizes of all texts:
    // reading them twice costs more than the string's own growth, and a text that held an
    // earlier result seldom needs to grow.
    std::string line = logger_.take_line_buffer();
    std::size_t size = 0;
    for (const ListsText& lists : lists_) {
        size += lists.text.size();
    }
    // The cached list texts make up most of the line. The 64 bytes per package is an estimate for
    // the keys and other members.
    line.reserve(size + 64 * packages.size());
    {
        // Overwrite replaces whatever the taken buffer held from its earlier line.
        TextOut out(line, TextOut::Overwrite{});
        out.put('{');
        put_members(out, head);
        out.put(", \"rpm_detail_list\" => {");
        std::size_t index = 0;
        for (const auto& reported : packages) {
            if (index > 0) {
                out.put(", ");
            }
            out.quoted(reported.key());
            out.put(" => ");
            put_package_entry(out, reported.value().get_object(), lists_[index],
                              names[static_cast<std::size_t>(results[index])]);
            ++index;
        }
        out.put("}}");
    }
    // Drops every cached package text. The record slots may view into these texts, so result must
    // be the last call for a report.
    lists_.clear();
    logger_.debug(std::move(line));
}

}  // namespace qz
