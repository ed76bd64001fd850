#include "judger/waiting_result.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "judger/zstd_handles.hpp"

namespace qz {

namespace {

// The fastest level: a result is compacted in the request handler, before its reply, and file
// lists still shrink several times.
constexpr int compression_level = 1;

// The compact form is the JSON tree written out value by value: a kind byte, then the value
// (numbers as their 8 bytes, texts, arrays and objects with their sizes first). JSON text would
// do for the texts, but Boost.JSON 1.81 reads about one double in four back to a neighbouring
// value; this form gives every value back as it was, and needs no escaping either way.
enum Kind : char {
    null_kind,
    false_kind,
    true_kind,
    int64_kind,
    uint64_kind,
    double_kind,
    string_kind,
    array_kind,
    object_kind
};

void put_size(std::string& out, std::size_t size) {
    while (size >= 0x80) {
        out.push_back(static_cast<char>(size | 0x80));
        size >>= 7;
    }
    out.push_back(static_cast<char>(size));
}

void put_text(std::string& out, std::string_view text) {
    put_size(out, text.size());
    out.append(text);
}

template <typename Number>
void put_number(std::string& out, Kind kind, Number number) {
    char bytes[sizeof number];
    std::memcpy(bytes, &number, sizeof number);
    out.push_back(kind);
    out.append(bytes, sizeof bytes);
}

void put_value(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::null:
            out.push_back(null_kind);
            break;
        case json::kind::bool_:
            out.push_back(value.get_bool() ? true_kind : false_kind);
            break;
        case json::kind::int64:
            put_number(out, int64_kind, value.get_int64());
            break;
        case json::kind::uint64:
            put_number(out, uint64_kind, value.get_uint64());
            break;
        case json::kind::double_:
            put_number(out, double_kind, value.get_double());
            break;
        case json::kind::string:
            out.push_back(string_kind);
            put_text(out, value.get_string());
            break;
        case json::kind::array:
            out.push_back(array_kind);
            put_size(out, value.get_array().size());
            for (const json::value& element : value.get_array()) {
                put_value(out, element);
            }
            break;
        case json::kind::object:
            out.push_back(object_kind);
            put_size(out, value.get_object().size());
            for (const auto& member : value.get_object()) {
                put_text(out, member.key());
                put_value(out, member.value());
            }
            break;
    }
}

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    json::value value() {
        switch (static_cast<Kind>(byte())) {
            case null_kind:
                return nullptr;
            case false_kind:
                return false;
            case true_kind:
                return true;
            case int64_kind:
                return number<std::int64_t>();
            case uint64_kind:
                return number<std::uint64_t>();
            case double_kind:
                return number<double>();
            case string_kind:
                return json::string(text());
            case array_kind: {
                const std::size_t count = size();
                json::array array;
                array.reserve(count);
                for (std::size_t i = 0; i < count; ++i) {
                    array.push_back(value());
                }
                return array;
            }
            case object_kind: {
                const std::size_t count = size();
                json::object object;
                object.reserve(count);
                for (std::size_t i = 0; i < count; ++i) {
                    const std::string_view key = text();
                    object.emplace(key, value());
                }
                return object;
            }
        }
        damaged();
    }

    bool at_end() const { return at_ == data_.size(); }

private:
    [[noreturn]] static void damaged() { throw std::runtime_error("the compact form of a judge result is damaged"); }

    char byte() {
        if (at_ >= data_.size()) {
            damaged();
        }
        return data_[at_++];
    }

    std::size_t size() {
        std::size_t size = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const auto b = static_cast<unsigned char>(byte());
            size |= static_cast<std::size_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                return size;
            }
        }
        damaged();
    }

    std::string_view bytes(std::size_t count) {
        if (count > data_.size() - at_) {
            damaged();
        }
        const std::string_view piece = data_.substr(at_, count);
        at_ += count;
        return piece;
    }

    std::string_view text() { return bytes(size()); }

    template <typename Number>
    Number number() {
        Number number;
        std::memcpy(&number, bytes(sizeof number).data(), sizeof number);
        return number;
    }

    std::string_view data_;
    std::size_t at_ = 0;
};

void check_zstd(std::size_t code) {
    if (ZSTD_isError(code)) {
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(code));
    }
}

// One context of each kind and one working buffer of each direction for the process, kept from
// result to result: setting them up anew costs more than a small result, and the buffers reach
// the size of the largest result once.
ZSTD_CCtx* compressor() {
    static const ZstdCCtx context(ZSTD_createCCtx());
    if (!context) {
        throw std::bad_alloc();
    }
    return context.get();
}

ZSTD_DCtx* decompressor() {
    static const ZstdDCtx context(ZSTD_createDCtx());
    if (!context) {
        throw std::bad_alloc();
    }
    return context.get();
}

}  // namespace

WaitingResult::WaitingResult(const json::value& result) {
    static std::string tree;
    static std::string frame;
    tree.clear();
    put_value(tree, result);
    frame.resize(ZSTD_compressBound(tree.size()));
    const std::size_t size =
        ZSTD_compressCCtx(compressor(), frame.data(), frame.size(), tree.data(), tree.size(), compression_level);
    check_zstd(size);
    // An exact copy: the form held has no spare room.
    compact_ = std::string(frame.data(), size);
    compact_size_ = size;
}

void WaitingResult::spool(const std::string& path, const std::string& passwd) {
    bool written = false;
    try {
        written = JudgerFile::encrypt_write_file(path, compact_, passwd);
    } catch (...) {
        // A full disk leaves part of a file: it goes, so that it takes no room from the rest.
        fs::discard_file(path);
        throw;
    }
    if (!written) {
        throw std::runtime_error("Cannot write " + path);
    }
    spool_path_ = path;
    std::string().swap(compact_);
}

json::value WaitingResult::restore(const std::string& passwd) {
    std::string_view frame = compact_;
    if (spooled()) {
        // The file is read back once, whatever it holds: one that cannot be read goes as well,
        // so that it takes no room for the rest of the run.
        JudgerFile::ReadOutcome outcome{};
        try {
            outcome = JudgerFile::try_decrypt_read_file(spool_path_, passwd);
        } catch (const std::exception&) {
            fs::discard_file(spool_path_);
            throw;
        }
        if (outcome != JudgerFile::ReadOutcome::read) {
            fs::discard_file(spool_path_);
            // Anyone who can write the folder can put a check value that verifies over data that
            // does not decrypt (the check takes no key): that costs this result alone.
            throw std::runtime_error(
                (outcome == JudgerFile::ReadOutcome::not_decrypted ? "Cannot decrypt " : "Cannot read back ") +
                spool_path_);
        }
        fs::remove_file(spool_path_);
        frame = JudgerFile::get_buff();
    }
    static std::string tree;
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
        throw std::runtime_error("the compact form of a judge result is damaged");
    }
    tree.resize(size);
    check_zstd(ZSTD_decompressDCtx(decompressor(), tree.data(), tree.size(), frame.data(), frame.size()));
    Reader reader(tree);
    json::value result = reader.value();
    if (!reader.at_end()) {
        throw std::runtime_error("the compact form of a judge result is damaged");
    }
    return result;
}

}  // namespace qz
