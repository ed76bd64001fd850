// The baseline builder object: the action "baseline" with its repository passes, the reading of
// a repository index, and the reading of baseline files back. What load_config checks is in
// baseline_checks.cpp, the reading of the "repo_address" entries in run_plan.cpp, and the end of
// a complete run (the stage put in place, the archive packed) in baseline_stage.cpp.
#include "baseline/baseline.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "baseline/run_plan.hpp"
#include "baseline/xml_tree.hpp"
#include "common/base.hpp"
#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/process.hpp"
#include "common/scoped_cleanup.hpp"
#include "common/stop.hpp"
#include "common/utils.hpp"
#include "common/workdir.hpp"

namespace qz {

namespace {

// The compact text of `data`, which is taken apart member by member as it is written: for a
// full distribution both the tree and its text run to tens of megabytes, and they need never be
// whole in memory at the same time.
std::string take_compact_text(json::object data) {
    std::vector<std::string> pieces;
    pieces.reserve(data.size());
    std::size_t size = 2;
    for (auto& member : data) {
        std::string piece = json::serialize(member.key());
        piece += ':';
        piece += json::serialize(member.value());
        member.value() = nullptr;
        size += piece.size() + 1;
        pieces.push_back(std::move(piece));
    }
    data = json::object();
    std::string text;
    text.reserve(size);
    text += '{';
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += pieces[i];
        std::string().swap(pieces[i]);
    }
    text += '}';
    return text;
}

/// The second "/"-separated piece of an href: the bare file name for "repodata/<file>".
std::string file_name_of_href(const std::string& href) {
    const auto first = href.find('/');
    if (first == std::string::npos) {
        throw std::runtime_error("Index out of range: the href \"" + href + "\" has no \"/\"");
    }
    const auto second = href.find('/', first + 1);
    return href.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

/// The text without the blanks around it.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

/// Whether two texts are the same, the case of ASCII letters aside.
bool same_without_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

/// The digest that a checksum type of the index names, in any case, or nullptr for a type this
/// builder does not know ("sha" is the old name of SHA-1).
const char* digest_of_checksum_type(std::string_view type) {
    constexpr std::pair<std::string_view, const char*> digests[] = {
        {"sha", "SHA1"},      {"sha1", "SHA1"},     {"sha224", "SHA224"}, {"sha256", "SHA256"},
        {"sha384", "SHA384"}, {"sha512", "SHA512"}, {"md5", "MD5"},
    };
    for (const auto& [name, digest] : digests) {
        if (same_without_case(type, name)) {
            return digest;
        }
    }
    return nullptr;
}

}  // namespace

BaseLine::BaseLine(std::string passwd_in)
    : passwd(std::move(passwd_in)),
      arch_list{"aarch64", "x86_64"},
      config_path(paths::project_config),
      base_rpm_list_path(paths::base_rpm_list),
      logger(&Logger::get_logger()) {}

void BaseLine::print_info(const std::string& text) { print_and_log(*logger, Severity::Info, "info: ", text); }

void BaseLine::print_error(const std::string& text) { print_and_log(*logger, Severity::Error, "error: ", text); }

void BaseLine::stop_with_error(const std::string& text) { throw error_stop("error: ", text); }

// ---------------------------------------------------------------------------------------------
// The run

void BaseLine::load_config() {
    // Names of entries and folders are texts as written: the folder 8.10 is not the number 8.1.
    json::object config = read_project_config(YamlNumbers::as_written, config_path);
    json::value list = Base::read_json(base_rpm_list_path);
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
    repo_base_info_path = builder_baseline_folder(project_config);
    repo_download_path = builder_config_folder(project_config, "repo_download_path", "/tmp/repo_download/");
    check_folder_limits();
    check_folder_owners();
    check_file_names();
    take_run_lock();

    // The baseline folder keeps the files of the last complete run until this one is complete:
    // the passes write into a stage of their own inside it. A run killed after its commit point
    // is finished first, before anything else changes; a stage left by a run killed before it
    // goes (a link there is removed, not followed).
    finish_earlier_commit();
    const std::string stage = fs::join_path(repo_base_info_path, stage_name);
    fs::remove_all(stage);
    fs::make_dirs(stage);
    stage_ = stage;

    Base::empty_dir(repo_download_path);
}

boost::asio::awaitable<void> BaseLine::run() {
    // A run that ends on the way, with an error or a stop, leaves the baseline folder as it was.
    const ScopedCleanup drop_stage([this] {
        if (!stage_.empty()) {
            fs::remove_all(stage_);
        }
    });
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
        const EntryPlan plan = plan_entry(member.key(), member.value());
        if (plan.missing != nullptr) {
            print_error(repo_name + "'s " + plan.missing + " is not input");
            continue;
        }
        const std::vector<std::string> architectures = arch_list;
        for (const json::value& folder : *plan.folders) {
            for (const std::string& arch : architectures) {
                co_await read_repo_file(repo_name, json_to_text(folder), arch, plan.url);
                Base::empty_dir(repo_download_path);
            }
        }
        print_info(">>> Finsh to get " + repo_name + " repo info <<<");
        std::cout << std::endl;
    }

    const std::vector<std::string> fresh = staged_names();
    pack(fresh);
    commit_stage(fresh);
    print_info(std::string("The baselined tools has packaged in: ") + archive_name);
}

// ---------------------------------------------------------------------------------------------
// One repository pass: one folder of one entry in one architecture becomes one baseline file

boost::asio::awaitable<std::string> BaseLine::download_file(std::string base_url, std::string file_prefix,
                                                            std::string file, const RepomdData* expected) {
    const std::string local_path = fs::join_path(repo_download_path, Base::format_file_path({file_prefix, file}));
    const std::string url = fs::join_path(base_url, file);
    // An old copy must not pass for a fresh download.
    if (fs::exists(local_path)) {
        fs::remove_file(local_path);
    }
    const ProgramResult result = co_await Base::run_download(url, local_path);
    bool failed = !fs::exists(local_path) || result.exit_code != 0;
    // A file that arrived whole but is not the one the index describes (a mirror caught
    // mid-sync) fails as a broken transfer does, before anything reads it.
    // The index may write the type and its hexadecimal text in any case, with blanks around them.
    const std::string_view type = expected ? trimmed(expected->checksum_type) : std::string_view();
    if (const char* digest = expected ? digest_of_checksum_type(type) : nullptr; !failed && digest != nullptr) {
        const std::string actual = file_digest_hex(digest, local_path);
        const std::string_view written = trimmed(expected->checksum);
        if (!same_without_case(written, actual)) {
            failed = true;
            // Only the log tells a file that differs from one that never came.
            logger->error(file + ": " + std::string(type) + " checksum " + actual + " does not match repomd.xml's " +
                          std::string(written));
        }
    }
    if (failed) {
        if (fs::is_regular_file(local_path)) {
            fs::remove_file(local_path);  // what wget left of a failed download
        }
        stop_with_error("Failed to download " + file + " from url --- " + url);
    }
    co_return local_path;
}

boost::asio::awaitable<std::string> BaseLine::get_gpg_key_id(std::string path) {
    std::vector<std::string> args{"--show-keys", "--with-fingerprint", path};
    const ProgramResult result = co_await run_program("gpg", std::move(args));

    // The second line is the fingerprint in groups of four, split at every single blank: the
    // two blanks in its middle give an empty piece.
    const std::vector<std::string> lines = Utils::split(result.output, '\n');
    if (lines.size() < 2) {
        throw std::runtime_error("Index out of range: gpg printed no fingerprint line for " + path);
    }
    const std::vector<std::string> pieces = Utils::split(lines[1], ' ');
    if (pieces.size() < 4) {
        throw std::runtime_error("Index out of range: gpg printed no fingerprint for " + path);
    }
    std::string key_id;
    for (std::size_t i = pieces.size() - 4; i < pieces.size(); ++i) {
        key_id += pieces[i];
    }
    co_return key_id;
}

void BaseLine::save_data(const std::string& path, json::object data) {
    if (fs::is_regular_file(path)) {
        fs::remove_file(path);
    }
    // A folder standing at the path makes the write fail; the pass goes on regardless.
    JudgerFile::encrypt_write_file(path, take_compact_text(std::move(data)), passwd);
}

boost::asio::awaitable<void> BaseLine::read_repo_file(std::string repo_name, std::string folder, std::string arch,
                                                      std::string url) {
    const std::string file_prefix = Base::format_file_path({repo_name, folder, arch});
    const std::string base_url = fs::join_path(fs::join_path(url, folder), arch);

    // The folder "update" is signed with the key of the folders built before it.
    if (folder != "update") {
        const std::string key_path = co_await download_file(base_url, file_prefix, "RPM-GPG-KEY-Quzen");
        gpg_id = co_await get_gpg_key_id(key_path);
    }

    const std::string repodata_url = fs::join_path(base_url, "repodata");
    const std::string index_path = co_await download_file(repodata_url, file_prefix, "repomd.xml");
    const std::pair<RepomdData, RepomdData> data = read_repomd_data(index_path);
    // Both files are fetched before either is read.
    const std::string primary_path = co_await download_file(repodata_url, file_prefix, data.first.name, &data.first);
    const std::string filelists_path =
        co_await download_file(repodata_url, file_prefix, data.second.name, &data.second);

    const std::string file_name = baseline_file_name(repo_name, folder, arch);
    const std::string baseline_path = fs::join_path(repo_base_info_path, file_name);

    PrimaryReader primary_reader(base_rpm_list);
    json::object packages = co_await primary_reader.read_primary_xml(primary_path);
    package_names.clear();
    for (const auto& member : packages) {
        package_names.emplace_back(member.key());
    }
    FilelistsReader filelists_reader(package_names);
    FileLists files = co_await filelists_reader.read_filelists_xml(filelists_path);
    merge_packages_info(packages, files);
    packages["gpg_id"] = gpg_id;

    // The file waits in the run's stage until the run is complete; the message names its place.
    save_data(stage_.empty() ? baseline_path : fs::join_path(stage_, file_name), std::move(packages));
    print_info("Save repo info to " + baseline_path);
}

// ---------------------------------------------------------------------------------------------
// The repository index and the merge of the readers' results

XmlNodePtr BaseLine::get_node(XmlNodePtr node, std::string_view name) { return xml::first_child(node, name); }

std::pair<std::string, std::string> BaseLine::read_repomd_file(const std::string& path) {
    std::pair<RepomdData, RepomdData> data = read_repomd_data(path);
    return {std::move(data.first.name), std::move(data.second.name)};
}

std::pair<RepomdData, RepomdData> BaseLine::read_repomd_data(const std::string& path) {
    xml::Doc doc = xml::read_document(path);
    xmlNode* root = xml::document_root(doc.get());
    RepomdData primary;
    RepomdData filelists;
    for (xmlNode* data = root->children; data != nullptr; data = data->next) {
        if (!xml::is_element(data) || xml::local_name(data->name) != "data") {
            continue;
        }
        const std::string type = xml::required_attribute(data, "type");
        if (type != "primary" && type != "filelists") {
            continue;
        }
        xmlNode* location = get_node(data, "location");
        if (location == nullptr) {
            throw std::runtime_error("Missing node: location");
        }
        RepomdData& found = type == "primary" ? primary : filelists;
        found = RepomdData{.name = file_name_of_href(xml::required_attribute(location, "href"))};
        if (xmlNode* checksum = get_node(data, "checksum"); checksum != nullptr) {
            xml::get_attribute(checksum, "type", found.checksum_type);
            found.checksum = xml::text_content(checksum);
        }
    }
    return {primary, filelists};
}

void BaseLine::merge_packages_info(json::object& packages, FileLists& files) {
    for (auto& member : packages) {
        const auto found = files.find(std::string(member.key()));
        if (found == files.end()) {
            throw std::runtime_error("Missing hash key: \"" + std::string(member.key()) + "\"");
        }
        member.value().as_object()["files"] = std::move(found->second);
    }
}

// ---------------------------------------------------------------------------------------------
// Read-back

json::value BaseLine::read_data(const std::string& path) {
    if (!fs::is_regular_file(path)) {
        stop_with_error(path + " is not exists.");
    }
    if (!JudgerFile::decrypt_read_file(path, passwd)) {
        const std::string message = "Decrypt file: " + path + " failed";
        throw error_stop("", message);
    }
    // Taken at once: the next successful read anywhere replaces the buffer. Texts are compared
    // byte for byte with the hosts', so a name that is no UTF-8 stays as the builder wrote it.
    return parse_json_bytes(JudgerFile::get_buff());
}

}  // namespace qz
