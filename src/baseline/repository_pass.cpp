// One repository pass: one folder of one entry in one architecture becomes one baseline file.
#include <stdexcept>

#include "baseline/baseline.hpp"
#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/process.hpp"
#include "common/utils.hpp"

// g++ 12 pairs the frame allocation of Asio's awaitable with the wrong delete once it inlines
// the frame's own operator new/delete (a false -Wmismatched-new-delete; both are Asio's).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qz {

std::string join_path(std::string_view first, std::string_view second) {
    if (first.empty() && !second.empty()) {
        return std::string(second);
    }
    const bool first_slash = !first.empty() && first.back() == '/';
    const bool second_slash = !second.empty() && second.front() == '/';
    std::string joined(first);
    if (first_slash && second_slash) {
        joined.append(second.substr(1));
    } else if (!first_slash && !second_slash) {
        joined += '/';
        joined.append(second);
    } else {
        joined.append(second);
    }
    return joined;
}

boost::asio::awaitable<std::string> BaseLine::download_file(std::string base_url, std::string file_prefix,
                                                            std::string file) {
    const std::string local_path = join_path(repo_download_path, format_file_path({file_prefix, file}));
    const std::string url = join_path(base_url, file);
    // An old copy must not pass for a fresh download.
    if (fs::exists(local_path)) {
        fs::remove_file(local_path);
    }
    const ProgramResult result = co_await run_download(url, local_path);
    const bool failed = !fs::exists(local_path) || result.exit_code != 0;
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

}  // namespace

void BaseLine::save_data(const std::string& path, json::object data) {
    if (fs::is_regular_file(path)) {
        fs::remove_file(path);
    }
    // A folder standing at the path makes the write fail; the pass goes on regardless.
    JudgerFile::encrypt_write_file(path, take_compact_text(std::move(data)), passwd);
}

boost::asio::awaitable<void> BaseLine::read_repo_file(std::string repo_name, std::string folder, std::string arch,
                                                      std::string url) {
    const std::string file_prefix = format_file_path({repo_name, folder, arch});
    const std::string base_url = join_path(join_path(url, folder), arch);

    // The folder "update" is signed with the key of the folders built before it.
    if (folder != "update") {
        const std::string key_path = co_await download_file(base_url, file_prefix, "RPM-GPG-KEY-Quzen");
        gpg_id = co_await get_gpg_key_id(key_path);
    }

    const std::string repodata_url = join_path(base_url, "repodata");
    const std::string index_path = co_await download_file(repodata_url, file_prefix, "repomd.xml");
    const std::pair<std::string, std::string> names = read_repomd_file(index_path);
    // Both files are fetched before either is read.
    const std::string primary_path = co_await download_file(repodata_url, file_prefix, names.first);
    const std::string filelists_path = co_await download_file(repodata_url, file_prefix, names.second);

    const std::string baseline_path =
        join_path(repo_base_info_path, "baseline-" + repo_name + "-" + folder + "-" + arch + ".json");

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

    save_data(baseline_path, std::move(packages));
    print_info("Save repo info to " + baseline_path);
}

}  // namespace qz
