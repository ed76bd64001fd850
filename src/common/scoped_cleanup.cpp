/*
 * Stores a callable and runs it once from the destructor, dropping any exception it throws.
 */
#include "common/scoped_cleanup.hpp"

#include <utility>

namespace qz {

ScopedCleanup::ScopedCleanup(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}

ScopedCleanup::~ScopedCleanup() {
    try {
        cleanup_();
    } catch (...) {
    }
}

}  // namespace qz
