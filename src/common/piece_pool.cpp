#include "common/piece_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace qz::piece_pool {

namespace {

// As many pieces as the bodies parsed in one turn of the loop give back before the next reads
// take them: enough for the steady flow of many connections, and at most 16 MiB kept idle.
constexpr std::size_t most_held = 16;

std::vector<std::string>& pool() {
    static std::vector<std::string> pieces;
    return pieces;
}

}  // namespace

std::string take(std::size_t room) {
    std::vector<std::string>& pieces = pool();
    if (room == piece_size && !pieces.empty()) {
        std::string piece = std::move(pieces.back());
        pieces.pop_back();
        return piece;
    }
    std::string piece;
    piece.reserve(room);
    return piece;
}

void make_present(std::span<char> memory) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto address = reinterpret_cast<std::uintptr_t>(memory.data());
    const std::uintptr_t start = (address + page - 1) / page * page;
    const std::uintptr_t end = (address + memory.size()) / page * page;
    if (end > start) {
        (void)::madvise(memory.data() + (start - address), end - start, MADV_POPULATE_WRITE);
    }
}

void give_back(std::string&& piece) {
    std::vector<std::string>& pieces = pool();
    const std::size_t room = piece.capacity();
    if (room >= piece_size && room < 2 * piece_size && pieces.size() < most_held) {
        piece.clear();
        pieces.push_back(std::move(piece));
    }
    std::string().swap(piece);
}

std::size_t held() { return pool().size(); }

}  // namespace qz::piece_pool
