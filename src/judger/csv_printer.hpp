#pragma once
// Draws CSV-shaped data as a plain-text table framed with "+", "-" and "|".

#include <cstdint>
#include <string>
#include <vector>

namespace qz {

/// A bordered text table. Every column is as wide as its longest text (header included) plus
/// two, counted in characters; numeric cells are right-aligned, all others left-aligned.
class CsvPrinter {
public:
    explicit CsvPrinter(std::vector<std::string> headers);

    /// Appends a row; raises std::invalid_argument "No headers found" when the printer has no
    /// headers and "Row size is invalid" when the row's cell count differs from the headers'.
    void add_row(std::vector<std::string> row);

    /// The whole table; empty text when there are no headers.
    std::string to_string() const;

    /// Whether a cell reads completely as a number by the strtod rule (surrounding white space
    /// allowed; an overflow to infinity counts only when spelled as an infinity).
    static bool is_numeric(const std::string& cell);

    const std::vector<std::string>& headers() const { return headers_; }
    const std::vector<std::vector<std::string>>& rows() const { return rows_; }

private:
    std::vector<std::int32_t> cal_col_sizes() const;
    static std::vector<std::int32_t> cal_extra_paddings(const std::vector<std::int32_t>& col_sizes,
                                                        const std::vector<std::string>& cells);
    static std::string table_line(const std::vector<std::int32_t>& col_sizes);
    std::string build_header(const std::vector<std::int32_t>& col_sizes) const;
    std::string build_rows(const std::vector<std::int32_t>& col_sizes) const;

    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace qz
