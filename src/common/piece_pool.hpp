#pragma once
// The texts a request body is read into. A body arrives in pieces of a megabyte and is parsed
// and let go within one turn of the loop: whole pieces are kept for the next body instead of
// being freed, and the room of each read has its pages made present in one call. Otherwise
// every page of fresh memory costs a fault when it is first written, which on a virtual machine
// costs more than reading its bytes from the socket. One thread uses the pool, as everything
// else here.

#include <cstddef>
#include <span>
#include <string>

namespace qz::piece_pool {

/// The room of a pooled piece.
inline constexpr std::size_t piece_size = std::size_t{1} << 20;

/// An empty text with room for `room` bytes: for `piece_size`, one given back earlier if the
/// pool holds one; otherwise a new one.
std::string take(std::size_t room);

/// Keeps `piece` for a later take() when it has room for `piece_size` bytes (and less than twice
/// that) and the pool holds fewer than its few dozen; frees it otherwise. `piece` is left empty.
void give_back(std::string&& piece);

/// Makes the whole pages within `memory` present and writable at once, as a hint: where the
/// system cannot, they come one fault at a time when first written.
void make_present(std::span<char> memory);

/// The pieces held for reuse.
std::size_t held();

}  // namespace qz::piece_pool
