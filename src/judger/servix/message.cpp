// The request and response types that handlers see; they need none of the server's machinery.
#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "judger/servix/servix.hpp"

namespace qz::servix {

namespace beast = boost::beast;

Body::Body(std::string text) : size_(text.size()), last_target_(text.size()), room_start_(text.size()) {
    pieces_.push_back(std::move(text));
}

Body::~Body() {
    for (std::string& piece : pieces_) {
        piece_pool::give_back(std::move(piece));
    }
}

std::string Body::text() const {
    std::string text;
    text.reserve(size_);
    for (const std::string& piece : pieces_) {
        text += piece;
    }
    return text;
}

std::span<char> Body::room(std::size_t wanted, std::size_t rest) {
    if (pieces_.empty() || pieces_.back().size() >= last_target_) {
        // Sized for what is still to come, so a body of known length ends in a piece of its own
        // size: the string never has to grow by moving what it holds.
        last_target_ = std::max<std::size_t>(1, std::min(piece_size, rest));
        pieces_.push_back(piece_pool::take(last_target_));
    }
    std::string& piece = pieces_.back();
    room_start_ = piece.size();
    const std::size_t length = std::max<std::size_t>(1, std::min({wanted, rest, last_target_ - room_start_}));
    piece_pool::make_present({piece.data() + room_start_, length});
    piece.resize(room_start_ + length);
    return {piece.data() + room_start_, length};
}

void Body::commit(std::size_t bytes) {
    pieces_.back().resize(room_start_ + bytes);
    size_ += bytes;
}

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
    for (auto& [key, old_value] : headers) {
        if (beast::iequals(key, name)) {
            old_value = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace qz::servix
