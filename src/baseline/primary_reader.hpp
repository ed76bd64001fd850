#pragma once
// Readers of the repository metadata that a baseline is built from: the primary package data
// (one record per listed package) and the file lists (scanned line by line).

#include <boost/asio/awaitable.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

struct _xmlNode;

namespace qz {

using XmlNodePtr = _xmlNode*;

/// Package name to its file lines, raw as the file-list metadata writes them.
using FileLists = std::unordered_map<std::string, json::array>;

/// The path that "gunzip <path>" leaves its output at: `path` less one trailing ".gz".
std::string decompressed_path(const std::string& path);

/// Makes sure the decompressed form of a downloaded metadata file exists (running "gunzip"
/// when nothing is there yet) and returns its path.
boost::asio::awaitable<std::string> decompress(std::string path);

class PrimaryReader {
public:
    explicit PrimaryReader(std::vector<std::string> base_rpm_list);

    /// One record (without "files") per package of the base RPM list, in the order in which
    /// the names first occur; a name met again takes the later record in its first place.
    boost::asio::awaitable<json::object> read_primary_xml(std::string path);
    /// The same for a primary file that is already decompressed.
    json::object read_decompressed(const std::string& path);

    /// The record of one package element: empty, or the package name to its record.
    json::object get_packages_info_from_primary(XmlNodePtr package);
    /// The first "provides" element child of a "format" element, or nullptr.
    static XmlNodePtr get_node(XmlNodePtr format);

    std::vector<std::string> base_rpm_list;
    std::vector<std::string> arch_tags;

private:
    bool read_streaming(const std::string& path, json::object& result);
    void read_tree(const std::string& path, json::object& result);
    void add_record(XmlNodePtr package, json::object& result);

    std::unordered_set<std::string> wanted_;
};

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
