#pragma once
// The YAML reader: one YAML document into the JSON tree, keeping the YAML types.

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/yaml_numbers.hpp"

namespace qz {

/// Parses `text` as one YAML document into the JSON tree, keeping YAML types: plain scalars
/// become integer, float (or, with YamlNumbers::as_written, the text of either), Boolean, null or
/// text; quoted scalars are always text. Mapping keys become text; a key that YAML makes a number
/// keeps the text written in the file. Empty text is null; a second document ("---" after the
/// first) raises as a syntax error does. `source` names the text in error messages.
json::value parse_yaml_text(std::string_view text, const std::string& source, YamlNumbers numbers);

/// parse_yaml_text over the whole file at `path`, which names it in error messages.
json::value read_yaml_file(const std::string& path, YamlNumbers numbers);

}  // namespace qz
