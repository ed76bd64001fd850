// Comparison of one report's packages with the loaded baselines, and the classification of the
// host. Per package and baseline of the host's architecture the tests run in their order (the
// record is there; "same" by the signing key; "similar" by the version; "similar" by provides
// and files), and the package keeps the best result over all baselines. The baselines were
// indexed at load time, so a test costs a hash probe per text; the log lines are
// ComparisonLog's.

#include "judger/compare.hpp"

#include <array>
#include <optional>
#include <stdexcept>

#include "common/control_escape.hpp"
#include "common/logger.hpp"
#include "judger/compare_log.hpp"
#include "judger/host_package.hpp"
#include "judger/judge_labels.hpp"
#include "judger/log_text.hpp"
#include "judger/lower_case.hpp"
#include "judger/qzjudger.hpp"

namespace qz {

namespace {

using labels::different_position;
using labels::same_position;
using labels::similar_position;

bool present(const json::value* value) { return value != nullptr && !value->is_null(); }

[[noreturn]] void fail_baseline(std::string_view version, const std::string& what) {
    throw std::invalid_argument("baseline" + std::string(version) + ": " + what);
}

[[noreturn]] void fail_record(std::string_view version, std::string_view name, std::string_view what) {
    fail_baseline(version, "record \"" + escape_controls(std::string(name)) + "\" " + std::string(what));
}

/// A record member read by a test: the record must be an object; null when absent or null.
const json::value* record_member(const LoadedBaseline& baseline, std::string_view name, const BaselineRecord& record,
                                 const json::value* BaselineRecord::*member) {
    if (!record.object) {
        fail_record(baseline.version(), name, "is not an object");
    }
    return record.*member;
}

/// Whether the host's member is an array with at least as many elements as the record's, whose
/// member must then be an array or an object.
bool holds_as_many(const json::value& host, const LoadedBaseline& baseline, std::string_view name, std::string_view key,
                   std::int64_t count) {
    if (!host.is_array()) {
        // A host member given as a single text has no elements to set against the record.
        return false;
    }
    if (count < 0) {
        fail_record(baseline.version(), name, "has \"" + std::string(key) + "\" neither an array nor an object");
    }
    return host.get_array().size() >= static_cast<std::size_t>(count);
}

BaselineTexts record_set(const LoadedBaseline& baseline, std::string_view name, std::size_t position, bool files) {
    BaselineTexts texts = baseline.record_texts(position, files);
    if (texts.texts == nullptr) {
        fail_record(baseline.version(), name,
                    files ? "has \"files\" not an array of texts" : "has \"provides\" not an array of texts");
    }
    return texts;
}

/// Judges the packages of one report, one after another, against the baselines of the host's
/// architecture, and counts the matches per baseline.
class PackageJudge {
public:
    PackageJudge(const JudgeInput& input, ComparisonLog& log) : log_(log) {
        // The architecture test depends on the baseline alone, so it is made once per report.
        const std::size_t table_size = input.base_data != nullptr ? input.base_data->size() : 0;
        for (std::size_t i = 0; i < table_size; ++i) {
            const LoadedBaseline& baseline = (*input.base_data)[i];
            if (baseline.version().find(input.host_arch) != std::string::npos) {
                baselines_.push_back(&baseline);
            }
        }
        matched_in_.assign(baselines_.size(), 0);
        provides_memo_.lists.resize(table_size);
        files_memo_.lists.resize(table_size);
    }

    /// The match result of the package at `index` of the report: its position in
    /// match_results().
    std::int32_t judge(std::size_t index, std::string_view name, const json::value& value);

    /// "matching_rpm_list": the baselines with a match, in the order of their first match, each
    /// with its number of matched packages.
    json::object matching_rpm_list() const {
        json::object matching;
        for (const std::size_t b : first_matches_) {
            matching.emplace(baselines_[b]->version(), std::to_string(matched_in_[b]));
        }
        return matching;
    }

private:
    std::optional<std::int32_t> match_in(HostPackage& package, const LoadedBaseline& baseline);
    bool key_is_same(HostPackage& package, const LoadedBaseline& baseline);
    bool version_is_same(HostPackage& package, const LoadedBaseline& baseline, const BaselineRecord& record);
    bool lists_are_similar(HostPackage& package, const LoadedBaseline& baseline, std::size_t position);

    ComparisonLog& log_;
    std::vector<const LoadedBaseline*> baselines_;
    std::vector<std::int32_t> matched_in_;    // by baseline of baselines_
    std::vector<std::size_t> first_matches_;  // baselines in the order of their first match
    SetMemo provides_memo_;
    SetMemo files_memo_;
    std::size_t index_ = 0;  // the package being judged
};

std::int32_t PackageJudge::judge(std::size_t index, std::string_view name, const json::value& value) {
    const std::vector<std::string>& results = QZJudger::match_results();
    index_ = index;
    HostPackage package(name, value);
    std::optional<std::int32_t> result;  // none until the package has matched somewhere
    for (std::size_t b = 0; b < baselines_.size(); ++b) {
        const std::optional<std::int32_t> fresh = match_in(package, *baselines_[b]);
        if (!fresh) {
            continue;
        }
        if (matched_in_[b]++ == 0) {
            first_matches_.push_back(b);
        }
        if (!result) {
            // The detail entry is made now: every member of the package must be of its kind.
            package.check_members();
            result = *fresh;
        } else {
            const std::int32_t optimum = QZJudger::get_optimum_result(
                results, results[static_cast<std::size_t>(*result)], results[static_cast<std::size_t>(*fresh)]);
            result = optimum != -1 ? optimum : *fresh;
        }
        log_.matched(name, results[static_cast<std::size_t>(*result)]);
    }
    if (!result) {
        log_.not_matched(name);
        package.check_members();
        result = different_position;
    }
    return *result;
}

/// The result that `baseline` gives the package, if any: "same" before "similar" by version
/// before "similar" by provides and files.
std::optional<std::int32_t> PackageJudge::match_in(HostPackage& package, const LoadedBaseline& baseline) {
    std::size_t position = 0;
    if (baseline.find_record(package.name(), package.name_hash(), position) == nullptr) {
        log_.not_at_repo(package.name(), baseline.version());
        return std::nullopt;
    }
    if (key_is_same(package, baseline)) {
        log_.key_is_same(package.name(), package.gpg_id()->get_string());
        return same_position;
    }
    if (version_is_same(package, baseline, baseline.record(position))) {
        log_.version_is_same(package.name(), package.version()->get_string());
        return similar_position;
    }
    if (lists_are_similar(package, baseline, position)) {
        return similar_position;
    }
    log_.no_result_in(baseline.version());
    return std::nullopt;
}

/// "same": both signing-key ids are present and equal ignoring letter case.
bool PackageJudge::key_is_same(HostPackage& package, const LoadedBaseline& baseline) {
    const json::value* host = package.gpg_id();
    const json::value* base = baseline.gpg_id();
    if (!present(host) || !present(base)) {
        return false;
    }
    if (!base->is_string()) {
        fail_baseline(baseline.version(), "\"gpg_id\" is not a text");
    }
    return host->is_string() && equal_ignoring_case(host->get_string(), base->get_string());
}

/// "similar" by version: both versions are present and exactly equal.
bool PackageJudge::version_is_same(HostPackage& package, const LoadedBaseline& baseline, const BaselineRecord& record) {
    const json::value* host = package.version();
    if (!present(host)) {
        return false;
    }
    const json::value* base = record_member(baseline, package.name(), record, &BaselineRecord::version);
    if (base == nullptr) {
        return false;
    }
    if (!record.version_is_text) {
        fail_record(baseline.version(), package.name(), "has \"version\" not a text");
    }
    // Most versions differ: the hashes made beforehand tell without reading the texts.
    return host->is_string() && package.version_hash() == record.version_hash &&
           host->get_string() == base->get_string();
}

/// "similar" by provides and files: the host has all four lists, at least as many elements in
/// each as the record, and nothing in either beyond the record's but the package's own entries.
bool PackageJudge::lists_are_similar(HostPackage& package, const LoadedBaseline& baseline, std::size_t position) {
    const std::string_view name = package.name();
    const BaselineRecord& record = baseline.record(position);
    const json::value* host_provides = package.provides();
    const json::value* base_provides =
        host_provides ? record_member(baseline, name, record, &BaselineRecord::provides) : nullptr;
    const json::value* host_files = base_provides ? package.files() : nullptr;
    const json::value* base_files =
        host_files ? record_member(baseline, name, record, &BaselineRecord::files) : nullptr;
    if (base_files == nullptr || !holds_as_many(*host_provides, baseline, name, "provides", record.provides_count) ||
        !holds_as_many(*host_files, baseline, name, "files", record.files_count)) {
        return false;
    }
    const TextSet& provides = package.provides_set();
    const BaselineTexts record_provides = record_set(baseline, name, position, false);
    const TextSet& files = package.files_set();
    const BaselineTexts record_files = record_set(baseline, name, position, true);
    const bool similar = QZJudger::compare_sets(name, provides, record_provides, index_, provides_memo_, log_) &&
                         QZJudger::compare_sets(name, files, record_files, index_, files_memo_, log_);
    log_.lists_verdict(index_, package, similar, record_provides, record_files);
    return similar;
}

/// The positions of the host's texts that the baseline lacks, less the package's own entries
/// (`name` + " =" or `name` + "(" at the start), in the host's order.
void set_rest(std::string_view name, const TextSet& host, const BaselineTexts& baseline,
              std::vector<std::uint32_t>& rest) {
    // Probing the baseline's texts into the host set marks everything the baseline also has.
    std::vector<char> in_baseline(host.size(), 0);
    if (baseline.texts != nullptr) {
        const json::array& texts = *baseline.texts;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::size_t position = host.find(texts[i].get_string(), baseline.hashes[i]);
            if (position != TextSet::npos) {
                in_baseline[position] = 1;
            }
        }
    }
    const auto own_entry = [name](std::string_view text) {
        if (!text.starts_with(name)) {
            return false;
        }
        const std::string_view after = text.substr(name.size());
        return after.starts_with(" =") || after.starts_with("(");
    };
    rest.clear();
    for (std::size_t position = 0; position < host.size(); ++position) {
        if (in_baseline[position] == 0 && !own_entry(host[position])) {
            rest.push_back(static_cast<std::uint32_t>(position));
        }
    }
}

std::string_view host_class(double same_ratio, double close_ratio, double similarity_ratio) {
    if (same_ratio > similarity_ratio) {
        return labels::noncustomized;
    }
    if (close_ratio > similarity_ratio) {
        return labels::customized;
    }
    return labels::nonmatching;
}

/// The detail entries: the reported packages themselves (the input is the comparison's own),
/// each with its "match_result".
json::object detail_entries(json::object& packages, std::span<const std::int32_t> results) {
    const std::vector<std::string>& names = QZJudger::match_results();
    json::object details;
    details.reserve(packages.size());
    std::size_t index = 0;
    for (auto& reported : packages) {
        reported.value().get_object()["match_result"] = names[static_cast<std::size_t>(results[index++])];
        details.emplace(reported.key(), std::move(reported.value()));
    }
    return details;
}

}  // namespace

bool QZJudger::compare_sets(std::string_view name, const TextSet& host, const BaselineTexts& baseline,
                            std::size_t package, SetMemo& memo, ComparisonLog& log) {
    SetMemo::Outcome& outcome = memo.lists[baseline.list_id];
    if (outcome.package != package) {
        outcome.package = package;
        set_rest(name, host, baseline, outcome.rest);
    }
    log.set_rest(host, outcome.rest);
    return outcome.rest.empty();
}

json::object judge_report(JudgeInput input, std::int32_t total, double similarity_ratio, Logger& logger) {
    ComparisonLog log(logger, input.base_data != nullptr ? input.base_data->size() : 0, input.rpm_list.size());
    log.received(input.rpm_list.size());

    json::object judge_result;
    judge_result.emplace("host_ip", input.host_ip);
    judge_result.emplace("host_id", input.host_id);
    judge_result.emplace("host_type", input.host_type);
    if (input.rpm_list.empty()) {
        judge_result.emplace("judge_result", labels::nonmatching);
        judge_result.emplace("matching_rpm_list", json::object());
        judge_result.emplace("rpm_detail_list", json::object());
        log.empty_list(judge_result);
        return judge_result;
    }

    PackageJudge judge(input, log);
    std::array<std::int32_t, 3> counts{};
    std::vector<std::int32_t> results;
    results.reserve(input.rpm_list.size());
    for (const auto& reported : input.rpm_list) {
        const std::int32_t result = judge.judge(results.size(), reported.key(), reported.value());
        ++counts[static_cast<std::size_t>(result)];
        results.push_back(result);
    }
    log.counts(counts, total);

    const double same_ratio = static_cast<double>(counts[same_position]) / static_cast<double>(total);
    const double close_ratio =
        static_cast<double>(counts[same_position] + counts[similar_position]) / static_cast<double>(total);
    json::object matching = judge.matching_rpm_list();
    log.ratios(matching, same_ratio, close_ratio);

    judge_result.emplace("judge_result", host_class(same_ratio, close_ratio, similarity_ratio));
    judge_result.emplace("matching_rpm_list", std::move(matching));
    log.result(judge_result, input.rpm_list, results);
    judge_result.emplace("rpm_detail_list", detail_entries(input.rpm_list, results));
    return judge_result;
}

}  // namespace qz
