/*
 * Checks the progress printer against a bar drawn by hand here: a hundred marks, filled up to the
 * position, then the percent with two decimals and a carriage return, and a newline once the count
 * reaches the total. Ticks draw only when the percent text changes, the count is kept between zero
 * and the total, each done() redraws the full bar, and a total of zero counts as done.
 */
#include "judger/progress_printer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qz {
namespace {

// One drawn bar as it appears on the console.
std::string bar(int position, const std::string& percent) {
    std::string line = "[";
    for (int i = 0; i < position; ++i) {
        line += "\u2593";
    }
    for (int i = position; i < 100; ++i) {
        line += "\u2591";
    }
    return line + "] " + percent + "% \r";
}

TEST(ProgressPrinterTest, DrawsOnlyWhenThePercentTextChanges) {
    struct Case {
        int total;
        int ticks;
        std::string expected;
    };
    // One of 30000 is 0.0033%, which prints as "0.00" like the start, so nothing is drawn; two
    // give "0.01" but still zero marks. Bar 66 for "66.67" shows marks are cut, not rounded.
    const Case cases[] = {
        {3, 3, bar(33, "33.33") + bar(66, "66.67") + bar(100, "100.00") + "\n"},
        {60, 1, bar(1, "1.67")},
        {4, 1, bar(25, "25.00")},
        {30000, 1, ""},  // still 0.00
        {30000, 2, bar(0, "0.01")},
        {3, 5, bar(33, "33.33") + bar(66, "66.67") + bar(100, "100.00") + "\n"},  // ticks past full draw nothing
        {0, 2, ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        ProgressPrinter printer(c.total, out);
        EXPECT_EQ(out.str(), "") << "creating a bar draws nothing";
        for (int i = 0; i < c.ticks; ++i) {
            printer.tick(1);
        }
        EXPECT_EQ(out.str(), c.expected) << "total " << c.total << ", ticks " << c.ticks;
    }
}

TEST(ProgressPrinterTest, DoneAlwaysDrawsTheFullBarAndEndsTheLine) {
    std::ostringstream out;
    ProgressPrinter printer(60, out);
    for (int i = 0; i < 59; ++i) {
        printer.tick(1);
    }
    EXPECT_EQ(printer.percent(), "98.33");
    EXPECT_FALSE(printer.is_done());
    // Cleared so that only what done() writes is compared.
    out.str("");
    printer.done();
    EXPECT_EQ(out.str(), bar(100, "100.00") + "\n");
    EXPECT_TRUE(printer.is_done());
    out.str("");
    printer.done();
    EXPECT_EQ(out.str(), bar(100, "100.00") + "\n");
}

TEST(ProgressPrinterTest, KeepsTheCountWithinZeroAndTotal) {
    std::ostringstream out;
    ProgressPrinter printer(10, out);
    // Clamped to zero, the percent text stays "0.00", so nothing is drawn.
    printer.tick(-3);
    EXPECT_EQ(printer.current(), 0);
    EXPECT_EQ(out.str(), "");
    printer.tick(25);
    EXPECT_EQ(printer.current(), 10);
    EXPECT_EQ(out.str(), bar(100, "100.00") + "\n");
    EXPECT_EQ(printer.position(), 100);
}

TEST(ProgressPrinterTest, EmptyBarIsDoneFromTheStart) {
    std::ostringstream out;
    ProgressPrinter printer(0, out);
    EXPECT_TRUE(printer.is_done());
    // 0 of 0 must not turn into an undefined mark count when drawn anyway.
    EXPECT_EQ(printer.position(), 100);
    printer.done();
    EXPECT_EQ(out.str().rfind("[" + std::string("\u2593"), 0), 0u);
    EXPECT_EQ(out.str().back(), '\n');
}

}  // namespace
}  // namespace qz
