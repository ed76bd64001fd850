#pragma once
// A one-line console progress bar of 100 marks, redrawn in place.

#include <cstdint>
#include <iostream>
#include <string>

namespace qz {

/// Draws "[" + done marks + remaining marks + "] " + percent + "% \r", and only when the
/// percent text changes, so a pass of thousands of small steps writes few lines. The line
/// that shows the bar full is followed by a line feed.
class ProgressPrinter {
public:
    /// Draws nothing yet. `io` is where the bar goes (standard output in the tool).
    explicit ProgressPrinter(std::int32_t total, std::ostream& io = std::cout);

    /// Advances by `step` (kept within 0..total) and redraws when the percent text changed.
    void tick(std::int32_t step = 1);
    /// Moves to the end and always redraws.
    void done();
    bool is_done() const { return current_ >= total_; }

    /// current / (total / 100.0) as "%.2f".
    std::string percent() const;
    /// width * current / total, truncated toward zero.
    std::int32_t position() const;
    void print(const std::string& percent);

    std::int32_t total() const { return total_; }
    double current() const { return current_; }

private:
    std::int32_t total_;
    std::int32_t width_ = 100;
    std::string complete_mark_ = "\u2593";
    std::string incomplete_mark_ = "\u2591";
    double current_ = 0;
    std::ostream& io_;
};

}  // namespace qz
