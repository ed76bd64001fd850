#include "baseline/primary_reader.hpp"

#include <stdexcept>

#include "baseline/decompress.hpp"
#include "baseline/xml_tree.hpp"

namespace qz {

// `wanted_` relies on `base_rpm_list` being declared before it. `arch_tags` are the suffixes that
// mark a self-provide carrying an architecture.
PrimaryReader::PrimaryReader(std::vector<std::string> base_rpm_list_in)
    : base_rpm_list(std::move(base_rpm_list_in)),
      arch_tags{"(aarch-64)", "(X86-64)"},
      wanted_(base_rpm_list.begin(), base_rpm_list.end()) {}

XmlNodePtr PrimaryReader::get_node(XmlNodePtr format) { return xml::first_child(format, "provides"); }

// Children are taken in document order, so the provides filter sees only the name and arch met
// before "format". An unwanted name ends the scan with an empty result. A record is stored only
// when a "format" child is reached, so a wanted package without one also yields nothing.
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
            version = xml::required_attribute(child, "ver");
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
                std::string provided = xml::required_attribute(entry, "name");
                // For example, for the package "bash" the entries "bash", "bash(aarch-64)" and
                // "bash(X86-64)" are skipped.
                if (provided == name || provided == name + arch_tags[0] || provided == name + arch_tags[1]) {
                    continue;
                }
                std::string ver;
                if (xml::get_attribute(entry, "ver", ver)) {
                    std::string epoch;
                    std::string rel;
                    // An epoch of "0" counts as none. With epoch 2, ver 1.0 and rel 3 the entry
                    // reads "name = 2:1.0-3". With epoch 0, or with an epoch but no rel, it reads
                    // "name = 1.0".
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

// Assigning into the shared object keeps the first position of a name and replaces its value with
// the later record.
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
    // The guard is set up before the reader, so every message of the whole read is counted. The
    // reader is destroyed first, then the guard, then the descriptor, so the descriptor outlives
    // the reader that uses it.
    Fd fd = xml::open_for_reading(path);
    xml::ErrorGuard guard;
    xml::Reader reader(xmlReaderForFd(fd.get(), path.c_str(), nullptr, xml::parse_options));
    if (!reader) {
        return false;
    }
    xmlTextReader* r = reader.get();
    int status = 0;
    // Skips anything before the first element, which is the root.
    while ((status = xmlTextReaderRead(r)) == 1 && xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) {
    }
    if (status != 1) {
        return false;  // no root element: let the tree parser say why
    }
    // An empty root has no children to walk, so the walk goes straight to whatever follows it.
    if (xmlTextReaderIsEmptyElement(r) == 0) {
        status = xmlTextReaderRead(r);
        while (status == 1) {
            const int depth = xmlTextReaderDepth(r);
            const int type = xmlTextReaderNodeType(r);
            // Depth 0 after the start means the root's end tag has been reached.
            if (depth == 0) {
                break;  // the end of the root
            }
            // `xmlTextReaderNext` skips the whole subtree of each top-level element, package or
            // not. The expanded package belongs to the reader and is used before the reader moves
            // on.
            if (depth == 1 && type == XML_READER_TYPE_ELEMENT) {
                if (xml::local_name(xmlTextReaderConstName(r)) == "package") {
                    xmlNode* package = xmlTextReaderExpand(r);
                    // Any error counted so far, even one from an earlier element, sends the caller
                    // to the tree.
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
        // A status of 0 (input ended inside the root) or -1 (a reader error) both count as
        // failure.
        if (status != 1) {
            return false;
        }
    }
    // Whatever follows the root must parse cleanly too, or the tree could differ.
    while ((status = xmlTextReaderRead(r)) == 1) {
    }
    // Only a clean end of input (status 0) with no errors makes the streamed result final.
    return status == 0 && guard.errors() == 0;
}

void PrimaryReader::read_tree(const std::string& path, json::object& result) {
    xml::Doc doc = xml::read_document(path);
    xmlNode* root = xml::document_root(doc.get());
    // Only direct element children of the root named "package" are read, as in the streaming walk.
    for (xmlNode* package = root->children; package != nullptr; package = package->next) {
        if (xml::is_element(package) && xml::local_name(package->name) == "package") {
            add_record(package, result);
        }
    }
}

json::object PrimaryReader::read_decompressed(const std::string& path) {
    json::object result;
    if (!read_streaming(path, result)) {
        // Records gathered before the streaming walk failed are dropped, so the tree's result
        // stands alone.
        result.clear();
        read_tree(path, result);
    }
    return result;
}

boost::asio::awaitable<json::object> PrimaryReader::read_primary_xml(std::string path) {
    const std::string decompressed = co_await decompress(std::move(path));
    co_return read_decompressed(decompressed);
}

}  // namespace qz
