/*
 * Reads the project configuration into a JSON mapping, makes the log folder, and turns the
 * repo_base_info_path setting into a folder in the builder's, judge's and export's forms.
 */
#include "common/workdir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "common/base.hpp"
#include "common/stop.hpp"
#include "common/system_error.hpp"

namespace qz {

json::object project_config_mapping(json::value config, const std::string& path) {
    if (!config.is_object()) {
        throw std::runtime_error(path + ": the top level is not a mapping");
    }
    // The value is taken by value, so its object is moved out rather than copied again.
    return std::move(config.as_object());
}

json::object read_project_config(YamlNumbers numbers, const std::string& path) {
    return project_config_mapping(Base::read_yaml(path, numbers), path);
}

void make_log_folder(const std::string& failure_text) {
    // EEXIST is let through, so an existing folder, or a file of that name, counts as success; the
    // umask narrows the mode.
    if (::mkdir(paths::log_folder, 0777) != 0 && errno != EEXIST) {
        throw SystemError(errno, failure_text, paths::log_folder);
    }
}

std::string builder_config_folder(const json::object& config, const char* key, const char* fallback) {
    const json::value* value = config.if_contains(key);
    if (value == nullptr) {
        return fallback;
    }
    std::string text = json_to_text(*value);
    // Only a leading slash marks an absolute folder; empty text becomes "./".
    if (!text.empty() && text.front() == '/') {
        return text;
    }
    return "./" + text;
}

std::string builder_baseline_folder(const json::object& config) {
    return builder_config_folder(config, "repo_base_info_path", "./repo_base_info");
}

std::string judge_baseline_folder(const json::object& config) {
    const json::value* folder = config.if_contains("repo_base_info_path");
    if (folder == nullptr) {
        return "./repo_base_info/";
    }
    const std::string text = json_to_text(*folder);
    // "base" gives "base/"; a text that already ends in a slash gets a second one.
    return (text.empty() ? std::string("/") : text) + "/";
}

std::string export_baseline_folder(const json::object& config) {
    const json::value* folder = config.if_contains("repo_base_info_path");
    if (folder == nullptr) {
        // The empty prefix prints the message alone, followed by a line feed.
        throw error_stop("", "the repo_base_info_path has not config.");
    }
    return json_to_text(*folder);
}

}  // namespace qz
