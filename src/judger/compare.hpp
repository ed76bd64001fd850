#pragma once
// The comparison of one report's packages with the loaded baselines, and the host's class.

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

/// The positions of the host's texts that the baseline lacks, less the package's own entries
/// (`name` + " =" or `name` + "(" at the start), in the host's order.
void set_rest(std::string_view name, const TextSet& host, const BaselineTexts& baseline,
              std::vector<std::uint32_t>& rest);

}  // namespace qz
