/*
 * Draws a one-line console progress bar: tick and done move the count, percent and position turn
 * it into the percent text and the number of filled marks, and print writes the whole line ending
 * in a carriage return, adding a line feed once the bar is full.
 */
#include "judger/progress_printer.hpp"

#include <cmath>
#include <cstdio>

namespace qz {

ProgressPrinter::ProgressPrinter(std::int32_t total, std::ostream& io) : total_(total), io_(io) {}

void ProgressPrinter::tick(std::int32_t step) {
    const std::string before = percent();
    current_ += step;
    if (current_ < 0) {
        current_ = 0;
    }
    if (current_ > total_) {
        current_ = total_;
    }
    const std::string after = percent();
    // With total 100000, one step moves 0 to 0.001%, which prints as "0.00" both times, so nothing
    // is redrawn.
    if (after != before) {
        print(after);
    }
}

void ProgressPrinter::done() {
    current_ = total_;
    print(percent());
}

std::string ProgressPrinter::percent() const {
    char text[64];
    // For total 200 and current 50: 50 / 2.0 gives "25.00".
    std::snprintf(text, sizeof text, "%.2f", current_ / (total_ / 100.0));
    return text;
}

std::int32_t ProgressPrinter::position() const {
    // For total 200 and current 50: 100 * 50 / 200 gives 25 filled marks and 75 empty ones.
    const double position = width_ * current_ / total_;
    // A bar of total 0 is full from the start (0 / 0 would make the mark count undefined).
    if (std::isnan(position)) {
        return width_;
    }
    return static_cast<std::int32_t>(std::trunc(position));
}

void ProgressPrinter::print(const std::string& percent) {
    io_.flush();
    const std::int32_t done_marks = position();
    std::string line = "[";
    line.reserve(2 + static_cast<std::size_t>(width_) * complete_mark_.size() + percent.size() + 4);
    for (std::int32_t i = 0; i < done_marks; ++i) {
        line += complete_mark_;
    }
    for (std::int32_t i = done_marks; i < width_; ++i) {
        line += incomplete_mark_;
    }
    line += "] ";
    line += percent;
    line += "% \r";
    io_ << line;
    io_.flush();
    // The line ends in a carriage return, so without this line feed the next output would write
    // over the full bar.
    if (is_done()) {
        io_ << '\n';
        io_.flush();
    }
}

}  // namespace qz
