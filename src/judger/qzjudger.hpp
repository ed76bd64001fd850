#pragma once
// The judge object: the loaded baselines, and the comparison of a host's packages with the
// baselines of its architecture.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/workdir.hpp"
#include "judger/baselines_table.hpp"
#include "judger/compare.hpp"
#include "judger/judge_input.hpp"
#include "judger/log_text.hpp"
#include "judger/text_set.hpp"

namespace qz {

class BaseLine;
class ComparisonLog;
class Logger;
namespace servix {
class Body;
struct Request;
}  // namespace servix

/// The judge object: settings loaded at server start, and the comparison of one report.
class QZJudger {
public:
    QZJudger();

    /// The match results, best first.
    static const std::vector<std::string>& match_results();

    /// Judges one report: every package against every baseline of the host's architecture,
    /// then the host class. Returns the `JudgeResult`, or throws on a package (or a baseline
    /// member that a test reads) of the wrong kind; nothing partial is returned. The reported
    /// packages become the result's detail entries: pass the input with std::move when it is
    /// no longer needed, which spares a copy of every package.
    json::object compare_version_similar(JudgeInput input) const;

    /// The better (smaller) of the positions of `stored` and `fresh` in `list`; -1 when the list
    /// is empty, `fresh` is empty, or either is not in the list.
    static std::int32_t get_optimum_result(const std::vector<std::string>& list, std::string_view stored,
                                           std::string_view fresh);

    /// True when `host` holds nothing beyond `baseline` except the package's own entries (those
    /// beginning with name + " =" or name + "("). Logs what is left, at every call. The rest is
    /// worked out once per list for the package at position `package` of the report, and kept in
    /// `memo` for the baselines that hold the same list.
    static bool compare_sets(std::string_view name, const TextSet& host, const BaselineTexts& baseline,
                             std::size_t package, SetMemo& memo, ComparisonLog& log);

    /// Loads the judge settings, the base RPM list and every baseline file, then clears
    /// "host_info_cache". Runs once, in the judge server task, before the server listens.
    void init();
    void load_config();
    void load_baseline_info(BaseLine& baseline);
    /// The YAML tree of the file at `path`, its plain scalars as written; load_config reads the
    /// project configuration through it.
    static json::value read_yaml(const std::string& path);
    /// Reads one report body into a judge input of its own (sharing the baselines table); raises
    /// for a body that is not one JSON object, members of the wrong kind, or a "host_ip" that
    /// cannot name a file.
    JudgeInput read_report(std::string_view body) const;
    /// The same for a request body, taken piece by piece, each freed once parsed.
    JudgeInput read_report(servix::Body& body) const;
    /// Handles one POST "/collect_info": stores the host information, compares, and hands the
    /// result to the judge run. Takes the request's body. Raises for bad input.
    void parse(servix::Request& request);
    /// Writes the host information record of `input` encrypted under `passwd`. `size_hint`: the
    /// length of the report it came from, which the record (the same members as compact JSON)
    /// about reaches; reserved up front, the record is written in place without growing.
    void encrypt_store_info(const JudgeInput& input, const std::string& passwd, std::size_t size_hint = 0);

    Logger* logger;
    JudgeInput judge_input;
    std::string repo_base_info_path;
    std::string config_path = paths::project_config;
    std::string base_rpm_list_path = paths::base_rpm_list;
    json::array base_rpm_list;
    json::object project_config;
    double similarity_ratio = 0.0;
};

}  // namespace qz
