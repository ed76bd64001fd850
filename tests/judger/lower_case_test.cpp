// Letter case of signing-key ids: the Unicode simple lower-case mapping of UTF-8 texts, the same
// in every locale, with malformed bytes compared as they are.

#include "judger/lower_case.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace qz {
namespace {

TEST(LowerCase, TextsEqualIgnoringCase) {
    struct Row {
        std::string a;
        std::string b;
        bool equal;
    };
    const std::vector<Row> rows = {
        // ASCII stays as it was: A to Z only.
        {"", "", true},
        {"8934369E9BDB25E3", "8934369e9bdb25e3", true},
        {"abcdef", "ABCDEF", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"a-b_c@[`{", "A-B_C@[`{", true},
        {"@", "`", false},
        {"[", "{", false},
        // Latin, Greek, Cyrillic, Armenian, Georgian, Deseret, and letters whose lower case is
        // longer or shorter in UTF-8.
        {"abcd\xc3\xa9"
         "f",
         "ABCD\xc3\x89"
         "F",
         true},                                                          // abcdéf, ABCDÉF
        {"\xc3\xa9", "e", false},                                        // é, e
        {"\xc3\x80\xc3\x9e\xc3\x98", "\xc3\xa0\xc3\xbe\xc3\xb8", true},  // ÀÞØ, àþø
        {"\xc3\x97", "\xc3\xb7", false},                                 // × ÷ are no letters
        {"\xc4\x80\xc4\xae\xc5\xb8", "\xc4\x81\xc4\xaf\xc3\xbf", true},  // ĀĮŸ, āįÿ
        {"\xce\x91\xce\x92\xce\x93\xce\xa3\xce\xa9", "\xce\xb1\xce\xb2\xce\xb3\xcf\x83\xcf\x89", true},  // ΑΒΓΣΩ
        {"\xce\xa3", "\xcf\x82", false},                                                                 // Σ, final ς
        {"\xce\x86\xce\x88", "\xce\xac\xce\xad", true},                                                  // ΆΈ, άέ
        {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
         true},                                          // ПРИВЕТ, привет
        {"\xd0\x81\xd0\x8f", "\xd1\x91\xd1\x9f", true},  // ЁЏ, ёџ
        {"\xd0\x9f", "\xd0\xbe", false},                 // П, о
        {"\xd4\xb1", "\xd5\xa1", true},                  // Armenian Ա, ա
        {"\xe1\x82\xa0", "\xe2\xb4\x80", true},          // Georgian Ⴀ, ⴀ
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret 𐐀, 𐐨
        {"\xe2\x84\xaa", "k", true},                     // Kelvin sign, k
        {"\xe2\x84\xaa"
         "ey",
         "KEY", true},
        {"\xc8\xba", "\xe2\xb1\xa5", true},  // Ⱥ, ⱥ
        {"\xe1\xba\x9e", "\xc3\x9f", true},  // ẞ, ß
        {"\xc4\xb0", "i", false},            // İ: its lower case is two characters, so it keeps its own
        // Malformed UTF-8 compares byte for byte.
        {"\xff", "\xff", true},
        {"a\xff"
         "B",
         "A\xff"
         "b",
         true},
        {"\xc3", "\xc3\x83", false},  // a lead byte alone, Ã
        {"\xc3"
         "A",
         "\xc3"
         "a",
         true},                                  // a lead byte followed by no continuation
        {"\xc3\x89\xc3", "\xc3\xa9\xc3", true},  // a cut character at the end
        {"\xc1\x81", "a", false},                // overlong A
        {"\xc1\x81", "\xc1\x81", true},
        {"\xed\xa0\x80", "\xed\xa0\x80", true},  // a surrogate
        {"\xed\xa0\x80", "\xed\xa0\x81", false},
        {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80", true},  // above U+10FFFF
        {"\x80", "\xc2\x80", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(equal_ignoring_case(row.a, row.b), row.equal) << "\"" << row.a << "\" and \"" << row.b << "\"";
        EXPECT_EQ(equal_ignoring_case(row.b, row.a), row.equal) << "\"" << row.b << "\" and \"" << row.a << "\"";
    }
}

TEST(LowerCase, MappingIsTheSameInEveryLocale) {
    const std::vector<std::pair<char32_t, char32_t>> rows = {
        {U'A', U'a'},
        {U'Z', U'z'},
        {U'a', U'a'},
        {U'0', U'0'},
        {U'\u00c9', U'\u00e9'},
        {U'I', U'i'},
        {U'\u0130', U'\u0130'},
        {U'\u03a3', U'\u03c3'},
        {U'\u0401', U'\u0451'},
        {U'\u212a', U'k'},
        {U'\u2c00', U'\u2c30'},
        {U'\U00010400', U'\U00010428'},
        {U'\U0001e900', U'\U0001e922'},
        {U'\U0010ffff', U'\U0010ffff'},
    };
    const std::string before = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C", "tr_TR.UTF-8", "C.UTF-8"}) {
        // A locale that the machine lacks leaves the one in force: the mapping must not care.
        std::setlocale(LC_ALL, locale);
        for (const auto& [upper, lower] : rows) {
            EXPECT_EQ(simple_lower(upper), lower) << std::hex << static_cast<unsigned>(upper) << " in " << locale;
        }
    }
    std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
}  // namespace qz
