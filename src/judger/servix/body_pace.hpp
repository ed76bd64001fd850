#pragma once
// The pace a request body must keep once its header is read.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "judger/servix/servix.hpp"

namespace qz::servix {

// The bytes of a body received since its header was read, against the pace the body must keep.
class BodyPace {
public:
    BodyPace(const Config& config, std::chrono::steady_clock::time_point start)
        : grace_end_(start + config.body_grace), start_(start), min_rate_(config.body_min_rate) {}

    void add(std::size_t bytes) { received_ += bytes; }

    // The moment at which the average since the header falls below the minimum rate unless more
    // bytes arrive; never before the grace period ends.
    std::chrono::steady_clock::time_point deadline() const {
        using namespace std::chrono;
        if (min_rate_ == 0) {
            return steady_clock::time_point::max();
        }
        const double seconds = static_cast<double>(received_) / static_cast<double>(min_rate_);
        // Far beyond any read timeout, and beyond what the clock's nanoseconds can hold.
        if (seconds > 1e9) {
            return steady_clock::time_point::max();
        }
        return std::max(grace_end_, start_ + duration_cast<steady_clock::duration>(duration<double>(seconds)));
    }

private:
    std::chrono::steady_clock::time_point grace_end_;
    std::chrono::steady_clock::time_point start_;
    std::size_t min_rate_;
    std::uint64_t received_ = 0;
};

}  // namespace qz::servix
