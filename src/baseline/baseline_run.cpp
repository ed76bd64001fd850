// The action "baseline": configuration, the walk over the repository entries, the packaging.
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "baseline/baseline.hpp"
#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/workdir.hpp"

namespace qz {

namespace {

constexpr const char* archive_name = "baselined_qzjudger.zip";

/// The entry key without the double quotes around it, blanks turned into "-".
std::string entry_name(std::string_view key) {
    std::size_t begin = 0;
    std::size_t end = key.size();
    while (begin < end && key[begin] == '"') {
        ++begin;
    }
    while (end > begin && key[end - 1] == '"') {
        --end;
    }
    std::string name(key.substr(begin, end - begin));
    for (char& c : name) {
        if (c == ' ') {
            c = '-';
        }
    }
    return name;
}

/// The folder a path names once "." , ".." and links are resolved, without a trailing "/",
/// so that two spellings of one folder compare equal even before the folder exists.
std::string folder_identity(const std::string& path) {
    std::string text = std::filesystem::weakly_canonical(std::filesystem::absolute(path)).string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

bool is_empty_text(const json::value& value) {
    return value.is_null() || (value.is_string() && value.get_string().empty());
}

}  // namespace

std::string BaseLine::resolve_folder(const char* key, const char* fallback) const {
    const json::value* value = project_config.if_contains(key);
    if (value == nullptr) {
        return fallback;
    }
    std::string text = json_to_text(*value);
    if (!text.empty() && text.front() == '/') {
        return text;
    }
    return "./" + text;
}

// The download folder is emptied after every pair and both folders at the start: a shared
// folder would lose each baseline file right after it is written, and the working directory
// would lose the tool's own files.
void BaseLine::check_folder_limits() {
    const std::string working_directory = folder_identity(".");
    const std::string base = folder_identity(repo_base_info_path);
    const std::string download = folder_identity(repo_download_path);
    if (base == working_directory) {
        stop_with_error("repo_base_info_path \"" + repo_base_info_path +
                        "\" is the working directory; give the baseline files a folder of their own");
    }
    if (download == working_directory) {
        stop_with_error("repo_download_path \"" + repo_download_path +
                        "\" is the working directory; give the downloads a folder of their own");
    }
    if (base == download) {
        stop_with_error("repo_base_info_path \"" + repo_base_info_path + "\" and repo_download_path \"" +
                        repo_download_path + "\" are the same folder; give each a folder of its own");
    }
}

void BaseLine::load_config() {
    // Names of entries and folders are texts as written: the folder 8.10 is not the number 8.1.
    json::object config = read_project_config(YamlNumbers::as_written, config_path);
    json::value list = read_json(base_rpm_list_path);
    if (!list.is_array()) {
        throw std::runtime_error(base_rpm_list_path + ": not a JSON array");
    }
    std::vector<std::string> names;
    for (const json::value& element : list.get_array()) {
        if (!element.is_string()) {
            throw std::runtime_error(base_rpm_list_path + ": an element is not a text: " + to_json_text(element));
        }
        names.emplace_back(element.get_string());
    }
    project_config = std::move(config);
    base_rpm_list = std::move(names);
    repo_base_info_path = resolve_folder("repo_base_info_path", "./repo_base_info");
    repo_download_path = resolve_folder("repo_download_path", "/tmp/repo_download/");
    check_folder_limits();

    for (const std::string* folder : {&repo_base_info_path, &repo_download_path}) {
        empty_dir(*folder);
        std::filesystem::create_directories(*folder);
    }
}

boost::asio::awaitable<void> BaseLine::run() {
    load_config();

    const json::value* address = project_config.if_contains("repo_address");
    if (address == nullptr || !address->is_object()) {
        throw std::runtime_error(config_path + ": \"repo_address\" is missing or not a mapping");
    }
    // A copy: the walk must not depend on project_config staying untouched.
    const json::object entries = address->get_object();
    for (const auto& member : entries) {
        const std::string repo_name = entry_name(member.key());
        print_info(">>> Start to get " + repo_name + " repo info <<<");
        if (!member.value().is_object()) {
            throw std::runtime_error("repo_address: the entry \"" + std::string(member.key()) + "\" is not a mapping");
        }
        const json::object& entry = member.value().get_object();

        const json::value* url = entry.if_contains("url");
        if (url == nullptr) {
            throw std::runtime_error("repo_address: the entry \"" + std::string(member.key()) + "\" has no \"url\"");
        }
        const std::string url_text = json_to_text(*url);
        if (url_text.empty()) {
            print_error(repo_name + "'s url is not input");
            continue;
        }
        const json::value* repo = entry.if_contains("repo");
        if (repo == nullptr) {
            throw std::runtime_error("repo_address: the entry \"" + std::string(member.key()) + "\" has no \"repo\"");
        }
        if (is_empty_text(*repo)) {
            print_error(repo_name + "'s repo is not input");
            continue;
        }
        if (!repo->is_array()) {
            throw std::runtime_error("repo_address: the \"repo\" of the entry \"" + std::string(member.key()) +
                                     "\" is not a list of folders");
        }
        const std::vector<std::string> architectures = arch_list;
        for (const json::value& folder : repo->get_array()) {
            for (const std::string& arch : architectures) {
                co_await read_repo_file(repo_name, json_to_text(folder), arch, url_text);
                empty_dir(repo_download_path);
            }
        }
        print_info(">>> Finsh to get " + repo_name + " repo info <<<");
        std::cout << std::endl;
    }

    // The archive must be gone before the files are listed, or it would pack itself.
    try {
        fs::remove_all(archive_name);
    } catch (const std::exception&) {
    }
    JudgerFile::zip_dirs("./", archive_name);
    print_info(std::string("The baselined tools has packaged in: ") + archive_name);
}

}  // namespace qz
