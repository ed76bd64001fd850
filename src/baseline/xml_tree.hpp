#pragma once
// Reading a metadata file into a tree, and the lookups that the readers make in it.

#include <string>
#include <string_view>

#include "baseline/xml_handles.hpp"
#include "common/fd.hpp"

namespace qz::xml {

/// The file opened for reading; raises a SystemError naming it.
Fd open_for_reading(const std::string& path);

/// Parses a whole file into a tree; a file libxml2 makes nothing of raises its first error.
Doc read_document(const std::string& path);

/// The root element; raises "Document is empty" when there is none.
xmlNode* document_root(xmlDoc* doc);

/// The first element child of `node` whose local name is `name`, or nullptr.
xmlNode* first_child(xmlNode* node, std::string_view name);

/// The decoded value of an attribute that must be there; raises "Missing attribute: <name>".
std::string required_attribute(xmlNode* node, const char* name);

}  // namespace qz::xml
