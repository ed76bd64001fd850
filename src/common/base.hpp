#pragma once
// File helpers of the baseline builder: JSON and YAML files, downloads, name joining and
// emptying a download folder.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/yaml_numbers.hpp"

namespace qz {

class Base {
public:
    /// Parses the whole file as one JSON document.
    static json::value read_json(const std::string& path);
    /// Parses the whole file as one YAML document into the JSON tree, keeping YAML types: plain
    /// scalars become integer, float (or, with YamlNumbers::as_written, the text of either),
    /// Boolean, null or text; quoted scalars are always text. Mapping keys become text; a key
    /// that YAML makes a number keeps the text written in the file. An empty file is null; a
    /// second document ("---" after the first) raises as a syntax error does.
    static json::value read_yaml(const std::string& path, YamlNumbers numbers = YamlNumbers::typed);
    /// Same as read_yaml for text in memory; `source` names it in error messages.
    static json::value parse_yaml(std::string_view text, const std::string& source,
                                  YamlNumbers numbers = YamlNumbers::typed);

    /// Runs "wget <url> -q -t <retry> -O <path>" and returns its standard output. The builder
    /// calls run_download instead: wget leaves an empty file on a failed download, and only the
    /// exit status that this drops shows it.
    static boost::asio::awaitable<std::string> download(std::string url, std::string path, std::int32_t retry = 3);
    /// The same run of wget, with its exit status: wget leaves an empty file behind when the
    /// server has no such file, so only the status tells that download from a good one.
    static boost::asio::awaitable<ProgramResult> run_download(std::string url, std::string path,
                                                              std::int32_t retry = 3);
    /// The parts joined with "-".
    static std::string format_file_path(const std::vector<std::string>& parts);
    /// Deletes the regular files directly in the folder; folders and special files stay.
    static void empty_dir(const std::string& path);
};

}  // namespace qz
