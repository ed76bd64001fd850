#pragma once
// What the tool finds and leaves in its working directory under fixed names, and the reading of
// the project configuration.

#include <string>

#include "common/json.hpp"
#include "common/yaml_numbers.hpp"

namespace qz {

namespace paths {

/// The project configuration; every reader reads it anew (read_project_config).
inline constexpr const char* project_config = "./config/project.yml";
/// The base RPM list: a JSON array of package names.
inline constexpr const char* base_rpm_list = "./config/base_rpm_list.json";
/// The host information files of the latest judge run, one per judged host.
inline constexpr const char* host_info_cache = "host_info_cache";
/// The report files of the latest judge run.
inline constexpr const char* report_cache = "report_cache";
/// The judge results a judge run has spooled to files; emptied when a run starts and ends.
inline constexpr const char* result_spool = "result_spool";
/// The companion script that installs and removes the collectors.
inline constexpr const char* deploy_script = "collector/deploy_collector.sh";
/// The folder of the program log and the request log.
inline constexpr const char* log_folder = "log";

}  // namespace paths

/// Makes the folder "log" when it is missing (a file of that name passes here and fails the
/// opening of the log file in it); a failure raises a SystemError with `failure_text`, each
/// caller's own.
void make_log_folder(const std::string& failure_text);

/// The top-level mapping of the project configuration at `path`, read from the file now, its
/// plain scalars given as `numbers` says. Raises when the file cannot be read or is not YAML, and
/// when its top level is not a mapping.
json::object read_project_config(YamlNumbers numbers, const std::string& path = paths::project_config);
/// The top-level mapping of the project configuration `config` read from `path`; raises when
/// the top level is not a mapping.
json::object project_config_mapping(json::value config, const std::string& path);

/// The folder that the setting `key` of `config` names, as the baseline builder takes its
/// folders: a relative one gets "./" before it, an absent one is `fallback`.
std::string builder_config_folder(const json::object& config, const char* key, const char* fallback);

// The three readings of "repo_base_info_path", each with its own default.

/// The baseline builder's: as builder_config_folder, "./repo_base_info" when absent.
std::string builder_baseline_folder(const json::object& config);
/// The judge's: the text with "/" after it ("/" for empty text), "./repo_base_info/" when absent.
std::string judge_baseline_folder(const json::object& config);
/// The export's: the text as written. Absent, it raises the Stop that prints and logs "the
/// repo_base_info_path has not config.".
std::string export_baseline_folder(const json::object& config);

}  // namespace qz
