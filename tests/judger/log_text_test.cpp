// Log text: quoted and escaped texts, arrays and map texts as the comparison's lines show them,
// and the two quoting routines (SSE2 and portable) byte for byte.

#include "judger/log_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/control_escape.hpp"
#include "common/json.hpp"

namespace qz {
namespace {

TEST(LogText, MapTextQuotesTextsAndNestsMaps) {
    const json::object object =
        parse_json(R"({"k\"ey":["a\"b","c\\d","e\nf"],"n":{"x":"y","e":{}},"t":"v"})").as_object();
    EXPECT_EQ(map_text(object), R"({"k\"ey" => ["a\"b", "c\\d", "e\nf"], "n" => {"x" => "y", "e" => {}}, "t" => "v"})");
    EXPECT_EQ(map_text(json::object{}), "{}");
}

/// Map text of one text, the plain way: a byte at a time.
std::string quoted_plainly(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", c);
                    out += code;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

TEST(LogText, MapTextEscapesAtEveryPlaceOfLongTexts) {
    // Texts are copied many bytes at a time: every length around those steps, with a byte to
    // escape at every place, one escape right after another, and bytes that stay as they are.
    const std::vector<std::string> specials = {"\"", "\\", "\n", "\r", "\t", "\x01", "\x1f", "\x7f"};
    json::array texts;
    std::string expected = "{\"k\" => [";
    const auto add = [&](const std::string& text) {
        if (!texts.empty()) {
            expected += ", ";
        }
        texts.emplace_back(text);
        expected += quoted_plainly(text);
    };
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::string plain(length, 'x');
        add(plain);
        for (std::size_t at = 0; at < length; ++at) {
            std::string text = plain;
            text.replace(at, 1, specials[(length + at) % specials.size()]);
            add(text);
            text = plain;
            text.replace(at, 1, "\"\n");
            add(text);
        }
    }
    add("\xc3\xa9\xe4\xb8\xad \x80\xff" + std::string(20, '\\'));
    expected += "]}";
    json::object object;
    object["k"] = texts;
    EXPECT_EQ(map_text(object), expected);
}

// Texts are scanned eight bytes at a time: an escape must be found wherever it falls in a word,
// and bytes that merely look close (blank, "~", UTF-8) must pass unchanged.
TEST(LogText, MapTextEscapesAtEveryPosition) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"", "\\\""},           {"\\", "\\\\"},      {"\n", "\\n"},       {"\r", "\\r"}, {"\t", "\\t"},
        {"\x01", "\\u0001"},      {"\x1f", "\\u001f"}, {"\x7f", "\\u007f"}, {" ", " "},    {"~", "~"},
        {"\xc3\xa9", "\xc3\xa9"}, {"\x80", "\x80"},
    };
    for (const auto& [raw, escaped] : cases) {
        for (std::size_t at = 0; at <= 19; ++at) {
            const std::string text = std::string(at, 'a') + raw + std::string(19 - at, 'b');
            const std::string expected =
                "{\"k\" => \"" + std::string(at, 'a') + escaped + std::string(19 - at, 'b') + "\"}";
            EXPECT_EQ(map_text(json::object{{"k", text}}), expected) << "byte " << int(raw[0]) << " at " << at;
        }
    }
    EXPECT_EQ(map_text(json::object{{"k", "\"\"\"\"\"\"\"\"\""}}), R"({"k" => "\"\"\"\"\"\"\"\"\""})");
}

/// What one quoting routine writes for `text` after `before`, which stands in front in the
/// same string (the routines write wide and must leave it untouched).
using Routine = void (TextOut::*)(std::string_view);
std::string quote_with(Routine routine, const std::string& before, const std::string& text) {
    std::string line = before;
    {
        TextOut out(line);
        (out.*routine)(text);
    }
    return line;
}

/// Texts around the sixteen- and eight-byte steps of the routines: every length up to three
/// steps, with each byte that needs an escape (and some that look close but do not) at every
/// place, two escapes side by side, one at the start with one at the end, and nothing but escapes.
std::vector<std::string> tricky_texts() {
    const std::vector<std::string> specials = {"\"",   "\\",      "\n",   "\r", "\t", std::string(1, '\0'),
                                               "\x01", "\x1f",    "\x7f", " ",  "~",  "\x80",
                                               "\xff", "\xc3\xa9"};
    std::vector<std::string> texts;
    for (std::size_t length = 0; length <= 50; ++length) {
        const std::string plain(length, 'x');
        texts.push_back(plain);
        for (const auto& special : specials) {
            texts.push_back(std::string(length, special[0]));
            for (std::size_t at = 0; at < length; ++at) {
                std::string text = plain;
                text.replace(at, 1, special);
                texts.push_back(text);
                text = plain;
                text.replace(at, 1, special + "\n");
                texts.push_back(text);
            }
            if (length >= 2) {
                std::string text = plain;
                text.front() = special[0];
                text.back() = '"';
                texts.push_back(text);
            }
        }
    }
    return texts;
}

TEST(LogText, PortableAndSse2QuotingWriteTheSameBytes) {
    // The text before the quoted one shifts where the routines write, up to past a step.
    const std::vector<std::string> befores = {
        "", "a", std::string(7, 'b'), std::string(15, 'c'), std::string(17, 'd'), std::string(4095, 'e')};
    std::size_t compared = 0;
    for (const std::string& text : tricky_texts()) {
        for (const std::string& before : befores) {
            const std::string expected = before + quoted_plainly(text);
            ASSERT_EQ(quote_with(&TextOut::quoted_portable, before, text), expected)
                << "portable, " << text.size() << " bytes";
#if defined(__SSE2__)
            ASSERT_EQ(quote_with(&TextOut::quoted_sse2, before, text), expected) << "SSE2, " << text.size() << " bytes";
#endif
            ASSERT_EQ(quote_with(&TextOut::quoted, before, text), expected) << text.size() << " bytes";
            ++compared;
        }
    }
    EXPECT_GT(compared, 10000u);
}

TEST(LogText, OneAppenderQuotesTextAfterTextAlike) {
    // Many texts through one appender, as an array's text is made: each routine grows the room
    // and writes on where the last text ended.
    const std::vector<std::string> texts = tricky_texts();
    std::string expected;
    for (const std::string& text : texts) {
        expected += quoted_plainly(text);
    }
    std::vector<Routine> routines = {&TextOut::quoted_portable, &TextOut::quoted};
#if defined(__SSE2__)
    routines.push_back(&TextOut::quoted_sse2);
#endif
    for (const Routine routine : routines) {
        std::string line;
        {
            TextOut out(line);
            for (const std::string& text : texts) {
                (out.*routine)(text);
            }
        }
        EXPECT_TRUE(line == expected) << line.size() << " bytes, " << expected.size() << " expected";
    }
}

TEST(LogText, ReportTextsHaveOnlyTheirControlCharactersEscaped) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"bash", "bash"},
        {R"(quote " and back\slash)", R"(quote " and back\slash)"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
        {"a\nb", R"(a\nb)"},
        {"a\r\nb\t", R"(a\r\nb\t)"},
        {std::string("nul\0end", 7), R"(nul\u0000end)"},
        {"\x01\x1f\x7f", R"(\u0001\u001f\u007f)"},
        {"x\n[2026-12-14T09:05:07.042+0800|INFO]forged", R"(x\n[2026-12-14T09:05:07.042+0800|INFO]forged)"},
    };
    for (const auto& [raw, expected] : rows) {
        EXPECT_EQ(escape_controls(raw), expected);
        std::string line = "head ";
        append_escaped(line, raw);
        EXPECT_EQ(line, "head " + expected);
    }
    // A long text with an escape at its end, through the appender's room.
    const std::string long_text = std::string(5000, 'y') + "\n";
    EXPECT_EQ(escape_controls(long_text), std::string(5000, 'y') + "\\n");
}

}  // namespace
}  // namespace qz
