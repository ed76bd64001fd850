#pragma once
// The hash of the comparison's texts: the same on the baseline side (made once at load time)
// and on the host side (made once per report).

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qz {

namespace text_hash_detail {

inline std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint64_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// The high and low halves of a 128-bit product folded together: one multiplication mixes all
/// the bits of both words.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace text_hash_detail

/// Every text of a report is hashed once (about a million for a large one), file paths mostly:
/// sixteen bytes per step, where std::hash takes eight and mixes more slowly. Built from wyhash
/// (Wang Yi): its secret constants k0..k2, its 128-bit multiply-and-fold mix and its reads of
/// short tails. Its steps differ, so its values are not wyhash's; they never leave the process.
inline std::uint64_t text_hash(std::string_view text) {
    using text_hash_detail::fold_multiply;
    using text_hash_detail::load32;
    using text_hash_detail::load64;
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbULL;
    constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ULL;
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t h = k0 ^ (n * k1);
    while (n > 16) {
        h = fold_multiply(load64(p) ^ k1, load64(p + 8) ^ h);
        p += 16;
        n -= 16;
    }
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else if (n > 0) {
        a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
            (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
            static_cast<unsigned char>(p[n - 1]);
    }
    return fold_multiply(fold_multiply(a ^ k1, b ^ h) ^ k2, text.size() ^ k0);
}

}  // namespace qz
