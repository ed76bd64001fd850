// The request and response types that handlers see; they need none of the server's machinery.
#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cstring>
#include <memory>

#include "judger/servix/servix.hpp"
#include "judger/servix/spill_file.hpp"

namespace qz::servix {

namespace beast = boost::beast;

struct Body::FileReader {
    explicit FileReader(const SpillFile& file) : reader(file) {}
    SpillFile::Reader reader;
};

Body::Body() = default;

Body::Body(std::string text) : size_(text.size()), last_target_(text.size()), room_start_(text.size()) {
    pieces_.push_back(std::move(text));
}

Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;

Body::~Body() {
    for (std::string& piece : pieces_) {
        piece_pool::give_back(std::move(piece));
    }
}

std::string Body::text() const {
    std::string text;
    text.reserve(size_);
    if (file_) {
        SpillFile::Reader reader(*file_);
        std::string piece;
        while (reader.next(piece, piece_size)) {
            text += piece;
        }
        return text;
    }
    for (const std::string& piece : pieces_) {
        text += piece;
    }
    return text;
}

bool Body::next_piece(std::string& piece) {
    if (file_) {
        if (!reader_) {
            reader_ = std::make_unique<FileReader>(*file_);
        }
        piece = piece_pool::take(piece_size);
        if (reader_->reader.next(piece, piece_size)) {
            return true;
        }
        piece_pool::give_back(std::move(piece));
        return false;
    }
    if (next_ == pieces_.size()) {
        return false;
    }
    piece = std::move(pieces_[next_++]);
    return true;
}

void Body::append(const char* data, std::size_t size) {
    if (file_) {
        file_->write(data, size);
        size_ += size;
        return;
    }
    while (size > 0) {
        const std::span<char> space = room(size, piece_size);
        std::memcpy(space.data(), data, space.size());
        commit(space.size());
        data += space.size();
        size -= space.size();
    }
}

void Body::move_to(std::unique_ptr<SpillFile> file) {
    for (std::string& piece : pieces_) {
        file->write(piece.data(), piece.size());
    }
    for (std::string& piece : pieces_) {
        piece_pool::give_back(std::move(piece));
    }
    pieces_.clear();
    file_ = std::move(file);
}

std::span<char> Body::file_room() { return file_->room(); }

void Body::write_room(std::size_t bytes) {
    file_->write_room(bytes);
    size_ += bytes;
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
