/*
 * Escapes control bytes for log lines. The appending routine copies runs of plain bytes whole and
 * writes an escape for each control byte between them, and escape_controls returns its argument
 * unchanged when there is nothing to escape.
 */
#include "common/control_escape.hpp"

namespace qz {

void append_escaped_controls(std::string& line, std::string_view text) {
    // Eight extra bytes cover one six-byte escape without regrowth; texts with more control bytes
    // grow past this.
    line.reserve(line.size() + text.size() + 8);
    const auto control = [](char c) { return is_control(static_cast<unsigned char>(c)); };
    auto plain = text.begin();
    for (auto next = std::find_if(plain, text.end(), control); next != text.end();
         next = std::find_if(plain, text.end(), control)) {
        line.append(plain, next);
        const auto c = static_cast<unsigned char>(*next);
        switch (c) {
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                line.append(code, sizeof code);
            }
        }
        // Resumes after the control byte, so consecutive controls each get their own escape, and
        // the tail after the last one is appended below.
        plain = next + 1;
    }
    line.append(plain, text.end());
}

std::string escape_controls(std::string text) {
    if (std::none_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
        return text;
    }
    std::string escaped;
    append_escaped_controls(escaped, text);
    return escaped;
}

}  // namespace qz
