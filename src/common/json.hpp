#pragma once
// The JSON tree used everywhere: Boost.JSON (insertion-ordered objects with hashed lookup).

#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace qz {

namespace json = boost::json;

/// Compact JSON text (no blanks, no line breaks), members in their order.
inline std::string to_json_text(const json::value& value) { return json::serialize(value); }

/// Parses one JSON document; raises boost::system::system_error with the parser's message.
json::value parse_json(std::string_view text);

/// A double as text: the shortest form that reads back to the same value, ".0" after a whole
/// number, "Infinity", "-Infinity" and "NaN" for the special values (2.0 -> "2.0", 0.5 -> "0.5").
std::string format_double(double value);

/// A JSON value in its plain text form: a string unchanged, a number in decimal (doubles as
/// format_double), true/false, null as empty text, arrays and objects as compact JSON.
std::string json_to_text(const json::value& value);

}  // namespace qz
