/*
 * Tests cover a CSV reader and writer, UTF-8 length and prefix helpers, and a text-table printer
 * that is reached either through ReportDumper::get_format_csv on CSV text or through a CsvPrinter
 * built from headers and then fed rows with add_row. The table tests fix the exact output: a
 * leading empty line, dash rules above and below the header and after the data, column widths
 * counted in code points, and numeric cells right-aligned as decided by CsvPrinter::is_numeric.
 * The error tests fix the exact invalid_argument messages for rows of the wrong size and for a
 * missing header line.
 */
#include "judger/csv_printer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "judger/csv.hpp"
#include "judger/report_dumper.hpp"

namespace qz {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The cases pin the dialect: CR, LF and CRLF each end a row, a missing final line end loses
// nothing, a trailing comma yields an empty last cell, an empty line yields a row with no cells,
// quoted cells keep commas, doubled quotes and line ends, and blanks around unquoted cells are
// kept.
TEST(CsvReaderTest, ReadsTheDialect) {
    struct Case {
        std::string text;
        Rows rows;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a,b\n", {{"a", "b"}}},
        {"a,b", {{"a", "b"}}},
        {"a,b\r\nc,d\re,f\n", {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        {"a,\n", {{"a", ""}}},
        {"a,", {{"a", ""}}},
        {",\n", {{"", ""}}},
        {"a\n\nb\n", {{"a"}, {}, {"b"}}},
        {"\n", {{}}},
        {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
        {"\"l1\nl2\",\"c\rr\",\"c\r\nr\"\n", {{"l1\nl2", "c\rr", "c\r\nr"}}},
        {"\"\",b\n", {{"", "b"}}},
        {" a , b \n", {{" a ", " b "}}},
    };
    // PrintToString prints the input with its escapes, so a failing case can be told apart from
    // the others.
    for (const auto& c : cases) {
        EXPECT_EQ(read_csv(c.text), c.rows) << testing::PrintToString(c.text);
    }
}

// Each of these cells, holding quotes, commas, CR, LF, blanks or multibyte characters, must come
// back unchanged after append_csv_row writes it and read_csv reads it.
TEST(CsvReaderTest, WrittenCellsReadBackWhole) {
    const std::vector<std::string> cells = {
        "plain",  "",         "a,b",          "\"",       "say \"hi\"",
        "l1\nl2", "cr\rhere", "crlf\r\nhere", " spaced ", "\u65e5\u672c,\u8a9e",
        "\n",     ",",
    };
    std::string text;
    append_csv_row(text, cells);
    append_csv_row(text, {"-12", "0"});
    EXPECT_EQ(read_csv(text), (Rows{cells, {"-12", "0"}}));
    // csv_cell quotes only when it must: plain text and a leading minus stay bare, a quote is
    // doubled inside the added quotes, and a lone CR also forces quoting.
    EXPECT_EQ(csv_cell("plain"), "plain");
    EXPECT_EQ(csv_cell("-12"), "-12");
    EXPECT_EQ(csv_cell("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(csv_cell("a\rb"), "\"a\rb\"");
}

TEST(Utf8Test, CountsAndCutsByCodePoints) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("\u65e5\u672c"), 2u);       // two 3-byte characters
    EXPECT_EQ(utf8_length("a\u00e9\U0001F600"), 3u);  // 1, 2 and 4 bytes
    EXPECT_EQ(utf8_length("\xff\x80"), 2u);           // stray bytes count one each
    EXPECT_EQ(utf8_length("\xe6\x97"), 2u);           // truncated sequence
    // utf8_prefix keeps the first n code points, so with n = 3 it keeps all seven bytes of the
    // first three characters and drops "z"; an n past the end returns the whole string.
    EXPECT_EQ(utf8_prefix("a\u00e9\U0001F600z", 3), "a\u00e9\U0001F600");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    EXPECT_EQ(utf8_prefix("ab", 0), "");
}

// Each column is as wide as its longest cell plus one blank on each side: "Succeed hosts num" has
// 17 characters, so its rule has 19 dashes, and the counts are numeric, so they are right-aligned.
TEST(CsvPrinterTest, DrawsTheWorkedExample) {
    const std::string expected =
        "\n"
        "+-------------------+-------------------+------------------+\n"
        "| Type              | Succeed hosts num | Failed hosts num |\n"
        "+-------------------+-------------------+------------------+\n"
        "| Install collector |                 3 |                0 |\n"
        "| Judge             |                12 |                1 |\n"
        "+-------------------+-------------------+------------------+\n";
    const std::string csv = "Type,Succeed hosts num,Failed hosts num\nInstall collector,3,0\nJudge,12,1\n";
    EXPECT_EQ(ReportDumper::get_format_csv(csv), expected);
    // Without the final line end the table is the same.
    EXPECT_EQ(ReportDumper::get_format_csv(csv.substr(0, csv.size() - 1)), expected);

    // Built row by row, the printer must give the very same text as the parsed CSV.
    CsvPrinter printer({"Type", "Succeed hosts num", "Failed hosts num"});
    printer.add_row({"Install collector", "3", "0"});
    printer.add_row({"Judge", "12", "1"});
    EXPECT_EQ(printer.to_string(), expected);
}

// An empty text and a lone empty line draw nothing at all; a header without rows draws no closing
// rule; headers stay left-aligned even when numeric, and " 7 " counts as numeric but already fills
// its width-3 column.
TEST(CsvPrinterTest, DrawsTablesOfEveryShape) {
    struct Case {
        const char* what;
        std::string csv;
        std::string table;
    };
    const std::vector<Case> cases = {
        {"empty text", "", ""},
        {"empty first line alone", "\n", ""},
        {"header only: no rows, no closing rule", "Host id,Host ip list\n",
         "\n+---------+--------------+\n| Host id | Host ip list |\n+---------+--------------+\n"},
        {"headers trimmed, data cells kept with their blanks", " Type ,N\na, 7 \n",
         "\n+------+-----+\n| Type | N   |\n+------+-----+\n| a    |  7  |\n+------+-----+\n"},
        {"long cell widens the column; numeric header stays left", "12,b\nlonger text,x\n",
         "\n+-------------+---+\n| 12          | b |\n+-------------+---+\n| longer text | x |\n+-------------+---+\n"},
        {"addresses are text, numbers right-aligned", "ip,n\n10.0.0.1,1e3\n",
         "\n+----------+-----+\n| ip       | n   |\n+----------+-----+\n| 10.0.0.1 | 1e3 |\n+----------+-----+\n"},
        {"widths count characters", "\u65e5\u672c\n\u00e9\n",
         "\n+----+\n| \u65e5\u672c |\n+----+\n| \u00e9  |\n+----+\n"},
        {"a line feed in a cell stays in the row and counts once", "h\n\"a\nb\"\n",
         "\n+-----+\n| h   |\n+-----+\n| a\nb |\n+-----+\n"},
        {"a carriage return in a quoted cell stays whole", "id,n\n\"x\ry\",2\n",
         "\n+-----+---+\n| id  | n |\n+-----+---+\n| x\ry | 2 |\n+-----+---+\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReportDumper::get_format_csv(c.csv), c.table) << c.what;
    }
}

// An empty line reads as a row with no cells, so it fails the size check like a short row does,
// and an empty first line means there are no headers.
TEST(CsvPrinterTest, RejectsRowsThatDoNotFit) {
    struct Case {
        std::string csv;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a,b\n1\n", "Row size is invalid"},
        {"a,b\n1,2,3\n", "Row size is invalid"},
        {"a,b\n1,2\n\n3,4\n", "Row size is invalid"},
        {"\na,b\n", "No headers found"},
        {"\n\n", "No headers found"},
    };
    for (const auto& c : cases) {
        try {
            ReportDumper::get_format_csv(c.csv);
            ADD_FAILURE() << "no error for " << testing::PrintToString(c.csv);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << testing::PrintToString(c.csv);
        }
    }
    // add_row checks the size before storing anything, so rows() stays empty after the throw.
    CsvPrinter printer({"a"});
    EXPECT_THROW(printer.add_row({"1", "2"}), std::invalid_argument);
    EXPECT_TRUE(printer.rows().empty()) << "a failed row is not kept";
}

// is_numeric accepts text that strtod consumes in full, with surrounding blanks allowed, including
// hex, inf, NaN and an underflowing 1e-999, but rejects empty or blank text, trailing text, and
// 1e999 or -1e999, which overflow.
TEST(CsvPrinterTest, NumericCellsFollowStrtod) {
    for (const char* cell :
         {"12", "-3", "0.5", "1e3", "0x1A", "inf", "NaN", " 7 ", "+4", "INFINITY", "-.5", "\t8\n", "1e-999"}) {
        EXPECT_TRUE(CsvPrinter::is_numeric(cell)) << testing::PrintToString(cell);
    }
    for (const char* cell : {"", "   ", "1.2.3", "12a", "1e999", "-1e999", "10.0.0.1", "3 4", "0x", "e5", "abc"}) {
        EXPECT_FALSE(CsvPrinter::is_numeric(cell)) << testing::PrintToString(cell);
    }
    // The check uses the whole string length, so the byte after "5" is left over and the cell is
    // not numeric.
    EXPECT_FALSE(CsvPrinter::is_numeric(std::string("5\0", 2))) << "an embedded NUL ends nothing";
}

}  // namespace
}  // namespace qz
