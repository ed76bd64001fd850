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

}  // namespace paths

/// The top-level mapping of the project configuration at `path`, read from the file now, its
/// plain scalars given as `numbers` says. Raises when the file cannot be read or is not YAML, and
/// when its top level is not a mapping.
json::object read_project_config(YamlNumbers numbers, const std::string& path = paths::project_config);
/// The top-level mapping of the project configuration `config` read from `path`; raises when
/// the top level is not a mapping.
json::object project_config_mapping(json::value config, const std::string& path);

}  // namespace qz
