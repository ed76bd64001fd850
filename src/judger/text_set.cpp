// TextSet: open addressing over the positions of the texts, which stay in first-seen order.

#include "judger/text_set.hpp"

namespace qz {

// Sizes the table once: the smallest power of two from 16 with two slots per element, so
// construction never grows it. For 100 texts the loop goes 16, 32, 64, 128, 256.
TextSet::TextSet(const json::array& texts) {
    texts_.reserve(texts.size());
    hashes_.reserve(texts.size());
    std::size_t slots = 16;
    while (slots < texts.size() * 2) {
        slots *= 2;
    }
    slots_.assign(slots, 0);
    for (const auto& text : texts) {
        insert(text.get_string());
    }
}

// Doubles the table (16 when empty) and re-places each position by its stored hash, so no text is
// hashed again and first-seen order stays.
void TextSet::grow() {
    std::size_t slots = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t position = 0; position < texts_.size(); ++position) {
        std::size_t slot = hashes_[position] & mask;
        while (slots_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots_[slot] = static_cast<std::uint32_t>(position + 1);
    }
}

void TextSet::insert(std::string_view text, std::uint64_t hash) {
    // At most half the slots are used, so every probe here and in find meets a free slot and ends.
    if ((texts_.size() + 1) * 2 > slots_.size()) {
        grow();
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    while (slots_[slot] != 0) {
        const std::size_t position = slots_[slot] - 1;
        if (hashes_[position] == hash && texts_[position] == text) {
            return;
        }
        slot = (slot + 1) & mask;
    }
    texts_.push_back(text);
    hashes_.push_back(hash);
    slots_[slot] = static_cast<std::uint32_t>(texts_.size());
}

}  // namespace qz
