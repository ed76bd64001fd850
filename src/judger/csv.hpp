#pragma once
// The CSV dialect of the report files and of the summary tables, and the character counting
// that the reports use for lengths (code points, not bytes).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

/// One CSV cell: unchanged, or enclosed in double quotes with inner quotes doubled when it
/// holds ",", '"', a line feed or a carriage return. Quoting the carriage return too keeps a
/// cell such as a collector's host id whole for any reader that ends a row there.
std::string csv_cell(std::string_view text);

/// Appends one row: the cells as csv_cell, separated by ",", ended by one line feed. Number
/// cells are passed as their decimal text; digits and a minus sign are never quoted.
void append_csv_row(std::string& out, const std::vector<std::string>& cells);

/// Reads CSV text into rows of cells. Separator ",", quote '"'; a row ends at "\n", "\r" or
/// "\r\n" outside quotes; a doubled quote inside a quoted cell is one quote; a separator
/// directly before a line end gives an empty last cell; a line end at the very end adds no
/// row; an empty line is a row with no cells. Malformed quoting is read leniently: text after
/// a closing quote is kept, and an unterminated quoted cell runs to the end of the text.
std::vector<std::vector<std::string>> read_csv(std::string_view text);

/// Number of characters of a UTF-8 text. Each byte that cannot start or continue a well-formed
/// sequence counts as one character, so arbitrary bytes never make a length short.
std::size_t utf8_length(std::string_view text);

/// The first `count` characters of a UTF-8 text (the whole text when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace qz
