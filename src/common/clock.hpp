#pragma once
// The wall clock as the tool's file names and deadlines count it.

#include <chrono>
#include <cstdint>

namespace qz {

/// Whole seconds since the Unix epoch, now.
inline std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qz
