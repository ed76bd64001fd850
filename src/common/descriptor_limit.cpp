/*
 * Raises the soft limit on open descriptors once and remembers the value it started from, so that
 * child programs can be given it.
 */
#include "common/descriptor_limit.hpp"

#include <algorithm>

namespace qz {

namespace {

// Set only when setrlimit succeeds, so it stays empty when the limit was already high enough or
// could not be changed.
std::optional<rlim_t> started_soft_limit;

}  // namespace

void raise_descriptor_limit() {
    constexpr rlim_t most = 65536;
    rlimit limit{};
    // With a soft limit of 1024 and a hard limit of 4096 the target is 4096; with a hard limit of
    // 1048576 it is 65536. A soft limit already at or above the target returns unchanged.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= std::min(limit.rlim_max, most)) {
        return;
    }
    const rlim_t started = limit.rlim_cur;
    limit.rlim_cur = std::min(limit.rlim_max, most);
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        started_soft_limit = started;
    }
}

std::optional<rlim_t> started_descriptor_limit() { return started_soft_limit; }

}  // namespace qz
