#pragma once
// A judge result while it waits to be collected. Collection takes one result a second, so during
// a run over thousands of hosts nearly every result waits for minutes, all at once: each is held
// in a compact form, its JSON tree written out value by value and compressed with zstd (a
// fraction of the tree's size in memory), in memory or, past the memory budget, in an encrypted
// file of the run's spool folder.

#include <cstddef>
#include <string>

#include "common/json.hpp"

namespace qz {

class WaitingResult {
public:
    /// No result; the channel hands one over with its error codes only.
    WaitingResult() = default;
    /// The compact form of `result`.
    explicit WaitingResult(const json::value& result);

    /// Bytes of memory that the compact form holds; 0 once it is in its spool file.
    std::size_t held_bytes() const { return compact_.size(); }
    /// Bytes of the compact form, wherever it is.
    std::size_t compact_size() const { return compact_size_; }
    bool spooled() const { return !spool_path_.empty(); }

    /// Writes the compact form to `path` as an encrypted data file under `passwd` and lets its
    /// memory go. Raises when the file cannot be written; the form then stays in memory.
    void spool(const std::string& path, const std::string& passwd);

    /// The result again, the same JSON value that was handed in (member order, numbers, texts).
    /// A spooled result is read back from its file, which is then removed; raises when it
    /// cannot be read (a file that does not verify or decrypt included), and the file goes too.
    json::value restore(const std::string& passwd);

private:
    std::string compact_;  // one zstd frame
    std::size_t compact_size_ = 0;
    std::string spool_path_;
};

}  // namespace qz
