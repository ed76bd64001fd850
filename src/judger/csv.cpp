/*
 * Writes and reads the CSV of the reports and counts UTF-8 characters. csv_cell and append_csv_row
 * quote only the cells that need it. read_csv walks the text once with a single index, ending
 * cells at commas and rows at line ends outside quotes. utf8_length and utf8_prefix both step with
 * char_size, so they agree on where each character starts, and a prefix of utf8_length(t)
 * characters is all of t.
 */
#include "judger/csv.hpp"

namespace qz {

namespace {

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Bytes taken by the line end at `i` ("\r\n" counts as one line end).
std::size_t line_end_size(std::string_view text, std::size_t i) {
    // "\r\n" takes 2 bytes. A lone "\r", including one as the last byte, takes 1.
    return text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
}

// Bytes of the character that starts at `i`; a byte that does not begin a complete sequence
// is a character of its own.
std::size_t char_size(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t size = 1;
    // Leads C2–DF announce 2 bytes, E0–EF announce 3 and F0–F4 announce 4. Any other byte (ASCII,
    // a stray continuation byte, C0, C1, F5–FF) stays at 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
    }
    // A sequence cut off by the end of the text counts byte by byte.
    if (i + size > text.size()) {
        return 1;
    }
    for (std::size_t k = 1; k < size; ++k) {
        // For example, C3 A9 is one 2-byte character. C3 followed by 'A' gives 1 for C3, and 'A'
        // is then counted on its own.
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return size;
}

}  // namespace

std::string csv_cell(std::string_view text) {
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
        return std::string(text);
    }
    std::string cell;
    // The 2 bytes are for the enclosing quotes. Doubled inner quotes can grow it further: a"b
    // becomes "a""b".
    cell.reserve(text.size() + 2);
    cell += '"';
    for (const char c : text) {
        if (c == '"') {
            cell += '"';
        }
        cell += c;
    }
    cell += '"';
    return cell;
}

void append_csv_row(std::string& out, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += csv_cell(cells[i]);
    }
    out += '\n';
}

std::vector<std::vector<std::string>> read_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::vector<std::string> row;
        // A line end where a row would start gives a row with no cells.
        if (is_line_end(text[i])) {
            i += line_end_size(text, i);
            rows.push_back(std::move(row));
            continue;
        }
        for (;;) {
            std::string cell;
            if (i < n && text[i] == '"') {
                ++i;
                while (i < n) {
                    if (text[i] != '"') {
                        cell += text[i++];
                    } else if (i + 1 < n && text[i + 1] == '"') {
                        cell += '"';
                        i += 2;
                    } else {
                        // The closing quote ends only the quoted part. The loop below adds any
                        // text that follows to the same cell, so "ab"c,d reads as abc and d.
                        ++i;
                        break;
                    }
                }
            }
            while (i < n && text[i] != ',' && !is_line_end(text[i])) {
                cell += text[i++];
            }
            row.push_back(std::move(cell));
            if (i < n && text[i] == ',') {
                ++i;
                continue;  // a separator at the very end still yields an empty last cell
            }
            if (i < n) {
                // Consuming the line end here is why a final line end leaves i at n and adds no
                // extra row.
                i += line_end_size(text, i);
            }
            break;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += char_size(text, i)) {
        ++count;
    }
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // A count of 0 returns an empty view. For example, "aé" (3 bytes) with count 1 returns "a".
    for (; i < text.size() && count > 0; --count) {
        i += char_size(text, i);
    }
    return text.substr(0, i);
}

}  // namespace qz
