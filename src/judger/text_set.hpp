#pragma once
// A set of texts in first-seen order with hashed lookup: the sets of the provides and files test
// and the names of a loaded baseline.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "judger/text_hash.hpp"

namespace qz {

/// A set of texts that keeps the order in which each text was first seen, with hashed lookup.
/// It views the texts it holds: they must outlive the set.
class TextSet {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    TextSet() = default;
    /// The set of an array's elements; every element must be a text.
    explicit TextSet(const json::array& texts);

    /// Adds `text` unless it is already there.
    void insert(std::string_view text, std::uint64_t hash);
    void insert(std::string_view text) { insert(text, text_hash(text)); }
    /// Position of `text` in first-seen order, or npos. Inline: the provides and files test
    /// probes every baseline text.
    std::size_t find(std::string_view text, std::uint64_t hash) const {
        if (slots_.empty()) {
            return npos;
        }
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash & mask;
        while (slots_[slot] != 0) {
            const std::size_t position = slots_[slot] - 1;
            if (hashes_[position] == hash && texts_[position] == text) {
                return position;
            }
            slot = (slot + 1) & mask;
        }
        return npos;
    }
    bool contains(std::string_view text) const { return find(text, text_hash(text)) != npos; }

    std::size_t size() const { return texts_.size(); }
    bool empty() const { return texts_.empty(); }
    std::string_view operator[](std::size_t position) const { return texts_[position]; }
    std::uint64_t hash(std::size_t position) const { return hashes_[position]; }

private:
    void grow();

    std::vector<std::string_view> texts_;
    std::vector<std::uint64_t> hashes_;
    /// Open addressing with linear probing: 0 is a free slot, otherwise position + 1.
    std::vector<std::uint32_t> slots_;
};

}  // namespace qz
