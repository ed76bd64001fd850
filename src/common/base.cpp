/*
 * Static helpers for the baseline builder: reading JSON and YAML files into one JSON tree,
 * fetching files with the external wget program, joining name parts and clearing the files out of
 * a folder. download is run_download with the exit status dropped, and both are coroutines that
 * await the program's end.
 */
#include "common/base.hpp"

#include <cstddef>
#include <utility>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/yaml.hpp"

namespace qz {

json::value Base::read_json(const std::string& path) { return parse_json(fs::read_file(path)); }

json::value Base::parse_yaml(std::string_view text, const std::string& source, YamlNumbers numbers) {
    return parse_yaml_text(text, source, numbers);
}

json::value Base::read_yaml(const std::string& path, YamlNumbers numbers) { return read_yaml_file(path, numbers); }

boost::asio::awaitable<std::string> Base::download(std::string url, std::string path, std::int32_t retry) {
    ProgramResult result = co_await run_download(std::move(url), std::move(path), retry);
    co_return std::move(result.output);
}

boost::asio::awaitable<ProgramResult> Base::run_download(std::string url, std::string path, std::int32_t retry) {
    // wget's arguments in order: the URL, -q, -t with the retry count, and -O naming the output
    // file. With retry 3 the list is {url, "-q", "-t", "3", "-O", path}.
    std::vector<std::string> args{std::move(url), "-q", "-t", std::to_string(retry), "-O", std::move(path)};
    co_return co_await run_program("wget", std::move(args));
}

std::string Base::format_file_path(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // A dash goes only between parts: {"a","b","c"} gives "a-b-c", a single part comes back
        // alone, and no parts give an empty text.
        if (i > 0) {
            joined += '-';
        }
        joined += parts[i];
    }
    return joined;
}

void Base::empty_dir(const std::string& path) {
    // A missing path, or one that is not a folder, is left alone without an error.
    if (!fs::is_directory(path)) {
        return;
    }
    // A path with a trailing slash keeps it and others get one, so "dl" and "dl/" both give
    // entries of the form "dl/name".
    const std::string prefix = (!path.empty() && path.back() == '/') ? path : path + "/";
    for (const auto& name : fs::list_dir(path)) {
        const std::string entry = prefix + name;
        // Subfolders are not entered, and their contents stay.
        if (fs::is_regular_file(entry)) {
            fs::remove_file(entry);
        }
    }
}

}  // namespace qz
