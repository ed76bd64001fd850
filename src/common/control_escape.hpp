#pragma once
// Control characters escaped in texts that come from a request or a peer, so that whatever they
// hold, one log entry stays one line.

#include <algorithm>
#include <string>
#include <string_view>

namespace qz {

/// Whether `c` is a control character (or DEL), which a log line must not hold raw.
inline bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

/// Appends `text` to `line` with its control characters escaped as escape_controls writes them;
/// kept apart from append_escaped so that the common case, a text without any, stays inline.
void append_escaped_controls(std::string& line, std::string_view text);

/// Appends `text` to `line` with its control characters escaped (see escape_controls): texts
/// without any are appended as they are.
inline void append_escaped(std::string& line, std::string_view text) {
    if (std::none_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
        line.append(text);
        return;
    }
    append_escaped_controls(line, text);
}

/// `text` with every control character (bytes 0x00 to 0x1f and 0x7f) written as an escape:
/// "\n", "\r", "\t", the others as "\u00" and two hexadecimal digits. For texts that come from
/// a request or a peer: a line feed in one would write a line of its own into the log, a NUL
/// would end the line there for most readers. Every other byte, the backslash included, stays
/// as it is: a text without control characters comes back unchanged, and a temporary handed in
/// (a log line just built around such texts) is then returned without a copy.
std::string escape_controls(std::string text);

}  // namespace qz
