#pragma once
// The process's limit on open descriptors: raised at start-up, the one it started with kept for
// the child programs.

#include <sys/resource.h>

#include <optional>

namespace qz {

/// Raises the soft limit on open descriptors to the hard limit, at most 65,536 (a soft limit
/// already higher stays): the judge server holds a descriptor per connection, and the soft limit
/// is often 1024 where the hard one is far higher. Called once at start-up, before anything is
/// opened. Child programs still start with the soft limit the process was started with.
void raise_descriptor_limit();

/// The soft descriptor limit the process was started with, once raise_descriptor_limit has
/// raised it; none otherwise.
std::optional<rlim_t> started_descriptor_limit();

}  // namespace qz
