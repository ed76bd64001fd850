#pragma once
// The comparison of one report's packages with the loaded baselines, and the host's class.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "judger/baselines_table.hpp"
#include "judger/judge_input.hpp"
#include "judger/text_set.hpp"

namespace qz {

class Logger;

/// The `JudgeResult` of one report: every package against every baseline of the host's
/// architecture, then the host class from the shares of `total` base packages and
/// `similarity_ratio`. Logs each step to `logger`; throws on a package (or a baseline member that
/// a test reads) of the wrong kind. The reported packages become the result's detail entries.
json::object judge_report(JudgeInput input, std::int32_t total, double similarity_ratio, Logger& logger);

/// What compare_sets worked out for the baseline lists of one kind ("provides" or "files") over
/// one report. The loaded baselines often hold the very same list for a package (the package in
/// the OS and in the everything folder): its rest is worked out once per package.
struct SetMemo {
    struct Outcome {
        std::size_t package = static_cast<std::size_t>(-1);  // the position in the report it is for
        std::vector<std::uint32_t> rest;                     // the positions of the host's texts that the list lacks
    };
    std::vector<Outcome> lists;  // by list id (see BaselineTexts)
};

}  // namespace qz
