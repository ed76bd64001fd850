#pragma once
// The JSON tree used everywhere: Boost.JSON (insertion-ordered objects with hashed lookup).

#include <boost/json.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

namespace json = boost::json;

/// The deepest nesting of arrays and objects that parse_json accepts. The parser, the writer, the
/// log text and the freeing of a tree each recurse per level on the stack of the one thread (a
/// request handler's coroutine runs on it too): under 0.2 KiB a level each, up to 1 KiB in a
/// sanitized build (bench/json_depth_bench), so at this depth even the sanitized build stays near
/// 1 MiB of the 8 MiB default stack. Deeper input is refused before any of it is built.
inline constexpr std::size_t json_max_depth = 1024;

/// Compact JSON text (no blanks, no line breaks), members in their order; integers in decimal,
/// other numbers as format_double writes them.
std::string to_json_text(const json::value& value);
/// The same for an object, without copying it into a value first.
std::string to_json_text(const json::object& object);
/// The same, appended to `out`.
void append_json_text(std::string& out, const json::object& object);

/// Parses one JSON document; raises boost::system::system_error with the parser's message, or
/// std::invalid_argument for a number that has no exact place in the tree. Every number is taken
/// from its text: integers that fit in 64 bits stay integers, the others become the double
/// nearest to the text. An integer beyond 64 bits and a number beyond the range of a double are
/// refused (a number too small for a double becomes zero, as rounding to nearest gives).
json::value parse_json(std::string_view text);

/// As parse_json, but the texts are taken byte for byte: a byte that is not UTF-8 stays as it is
/// instead of failing the parse. For the baseline files, whose names and file lines the builder
/// writes as the repository gave them; every other JSON input must be UTF-8.
json::value parse_json_bytes(std::string_view text);
/// The same for a document given as its pieces in order (a request body as it arrived): each
/// piece is let go once the parser has taken it (a whole piece back to the piece pool), so the
/// text and the tree built from it are not held whole at once.
json::value parse_json(std::vector<std::string>&& pieces);
/// The same for a document whose pieces `next_piece` gives in order, each into the text it is
/// given, until it returns false (a body read back from a file, one piece at a time).
json::value parse_json(const std::function<bool(std::string&)>& next_piece);

/// A double as text: the shortest form that reads back to the same value, ".0" after a whole
/// number, "Infinity", "-Infinity" and "NaN" for the special values (2.0 -> "2.0", 0.5 -> "0.5").
std::string format_double(double value);

/// A JSON value in its plain text form: a string unchanged, a number in decimal (doubles as
/// format_double), true/false, null as empty text, arrays and objects as compact JSON.
std::string json_to_text(const json::value& value);

}  // namespace qz
