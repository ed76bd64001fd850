/*
 * Opens a metadata file, parses it with libxml2 into an owned document, and offers lookups on its
 * element tree that raise an exception when something a reader requires is missing. read_document
 * opens the file through open_for_reading and holds an ErrorGuard during the parse, so that the
 * guard's first error can become the exception's message.
 */
#include "baseline/xml_tree.hpp"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

#include "common/system_error.hpp"

namespace qz::xml {

Fd open_for_reading(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw SystemError(errno, "cannot open file", path);
    }
    return fd;
}

Doc read_document(const std::string& path) {
    Fd fd = open_for_reading(path);
    // The guard exists before the parse so that the errors reported during it are available for
    // the message; when there are none, the message is "Document is empty".
    ErrorGuard guard;
    // libxml2 reads the descriptor to the end but leaves closing it to us.
    Doc doc(xmlReadFd(fd.get(), path.c_str(), nullptr, parse_options));
    if (!doc) {
        throw std::runtime_error(guard.first_error().empty() ? "Document is empty" : guard.first_error());
    }
    return doc;
}

xmlNode* document_root(xmlDoc* doc) {
    for (xmlNode* child = doc->children; child != nullptr; child = child->next) {
        if (is_element(child)) {
            return child;
        }
    }
    throw std::runtime_error("Document is empty");
}

xmlNode* first_child(xmlNode* node, std::string_view name) {
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        // Only element children are compared, and only by local name. The first match in document
        // order wins, and deeper descendants are never searched.
        if (is_element(child) && local_name(child->name) == name) {
            return child;
        }
    }
    return nullptr;
}

std::string required_attribute(xmlNode* node, const char* name) {
    std::string value;
    if (!get_attribute(node, name, value)) {
        throw std::runtime_error(std::string("Missing attribute: ") + name);
    }
    return value;
}

}  // namespace qz::xml
