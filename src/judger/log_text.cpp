// Log text: quoting and escaping many megabytes of short texts per report. The escapes are found
// sixteen bytes at a time with SSE2, or eight at a time with word arithmetic where SSE2 is not
// there; both routines give the same bytes.

#include "judger/log_text.hpp"

#include <cstdint>

#include "common/control_escape.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qz {

namespace {

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || is_control(c); }

/// Whether none of the eight bytes of `word` needs escaping (bit tricks on all bytes at once).
bool plain_word(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool has_control = ((word - ones * 0x20) & ~word & highs) != 0;
    return !has_control && !has_zero_byte(word ^ (ones * '"')) && !has_zero_byte(word ^ (ones * '\\')) &&
           !has_zero_byte(word ^ (ones * 0x7f));
}

#if defined(__SSE2__)
/// Bit i set where byte i of `chunk` needs escaping.
unsigned escape_mask(__m128i chunk) {
    const __m128i quote = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'));
    const __m128i del = _mm_cmpeq_epi8(chunk, _mm_set1_epi8(0x7f));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, _mm_set1_epi8(0x1f)), chunk);
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), _mm_or_si128(del, control))));
}
#endif

}  // namespace

void TextOut::put_escape(unsigned char c) {
    char letter = 0;  // the two-byte escapes: backslash and a letter
    switch (c) {
        case '"':
            letter = '"';
            break;
        case '\\':
            letter = '\\';
            break;
        case '\n':
            letter = 'n';
            break;
        case '\r':
            letter = 'r';
            break;
        case '\t':
            letter = 't';
            break;
        default:
            break;
    }
    if (letter != 0) {
        p_[0] = '\\';
        p_[1] = letter;
        p_ += 2;
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::memcpy(p_, "\\u00", 4);
    p_[4] = hex[c >> 4];
    p_[5] = hex[c & 0xf];
    p_ += 6;
}

#if defined(__SSE2__)
void TextOut::quoted_sse2(std::string_view text) {
    // Sixteen bytes are copied at a time, also past the end of the text: room for them too.
    constexpr std::size_t slack = 16;
    reserve(text.size() + 2 + slack);
    *p_++ = '"';
    const char* s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t run = 0;  // where the bytes copied as they are began (after the last escape)
    while (i < n) {
        unsigned mask = 0;
        while (i + 16 <= n) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p_), chunk);
            mask = escape_mask(chunk);
            if (mask != 0) {
                break;
            }
            p_ += 16;
            i += 16;
        }
        if (mask == 0 && i < n) {
            if (n >= 16 && n - 16 >= run) {
                // The last sixteen bytes, overlapping those just copied: the overlap is plain
                // and lands where it already stands.
                const std::size_t back = i - (n - 16);
                const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p_ - back), chunk);
                mask = escape_mask(chunk) >> back;
                if (mask == 0) {
                    p_ += n - i;
                    i = n;
                }
            } else {
                while (i < n && !needs_escape(static_cast<unsigned char>(s[i]))) {
                    *p_++ = s[i++];
                }
                if (i == n) {
                    break;
                }
            }
        }
        if (mask != 0) {
            const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
            p_ += plain;
            i += plain;
        } else if (i == n) {
            break;
        }
        // An escape is at most six bytes; the rest of the text still needs its room.
        reserve(6 + (n - i - 1) + 2 + slack);
        put_escape(static_cast<unsigned char>(s[i]));
        ++i;
        run = i;
    }
    *p_++ = '"';
}
#endif

void TextOut::quoted_portable(std::string_view text) {
    reserve(text.size() + 2);
    *p_++ = '"';
    const char* s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t from = i;
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, sizeof word);
            if (!plain_word(word)) {
                break;
            }
            i += 8;
        }
        while (i < n && !needs_escape(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        std::memcpy(p_, s + from, i - from);
        p_ += i - from;
        if (i == n) {
            break;
        }
        // An escape is at most six bytes; the rest of the text still needs its room.
        reserve(6 + (n - i - 1) + 2);
        put_escape(static_cast<unsigned char>(s[i]));
        ++i;
    }
    *p_++ = '"';
}

void put_value(TextOut& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::string:
            out.quoted(value.get_string());
            return;
        case json::kind::array:
            put_array(out, value.get_array());
            return;
        case json::kind::object:
            put_map(out, value.get_object());
            return;
        default:
            out.put(json_to_text(value));
            return;
    }
}

void put_array(TextOut& out, const json::array& array) {
    out.put('[');
    const std::size_t size = array.size();
    for (std::size_t i = 0; i < size; ++i) {
        if (i + 12 < size) {
            // The texts lie apart on the heap: their bytes are asked for ahead of their turn.
            if (const json::string* ahead = array[i + 12].if_string()) {
                __builtin_prefetch(ahead->data());
            }
        }
        if (i > 0) {
            out.put(", ");
        }
        put_value(out, array[i]);
    }
    out.put(']');
}

void put_members(TextOut& out, const json::object& object) {
    bool first = true;
    for (const auto& member : object) {
        if (!first) {
            out.put(", ");
        }
        first = false;
        out.quoted(member.key());
        out.put(" => ");
        put_value(out, member.value());
    }
}

void put_map(TextOut& out, const json::object& object) {
    out.put('{');
    put_members(out, object);
    out.put('}');
}

std::string map_text(const json::object& object) {
    // Not reserved from the sizes of the texts: reading them all twice costs more than growing.
    std::string text;
    {
        TextOut out(text);
        put_map(out, object);
    }
    return text;
}

}  // namespace qz
