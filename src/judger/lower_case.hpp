#pragma once
// Letter case of UTF-8 texts the same in every locale: the signing-key ids of the "same" test
// are equal ignoring case whatever the letters are.

#include <string_view>

namespace qz {

/// The Unicode simple lower-case mapping of `c` (one character to one character; a character
/// without one, or whose lower case is more than one character, stays itself).
char32_t simple_lower(char32_t c);

/// Whether `a` and `b` are the same UTF-8 texts ignoring letter case: as many characters, each
/// equal to the other's after simple_lower. A byte that begins no valid UTF-8 character counts
/// as one character that equals only the same byte.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace qz
