/*
 * Lays rows of text out as a bordered table. to_string measures every column once, then the header
 * and the rows pad each cell from those widths, and table_line draws the rules. Widths and
 * paddings are in UTF-8 characters counted by utf8_length, not bytes. Rows are checked against the
 * header count only when they are added, and nothing is drawn without headers.
 */
#include "judger/csv_printer.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "judger/csv.hpp"

namespace qz {

namespace {

std::int32_t text_length(const std::string& text) { return static_cast<std::int32_t>(utf8_length(text)); }

// The white space that strtod skips in the C locale.
bool is_strtod_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

CsvPrinter::CsvPrinter(std::vector<std::string> headers) : headers_(std::move(headers)) {}

void CsvPrinter::add_row(std::vector<std::string> row) {
    // Checked first, so a printer without headers rejects every row, even an empty one.
    if (headers_.empty()) {
        throw std::invalid_argument("No headers found");
    }
    if (row.size() != headers_.size()) {
        throw std::invalid_argument("Row size is invalid");
    }
    rows_.push_back(std::move(row));
}

bool CsvPrinter::is_numeric(const std::string& cell) {
    const char* begin = cell.c_str();
    char* end = nullptr;
    // Reset so that an ERANGE left by an earlier call is not read as this one's.
    errno = 0;
    const double value = std::strtod(begin, &end);
    // No conversion at all, for example an empty cell or "abc", is not numeric. strtod skips
    // leading white space on its own.
    if (end == begin) {
        return false;
    }
    // An overflow returns an infinity with ERANGE and is rejected. A spelled "inf" sets no ERANGE
    // and passes, and an underflow that stays finite also passes.
    if (errno == ERANGE && std::isinf(value)) {
        return false;
    }
    // Measured against the whole cell so that an embedded NUL is not taken as its end.
    for (auto i = static_cast<std::size_t>(end - begin); i < cell.size(); ++i) {
        if (!is_strtod_space(cell[i])) {
            return false;
        }
    }
    return true;
}

std::vector<std::int32_t> CsvPrinter::cal_col_sizes() const {
    std::vector<std::int32_t> sizes;
    sizes.reserve(headers_.size());
    for (const auto& header : headers_) {
        // The 2 is for the one space on each side of the text.
        sizes.push_back(text_length(header) + 2);
    }
    for (const auto& row : rows_) {
        for (std::size_t i = 0; i < row.size() && i < sizes.size(); ++i) {
            const std::int32_t size = text_length(row[i]) + 2;
            if (size > sizes[i]) {
                sizes[i] = size;
            }
        }
    }
    return sizes;
}

std::vector<std::int32_t> CsvPrinter::cal_extra_paddings(const std::vector<std::int32_t>& col_sizes,
                                                         const std::vector<std::string>& cells) {
    std::vector<std::int32_t> paddings;
    paddings.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::int32_t width = col_sizes[i];
        const std::int32_t length = text_length(cells[i]);
        // For example, width 7 and "abc" (3 characters) give 7-5+1 = 3 blanks, so "| abc   " fills
        // the 7 places after "|". The longest cell of a column always gets exactly 1.
        paddings.push_back(length + 2 < width ? width - (length + 2) + 1 : 1);
    }
    return paddings;
}

std::string CsvPrinter::table_line(const std::vector<std::int32_t>& col_sizes) {
    if (col_sizes.empty()) {
        return {};
    }
    std::string line = "+";
    for (const auto size : col_sizes) {
        // For example, sizes {5,7} give "+-----+-------+" and a line feed.
        line.append(static_cast<std::size_t>(size), '-');
        line += '+';
    }
    line += '\n';
    return line;
}

std::string CsvPrinter::build_header(const std::vector<std::int32_t>& col_sizes) const {
    if (headers_.empty()) {
        return {};
    }
    const std::string rule = table_line(col_sizes);
    const auto paddings = cal_extra_paddings(col_sizes, headers_);
    std::string text = "\n" + rule;
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        text += "| ";
        text += headers_[i];
        text.append(static_cast<std::size_t>(paddings[i]), ' ');
    }
    text += "|\n";
    text += rule;
    return text;
}

std::string CsvPrinter::build_rows(const std::vector<std::int32_t>& col_sizes) const {
    if (rows_.empty()) {
        return {};
    }
    std::string text;
    for (const auto& row : rows_) {
        const auto paddings = cal_extra_paddings(col_sizes, row);
        for (std::size_t i = 0; i < row.size(); ++i) {
            const auto blanks = static_cast<std::size_t>(paddings[i]);
            // Numeric cells put the blanks before the text and a single space after it, which
            // right-aligns them in the same width.
            if (is_numeric(row[i])) {
                text += '|';
                text.append(blanks, ' ');
                text += row[i];
                text += ' ';
            } else {
                text += "| ";
                text += row[i];
                text.append(blanks, ' ');
            }
        }
        text += "|\n";
    }
    // A table without rows gets no closing rule here; the header's own lower rule ends it.
    text += table_line(col_sizes);
    return text;
}

std::string CsvPrinter::to_string() const {
    if (headers_.empty()) {
        return {};
    }
    const auto col_sizes = cal_col_sizes();
    return build_header(col_sizes) + build_rows(col_sizes);
}

}  // namespace qz
