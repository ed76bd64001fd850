/*
 * Checks how split_option cuts one command-line word into a name and an optional inline value. A
 * word starting with two dashes splits at its first equals sign. Any other word keeps its first
 * two characters as the name and the rest as the value.
 */
#include "common/option_tokens.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qz {
namespace {

TEST(OptionTokens, LongFormsSplitAtTheFirstEqualsShortFormsAfterTheLetter) {
    struct Case {
        std::string word;
        std::string name;
        std::optional<std::string> value;
    };
    const std::vector<Case> table = {
        {"--passwd", "--passwd", std::nullopt},
        {"--passwd=p", "--passwd", "p"},
        {"--passwd=", "--passwd", ""},
        {"--passwd=a=b", "--passwd", "a=b"},
        {"--=x", "--", "x"},
        {"---x=1", "---x", "1"},
        {"-h", "-h", std::nullopt},
        {"-hx", "-h", "x"},
        {"-p=80", "-p", "=80"},
        {"-", "-", std::nullopt},
        {"--", "--", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.word);
        const OptionToken token = split_option(row.word);
        EXPECT_EQ(token.name, row.name);
        // No value (nullopt) and an empty value differ: "--passwd" has none, while "--passwd=" has
        // an empty one.
        EXPECT_EQ(token.inline_value, row.value);
    }
}

}  // namespace
}  // namespace qz
