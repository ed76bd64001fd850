/*
 * Tests the pool of reusable text buffers. take hands out a string with room for piece_size,
 * reusing a held buffer when there is one. give_back keeps only buffers of that size, at most 16,
 * and parse_json over a list of pieces returns its whole pieces to the pool.
 */
#include "common/piece_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

namespace qz {
namespace {

// Empties the pool, so each case starts from none held.
void drain() {
    // Each piece-size take pulls one held buffer out, so held() drops by one per round and the
    // loop ends at zero.
    while (piece_pool::held() > 0) {
        (void)piece_pool::take(piece_pool::piece_size);
    }
}

TEST(PiecePool, AWholePieceGivenBackIsTheNextOneTakenAndOtherTextsAreFreed) {
    drain();
    std::string piece = piece_pool::take(piece_pool::piece_size);
    ASSERT_GE(piece.capacity(), piece_pool::piece_size);
    piece.assign(1000, 'x');
    const char* memory = piece.data();
    piece_pool::give_back(std::move(piece));
    EXPECT_TRUE(piece.empty());
    EXPECT_EQ(piece_pool::held(), 1U);
    const std::string again = piece_pool::take(piece_pool::piece_size);
    // The same data pointer shows the buffer came back out of the pool rather than from a new
    // allocation, and its 1000 characters were cleared.
    EXPECT_EQ(again.data(), memory);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(piece_pool::held(), 0U);

    // A smaller room is never served from the pool, and texts of another size are not kept.
    piece_pool::give_back(piece_pool::take(piece_pool::piece_size));
    // A 4096 request gets a fresh, smaller string, and the one held piece stays held.
    EXPECT_LT(piece_pool::take(4096).capacity(), piece_pool::piece_size);
    EXPECT_EQ(piece_pool::held(), 1U);
    std::string small(100, 's');
    std::string large;
    large.reserve(2 * piece_pool::piece_size);
    piece_pool::give_back(std::move(small));
    piece_pool::give_back(std::move(large));
    EXPECT_EQ(piece_pool::held(), 1U);
    drain();
}

TEST(PiecePool, KeepsAFewDozenPiecesAtMost) {
    drain();
    std::vector<std::string> pieces(100);
    for (std::string& piece : pieces) {
        piece = piece_pool::take(piece_pool::piece_size);
    }
    for (std::string& piece : pieces) {
        piece_pool::give_back(std::move(piece));
    }
    // All 100 were given back but only 16 are kept; the rest are freed.
    EXPECT_EQ(piece_pool::held(), 16U);
    drain();
}

TEST(PiecePool, ParsingADocumentInPiecesGivesTheWholePiecesBack) {
    drain();
    std::string first = piece_pool::take(piece_pool::piece_size);
    first = "{\"a\": [1, 2,";
    std::string second = piece_pool::take(piece_pool::piece_size);
    second = " 3], \"b\": \"x\"}";
    std::vector<std::string> pieces;
    pieces.push_back(std::move(first));
    pieces.push_back(std::move(second));
    pieces.emplace_back(" ");
    EXPECT_EQ(json::serialize(parse_json(std::move(pieces))), R"({"a":[1,2,3],"b":"x"})");
    // Only the two piece-size buffers return to the pool; the one-space string is too small to
    // keep.
    EXPECT_EQ(piece_pool::held(), 2U);
    drain();
}

}  // namespace
}  // namespace qz
