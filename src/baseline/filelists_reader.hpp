#pragma once
// The reader of the file lists that a baseline is built from, scanned line by line.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

namespace qz {

/// Package name to its file lines, raw as the file-list metadata writes them.
using FileLists = std::unordered_map<std::string, json::array>;

class FilelistsReader {
public:
    explicit FilelistsReader(std::vector<std::string> package_names);

    /// The file lines of the recorded packages, scanned line by line without an XML parser.
    boost::asio::awaitable<FileLists> read_filelists_xml(std::string path);
    /// The same for a file-list file that is already decompressed.
    FileLists read_decompressed(const std::string& path);

    std::vector<std::string> package_names;

private:
    std::unordered_set<std::string> wanted_;
};

}  // namespace qz
