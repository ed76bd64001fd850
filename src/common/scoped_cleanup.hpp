#pragma once
// Undoing something on every way out of a scope.

#include <functional>

namespace qz {

/// Undoes something (removes a temporary folder) when it goes out of scope, stops included: a
/// Stop unwinds the stack on its way to the top of its task. A failing cleanup is passed over:
/// it may run while something else already ends the run.
class ScopedCleanup {
public:
    explicit ScopedCleanup(std::function<void()> cleanup);
    ~ScopedCleanup();
    ScopedCleanup(const ScopedCleanup&) = delete;
    ScopedCleanup& operator=(const ScopedCleanup&) = delete;

private:
    std::function<void()> cleanup_;
};

}  // namespace qz
