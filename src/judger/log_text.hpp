#pragma once
// The text forms of the judge's log lines: texts in double quotes, escaped; arrays and maps as
// the log shows them. Texts of a report have their control characters escaped
// (common/control_escape.hpp), so that whatever a collector sends, one log entry stays one line.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace qz {

/// Appends log text to a std::string through a plain pointer. The texts of one report run to
/// hundreds of megabytes made of short pieces, where the checks of each std::string::append call
/// cost more than the copying. The string holds some unused bytes past the text while the
/// appender works; they are cut off when it goes.
class TextOut {
public:
    /// Appends to `text`.
    explicit TextOut(std::string& text) : text_(text) {
        begin_ = text_.data();
        p_ = begin_ + text_.size();
        end_ = p_;
    }
    /// Writes `text` anew, over what it holds: those bytes need no filling before they are
    /// written.
    struct Overwrite {};
    TextOut(std::string& text, Overwrite) : TextOut(text) { p_ = begin_; }
    ~TextOut() { text_.resize(static_cast<std::size_t>(p_ - begin_)); }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    /// Room for `size` more bytes.
    void reserve(std::size_t size) {
        if (static_cast<std::size_t>(end_ - p_) < size) {
            grow(size);
        }
    }
    void put(char c) {
        reserve(1);
        *p_++ = c;
    }
    void put(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size()) {
            if (text.size() >= bulk) {
                put_bulk(text);
                return;
            }
            grow(text.size());
        }
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    /// `text` in double quotes, escaped so that one log entry stays one line and a quote cannot
    /// end a text early: the double quote, the backslash, the line breaks and tab as \" \\ \n
    /// \r \t, the other control characters and DEL as \u00XX. Every other byte, UTF-8 included,
    /// stands as it is.
    void quoted(std::string_view text) {
#if defined(__SSE2__) && !defined(QZ_PORTABLE_TEXT)
        quoted_sse2(text);
#else
        quoted_portable(text);
#endif
    }
    /// The same text by the routine that every build has, eight bytes at a time; the build
    /// option QZ_PORTABLE_TEXT makes quoted() use it where SSE2 is at hand too.
    void quoted_portable(std::string_view text);
#if defined(__SSE2__)
    /// The same text sixteen bytes at a time.
    void quoted_sse2(std::string_view text);
#endif

private:
    // Texts from this size on are appended to the string itself, which copies them into its
    // room without filling it first.
    static constexpr std::size_t bulk = 1024;

    void grow(std::size_t size) {
        // resize fills the new room with zeros before it is written: in small steps, so that
        // they are still in the cache when written; the string itself doubles its capacity
        // when it must move.
        constexpr std::size_t step = 4096;
        const auto used = static_cast<std::size_t>(p_ - begin_);
        text_.resize(used + std::max(size, step));
        begin_ = text_.data();
        p_ = begin_ + used;
        end_ = begin_ + text_.size();
    }
    void put_bulk(std::string_view text) {
        const auto used = static_cast<std::size_t>(p_ - begin_);
        text_.resize(used);
        text_.append(text);
        begin_ = text_.data();
        p_ = begin_ + text_.size();
        end_ = p_;
    }
    void put_escape(unsigned char c);

    std::string& text_;
    char* begin_;
    char* p_;
    char* end_;
};

/// A JSON value as the log shows it: a text in double quotes, an array as "[" + its elements
/// joined by ", " + "]", an object as a map text, anything else in its plain text form.
void put_value(TextOut& out, const json::value& value);
/// "[" + the elements, each in double quotes, joined by ", " + "]".
void put_array(TextOut& out, const json::array& array);
/// The entries of a map text, without the braces around them.
void put_members(TextOut& out, const json::object& object);
void put_map(TextOut& out, const json::object& object);

/// The text form of log lines: "{" + entries joined by ", " + "}", each entry the quoted key,
/// " => " and the value (texts quoted, arrays as "[...]", objects in this same form).
std::string map_text(const json::object& object);

}  // namespace qz
