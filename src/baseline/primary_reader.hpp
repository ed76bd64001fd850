#pragma once
// The reader of the primary package data that a baseline is built from: one record per listed
// package.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

struct _xmlNode;  // NOLINT(bugprone-reserved-identifier): libxml2's own name for xmlNode

namespace qz {

using XmlNodePtr = _xmlNode*;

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
    /// The first element child named "provides" of a "format" element, or nullptr: the lookup of
    /// BaseLine::get_node with the one name that a primary reader looks for.
    static XmlNodePtr get_node(XmlNodePtr format);

    std::vector<std::string> base_rpm_list;
    std::vector<std::string> arch_tags;

private:
    bool read_streaming(const std::string& path, json::object& result);
    void read_tree(const std::string& path, json::object& result);
    void add_record(XmlNodePtr package, json::object& result);

    std::unordered_set<std::string> wanted_;
};

}  // namespace qz
