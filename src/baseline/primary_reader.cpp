#include "baseline/primary_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "baseline/baseline.hpp"
#include "baseline/xml_handles.hpp"
#include "common/c_handles.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/regex.hpp"
#include "common/runtime.hpp"

namespace qz {

namespace {

std::runtime_error missing_attribute(const char* name) {
    return std::runtime_error(std::string("Missing attribute: ") + name);
}

std::string required_attribute(xmlNode* node, const char* name) {
    std::string value;
    if (!xml::get_attribute(node, name, value)) {
        throw missing_attribute(name);
    }
    return value;
}

Fd open_for_reading(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw SystemError(errno, "cannot open file", path);
    }
    return fd;
}

/// Parses a whole file into a tree; a file libxml2 makes nothing of raises its first error.
xml::Doc read_document(const std::string& path) {
    Fd fd = open_for_reading(path);
    xml::ErrorGuard guard;
    // libxml2 reads the descriptor to the end but leaves closing it to us.
    xml::Doc doc(xmlReadFd(fd.get(), path.c_str(), nullptr, xml::parse_options));
    if (!doc) {
        throw std::runtime_error(guard.first_error().empty() ? "Document is empty" : guard.first_error());
    }
    return doc;
}

xmlNode* first_element(xmlNode* siblings) {
    for (xmlNode* child = siblings; child != nullptr; child = child->next) {
        if (xml::is_element(child)) {
            return child;
        }
    }
    return nullptr;
}

xmlNode* document_root(xmlDoc* doc) {
    xmlNode* root = first_element(doc->children);
    if (root == nullptr) {
        throw std::runtime_error("Document is empty");
    }
    return root;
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

}  // namespace

std::string decompressed_path(const std::string& path) {
    constexpr std::string_view suffix = ".gz";
    return path.ends_with(suffix) ? path.substr(0, path.size() - suffix.size()) : path;
}

boost::asio::awaitable<std::string> decompress(std::string path) {
    std::string target = decompressed_path(path);
    if (!fs::exists(target)) {
        // Whether gunzip worked shows in the file it leaves behind: the reader opens it next.
        std::vector<std::string> args{path};
        co_await run_program("gunzip", std::move(args));
    }
    co_return target;
}

// ---------------------------------------------------------------------------------------------
// Index

XmlNodePtr BaseLine::get_node(XmlNodePtr node, std::string_view name) {
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (xml::is_element(child) && xml::local_name(child->name) == name) {
            return child;
        }
    }
    return nullptr;
}

std::pair<std::string, std::string> BaseLine::read_repomd_file(const std::string& path) {
    xml::Doc doc = read_document(path);
    xmlNode* root = document_root(doc.get());
    std::string primary;
    std::string filelists;
    for (xmlNode* data = root->children; data != nullptr; data = data->next) {
        if (!xml::is_element(data) || xml::local_name(data->name) != "data") {
            continue;
        }
        const std::string type = required_attribute(data, "type");
        if (type != "primary" && type != "filelists") {
            continue;
        }
        xmlNode* location = get_node(data, "location");
        if (location == nullptr) {
            throw std::runtime_error("Missing node: location");
        }
        (type == "primary" ? primary : filelists) = file_name_of_href(required_attribute(location, "href"));
    }
    return {primary, filelists};
}

// ---------------------------------------------------------------------------------------------
// Primary metadata

PrimaryReader::PrimaryReader(std::vector<std::string> base_rpm_list_in)
    : base_rpm_list(std::move(base_rpm_list_in)),
      arch_tags{"(aarch-64)", "(X86-64)"},
      wanted_(base_rpm_list.begin(), base_rpm_list.end()) {}

XmlNodePtr PrimaryReader::get_node(XmlNodePtr format) { return BaseLine::get_node(format, "provides"); }

json::object PrimaryReader::get_packages_info_from_primary(XmlNodePtr package) {
    json::object result;
    std::string name;
    std::string arch;
    std::string version;
    for (xmlNode* child = package->children; child != nullptr; child = child->next) {
        if (!xml::is_element(child)) {
            continue;
        }
        const std::string_view element = xml::local_name(child->name);
        if (element == "name") {
            name = xml::text_content(child);
            if (wanted_.count(name) == 0) {
                return result;
            }
        } else if (element == "arch") {
            arch = xml::text_content(child);
        } else if (element == "version") {
            version = required_attribute(child, "ver");
        } else if (element == "format") {
            xmlNode* provides_node = get_node(child);
            if (provides_node == nullptr) {
                throw std::runtime_error("Missing node: provides");
            }
            json::array provides;
            for (xmlNode* entry = provides_node->children; entry != nullptr; entry = entry->next) {
                if (!xml::is_element(entry)) {
                    continue;
                }
                std::string provided = required_attribute(entry, "name");
                if (provided == name || provided == name + arch_tags[0] || provided == name + arch_tags[1]) {
                    continue;
                }
                std::string ver;
                if (xml::get_attribute(entry, "ver", ver)) {
                    std::string epoch;
                    std::string rel;
                    const bool has_epoch = xml::get_attribute(entry, "epoch", epoch) && epoch != "0";
                    if (has_epoch && xml::get_attribute(entry, "rel", rel)) {
                        provided += " = " + epoch + ":" + ver + "-" + rel;
                    } else {
                        provided += " = " + ver;
                    }
                }
                provides.emplace_back(std::move(provided));
            }
            json::object record;
            record["arch"] = arch;
            record["version"] = version;
            record["provides"] = std::move(provides);
            result[name] = std::move(record);
        }
    }
    return result;
}

void PrimaryReader::add_record(XmlNodePtr package, json::object& result) {
    for (auto& member : get_packages_info_from_primary(package)) {
        result[member.key()] = std::move(member.value());
    }
}

// A full primary file would be a tree of more than a gigabyte, so it is read one package
// element at a time. That gives the tree's results only for a document without errors: on
// damaged markup the recovering tree parser may rebuild elements differently, so the caller
// then falls back to the tree.
bool PrimaryReader::read_streaming(const std::string& path, json::object& result) {
    Fd fd = open_for_reading(path);
    xml::ErrorGuard guard;
    xml::Reader reader(xmlReaderForFd(fd.get(), path.c_str(), nullptr, xml::parse_options));
    if (!reader) {
        return false;
    }
    xmlTextReader* r = reader.get();
    int status = 0;
    while ((status = xmlTextReaderRead(r)) == 1 && xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) {
    }
    if (status != 1) {
        return false;  // no root element: let the tree parser say why
    }
    if (xmlTextReaderIsEmptyElement(r) == 0) {
        status = xmlTextReaderRead(r);
        while (status == 1) {
            const int depth = xmlTextReaderDepth(r);
            const int type = xmlTextReaderNodeType(r);
            if (depth == 0) {
                break;  // the end of the root
            }
            if (depth == 1 && type == XML_READER_TYPE_ELEMENT) {
                if (xml::local_name(xmlTextReaderConstName(r)) == "package") {
                    xmlNode* package = xmlTextReaderExpand(r);
                    if (package == nullptr || guard.errors() != 0) {
                        return false;
                    }
                    add_record(package, result);
                }
                status = xmlTextReaderNext(r);
            } else {
                status = xmlTextReaderRead(r);
            }
        }
        if (status != 1) {
            return false;
        }
    }
    // Whatever follows the root must parse cleanly too, or the tree could differ.
    while ((status = xmlTextReaderRead(r)) == 1) {
    }
    return status == 0 && guard.errors() == 0;
}

void PrimaryReader::read_tree(const std::string& path, json::object& result) {
    xml::Doc doc = read_document(path);
    xmlNode* root = document_root(doc.get());
    for (xmlNode* package = root->children; package != nullptr; package = package->next) {
        if (xml::is_element(package) && xml::local_name(package->name) == "package") {
            add_record(package, result);
        }
    }
}

json::object PrimaryReader::read_decompressed(const std::string& path) {
    json::object result;
    if (!read_streaming(path, result)) {
        result.clear();
        read_tree(path, result);
    }
    return result;
}

boost::asio::awaitable<json::object> PrimaryReader::read_primary_xml(std::string path) {
    const std::string decompressed = co_await decompress(std::move(path));
    co_return read_decompressed(decompressed);
}

// ---------------------------------------------------------------------------------------------
// File lists

FilelistsReader::FilelistsReader(std::vector<std::string> package_names_in)
    : package_names(std::move(package_names_in)), wanted_(package_names.begin(), package_names.end()) {}

namespace {

/// Calls `on_line` for every line of a file, without its line feed or a carriage return
/// before it. The file is read in pieces, never held whole.
template <typename OnLine>
void for_each_line(const std::string& path, OnLine on_line) {
    fs::FileReader in(path);
    std::string buffer;
    std::string carry;
    buffer.resize(1 << 20);
    while (const std::size_t n = in.read_some(buffer.data(), buffer.size())) {
        std::string_view chunk(buffer.data(), n);
        for (;;) {
            const auto* feed = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
            if (feed == nullptr) {
                carry.append(chunk);
                break;
            }
            std::string_view line = chunk.substr(0, static_cast<std::size_t>(feed - chunk.data()));
            chunk.remove_prefix(line.size() + 1);
            if (!carry.empty()) {
                carry.append(line);
                line = carry;
            }
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            on_line(line);
            carry.clear();
        }
    }
    if (!carry.empty()) {
        on_line(std::string_view(carry));
    }
}

std::string capture(const Regex::Match& match, std::string_view line) {
    return std::string(line.substr(match.group_begin[1], match.group_end[1] - match.group_begin[1]));
}

}  // namespace

FileLists FilelistsReader::read_decompressed(const std::string& path) {
    static const Regex package_name(R"(name=\"(\S+)\")");
    static const Regex file_line(R"(^\s+<file>)");
    static const Regex file_text(R"(<file>(.+)</file>)");
    static const Regex typed_file_line(R"(^\s+<file type=)");
    static const Regex typed_file_text(R"(<file type=.+>(.+)</file>)");

    FileLists result;
    bool in_package = false;
    std::string name;
    json::array files;
    for_each_line(path, [&](std::string_view line) {
        if (line.starts_with("<package pkgid=")) {
            const Regex::Match match = package_name.find(line);
            if (!match.found) {
                throw std::runtime_error("No package name in the file-list line: " + std::string(line));
            }
            name = capture(match, line);
            if (wanted_.count(name) != 0) {
                files = json::array();
                in_package = true;
            }
        } else if (!in_package) {
            return;
        } else if (file_line.search(line)) {
            const Regex::Match match = file_text.find(line);
            if (!match.found) {
                throw std::runtime_error("No file in the file-list line: " + std::string(line));
            }
            files.emplace_back(capture(match, line));
        } else if (typed_file_line.search(line)) {
            const Regex::Match match = typed_file_text.find(line);
            if (!match.found) {
                throw std::runtime_error("No file in the file-list line: " + std::string(line));
            }
            files.emplace_back(capture(match, line));
        } else if (line.starts_with("</package>")) {
            in_package = false;
            result[name] = std::move(files);
            files = json::array();
        }
    });
    return result;
}

boost::asio::awaitable<FileLists> FilelistsReader::read_filelists_xml(std::string path) {
    const std::string decompressed = co_await decompress(std::move(path));
    co_return read_decompressed(decompressed);
}

// ---------------------------------------------------------------------------------------------
// Merge

void BaseLine::merge_packages_info(json::object& packages, FileLists& files) {
    for (auto& member : packages) {
        const auto found = files.find(std::string(member.key()));
        if (found == files.end()) {
            throw std::runtime_error("Missing hash key: \"" + std::string(member.key()) + "\"");
        }
        member.value().as_object()["files"] = std::move(found->second);
    }
}

}  // namespace qz
