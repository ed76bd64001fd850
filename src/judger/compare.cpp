// Comparison of one report's packages with the loaded baselines, and the classification of the
// host. The baselines are hashed once at load time; a report costs a hash probe per text. The
// log lines, many times the size of the report, are what costs: each list's text is made once
// and put in place wherever a line repeats it.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/logger.hpp"
#include "judger/qzjudger.hpp"

namespace qz {

namespace {

constexpr std::size_t same_position = 0;
constexpr std::size_t similar_position = 1;
constexpr std::size_t different_position = 2;

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c == 0x7f; }

#if !defined(__SSE2__)
/// Whether none of the eight bytes of `word` needs escaping (bit tricks on all bytes at once).
bool plain_word(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool has_control = ((word - ones * 0x20) & ~word & highs) != 0;
    return !has_control && !has_zero_byte(word ^ (ones * '"')) && !has_zero_byte(word ^ (ones * '\\')) &&
           !has_zero_byte(word ^ (ones * 0x7f));
}
#endif

/// Appends log text to a std::string through a plain pointer. The texts of one report run to
/// hundreds of megabytes made of short pieces, where the checks of each std::string::append call
/// cost more than the copying. The string holds some unused bytes past the text while the
/// appender works; they are cut off when it goes.
class TextOut {
public:
    /// Appends to `text`.
    explicit TextOut(std::string& text) : text_(text) {
        begin_ = text_.data();
        p_ = begin_ + text_.size();
        end_ = p_;
    }
    /// Writes `text` anew, over what it holds: those bytes need no filling before they are
    /// written.
    struct Overwrite {};
    TextOut(std::string& text, Overwrite) : TextOut(text) { p_ = begin_; }
    ~TextOut() { text_.resize(static_cast<std::size_t>(p_ - begin_)); }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    /// Room for `size` more bytes.
    void reserve(std::size_t size) {
        if (static_cast<std::size_t>(end_ - p_) < size) {
            grow(size);
        }
    }
    void put(char c) {
        reserve(1);
        *p_++ = c;
    }
    void put(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size()) {
            if (text.size() >= bulk) {
                put_bulk(text);
                return;
            }
            grow(text.size());
        }
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    /// `text` in double quotes, escaped so that one log entry stays one line and a quote cannot
    /// end a text early.
    void quoted(std::string_view text);

private:
    // Texts from this size on are appended to the string itself, which copies them into its
    // room without filling it first.
    static constexpr std::size_t bulk = 1024;

    void grow(std::size_t size) {
        // resize fills the new room with zeros before it is written: in small steps, so that
        // they are still in the cache when written; the string itself doubles its capacity
        // when it must move.
        constexpr std::size_t step = 4096;
        const auto used = static_cast<std::size_t>(p_ - begin_);
        text_.resize(used + std::max(size, step));
        begin_ = text_.data();
        p_ = begin_ + used;
        end_ = begin_ + text_.size();
    }
    void put_bulk(std::string_view text) {
        const auto used = static_cast<std::size_t>(p_ - begin_);
        text_.resize(used);
        text_.append(text);
        begin_ = text_.data();
        p_ = begin_ + text_.size();
        end_ = p_;
    }
    void put_escape(unsigned char c);

    std::string& text_;
    char* begin_;
    char* p_;
    char* end_;
};

void TextOut::put_escape(unsigned char c) {
    char letter = 0;  // the two-byte escapes: backslash and a letter
    switch (c) {
        case '"': letter = '"'; break;
        case '\\': letter = '\\'; break;
        case '\n': letter = 'n'; break;
        case '\r': letter = 'r'; break;
        case '\t': letter = 't'; break;
        default: break;
    }
    if (letter != 0) {
        p_[0] = '\\';
        p_[1] = letter;
        p_ += 2;
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::memcpy(p_, "\\u00", 4);
    p_[4] = hex[c >> 4];
    p_[5] = hex[c & 0xf];
    p_ += 6;
}

#if defined(__SSE2__)
/// Bit i set where byte i of `chunk` needs escaping.
unsigned escape_mask(__m128i chunk) {
    const __m128i quote = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'));
    const __m128i del = _mm_cmpeq_epi8(chunk, _mm_set1_epi8(0x7f));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, _mm_set1_epi8(0x1f)), chunk);
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), _mm_or_si128(del, control))));
}
#endif

void TextOut::quoted(std::string_view text) {
    // Sixteen bytes are copied at a time, also past the end of the text: room for them too.
    constexpr std::size_t slack = 16;
    reserve(text.size() + 2 + slack);
    *p_++ = '"';
    const char* s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t run = 0;  // where the bytes copied as they are began (after the last escape)
    while (i < n) {
#if defined(__SSE2__)
        unsigned mask = 0;
        while (i + 16 <= n) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p_), chunk);
            mask = escape_mask(chunk);
            if (mask != 0) {
                break;
            }
            p_ += 16;
            i += 16;
        }
        if (mask == 0 && i < n) {
            if (n >= 16 && n - 16 >= run) {
                // The last sixteen bytes, overlapping those just copied: the overlap is plain
                // and lands where it already stands.
                const std::size_t back = i - (n - 16);
                const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p_ - back), chunk);
                mask = escape_mask(chunk) >> back;
                if (mask == 0) {
                    p_ += n - i;
                    i = n;
                }
            } else {
                while (i < n && !needs_escape(static_cast<unsigned char>(s[i]))) {
                    *p_++ = s[i++];
                }
                if (i == n) {
                    break;
                }
            }
        }
        if (mask != 0) {
            const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
            p_ += plain;
            i += plain;
        } else if (i == n) {
            break;
        }
#else
        const std::size_t from = i;
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, sizeof word);
            if (!plain_word(word)) {
                break;
            }
            i += 8;
        }
        while (i < n && !needs_escape(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        std::memcpy(p_, s + from, i - from);
        p_ += i - from;
        if (i == n) {
            break;
        }
#endif
        // An escape is at most six bytes; the rest of the text still needs its room.
        reserve(6 + (n - i - 1) + 2 + slack);
        put_escape(static_cast<unsigned char>(s[i]));
        ++i;
        run = i;
    }
    *p_++ = '"';
}

void put_map(TextOut& out, const json::object& object);

/// "[" + the elements, each in double quotes, joined by ", " + "]".
void put_array(TextOut& out, const json::array& array);

void put_value(TextOut& out, const json::value& value, bool quote_text) {
    switch (value.kind()) {
        case json::kind::string: {
            const json::string& text = value.get_string();
            if (quote_text) {
                out.quoted(text);
            } else {
                out.put(text);
            }
            return;
        }
        case json::kind::array:
            put_array(out, value.get_array());
            return;
        case json::kind::object:
            put_map(out, value.get_object());
            return;
        default:
            out.put(json_to_text(value));
            return;
    }
}

void put_array(TextOut& out, const json::array& array) {
    out.put('[');
    const std::size_t size = array.size();
    for (std::size_t i = 0; i < size; ++i) {
        if (i + 12 < size) {
            // The texts lie apart on the heap: their bytes are asked for ahead of their turn.
            if (const json::string* ahead = array[i + 12].if_string()) {
                __builtin_prefetch(ahead->data());
            }
        }
        if (i > 0) {
            out.put(", ");
        }
        put_value(out, array[i], true);
    }
    out.put(']');
}

/// The entries of a map text, without the braces around them.
void put_members(TextOut& out, const json::object& object) {
    bool first = true;
    for (const auto& member : object) {
        if (!first) {
            out.put(", ");
        }
        first = false;
        out.quoted(member.key());
        out.put(" => ");
        put_value(out, member.value(), true);
    }
}

void put_map(TextOut& out, const json::object& object) {
    out.put('{');
    put_members(out, object);
    out.put('}');
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const auto part : parts) {
        size += part.size();
    }
    std::string text;
    text.reserve(size);
    for (const auto part : parts) {
        text.append(part);
    }
    return text;
}

bool present(const json::value* value) { return value != nullptr && !value->is_null(); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void fail_package(std::string_view name, std::string_view what) {
    throw std::invalid_argument(concat({"package \"", name, "\": ", what}));
}

[[noreturn]] void fail_baseline(std::string_view version, std::string_view what) {
    throw std::invalid_argument(concat({"baseline", version, ": ", what}));
}

[[noreturn]] void fail_record(std::string_view version, std::string_view name, std::string_view what) {
    fail_baseline(version, concat({"record \"", name, "\" ", what}));
}

/// The log texts of a package's "provides" and "files" arrays, as the verdict lines of the
/// provides and files test show them: "[...] && [...]". The same texts stand in the map text
/// of the result, which is why they outlive the package's tests.
struct ListsText {
    std::string text;
    std::size_t provides_size = 0;          // "[...]" of "provides", then " && ", then "[...]" of "files"
    const json::value* provides = nullptr;  // the members they were made of
    const json::value* files = nullptr;

    std::string_view provides_text() const { return std::string_view(text).substr(0, provides_size); }
    std::string_view files_text() const { return std::string_view(text).substr(provides_size + 4); }
};

/// One reported package as the baseline tests read it. Members are checked when first read
/// and the sets of "provides" and "files" are made once, for every baseline to use.
class HostPackage {
public:
    HostPackage(std::string_view name, const json::value& value) : name_(name), value_(value) {}

    const json::object& object() const {
        if (!value_.is_object()) {
            fail_package(name_, "not an object");
        }
        return value_.get_object();
    }

    /// The members that the tests read, each a text or an array of texts; null when absent.
    /// Checked on the first read only: every baseline reads them again.
    const json::value* gpg_id() { return member(gpg_id_, "gpg_id"); }
    const json::value* version() { return member(version_, "version"); }
    const json::value* provides() { return member(provides_member_, "provides"); }
    const json::value* files() { return member(files_member_, "files"); }
    /// text_hash of "version", which must be a text.
    std::uint64_t version_hash() {
        if (!version_hash_made_) {
            version_hash_ = text_hash(version()->get_string());
            version_hash_made_ = true;
        }
        return version_hash_;
    }

    void check_members() const {
        for (const auto& member : object()) {
            check_member(member.key(), member.value());
        }
    }

    const TextSet& provides_set() {
        if (!provides_made_) {
            provides_ = TextSet(provides()->get_array());
            provides_made_ = true;
        }
        return provides_;
    }

    const TextSet& files_set() {
        if (!files_made_) {
            files_ = TextSet(files()->get_array());
            files_made_ = true;
        }
        return files_;
    }

    /// The log texts of "provides" and "files" (both arrays); the same for every baseline, so
    /// they are made once.
    const ListsText& lists_text() {
        if (lists_.provides == nullptr) {
            lists_.provides = provides();
            lists_.files = files();
            {
                TextOut out(lists_.text);
                put_value(out, *lists_.provides, false);
            }
            lists_.provides_size = lists_.text.size();
            TextOut out(lists_.text);
            out.put(" && ");
            put_value(out, *lists_.files, false);
        }
        return lists_;
    }
    bool has_lists_text() const { return lists_.provides != nullptr; }
    ListsText take_lists_text() { return std::move(lists_); }

private:
    struct Member {
        bool read = false;
        const json::value* value = nullptr;
    };

    const json::value* member(Member& slot, std::string_view key) {
        if (!slot.read) {
            slot.value = object().if_contains(key);
            if (slot.value != nullptr) {
                check_member(key, *slot.value);
            }
            slot.read = true;
        }
        return slot.value;
    }

    void check_member(std::string_view key, const json::value& value) const {
        if (value.is_string()) {
            return;
        }
        if (value.is_array()) {
            for (const auto& element : value.get_array()) {
                if (!element.is_string()) {
                    fail_package(name_, concat({"member \"", key, "\" holds an element that is not a text"}));
                }
            }
            return;
        }
        fail_package(name_, concat({"member \"", key, "\" is neither a text nor an array of texts"}));
    }

    std::string_view name_;
    const json::value& value_;
    Member gpg_id_;
    Member version_;
    Member provides_member_;
    Member files_member_;
    TextSet provides_;
    TextSet files_;
    ListsText lists_;
    bool provides_made_ = false;
    bool files_made_ = false;
    std::uint64_t version_hash_ = 0;
    bool version_hash_made_ = false;
};

/// A record member read by a test: the record must be an object; null when absent or null.
const json::value* record_member(const Baseline& baseline, std::string_view name, const BaselineRecord& record,
                                 const json::value* BaselineRecord::*member) {
    if (!record.object) {
        fail_record(baseline.version(), name, "is not an object");
    }
    return record.*member;
}

std::size_t element_count(const Baseline& baseline, std::string_view name, std::string_view key, std::int64_t count) {
    if (count < 0) {
        fail_record(baseline.version(), name, concat({"has \"", key, "\" neither an array nor an object"}));
    }
    return static_cast<std::size_t>(count);
}

BaselineTexts record_set(const Baseline& baseline, std::string_view name, std::size_t position, bool files) {
    BaselineTexts texts = baseline.record_texts(position, files);
    if (texts.texts == nullptr) {
        fail_record(baseline.version(), name,
                    files ? "has \"files\" not an array of texts" : "has \"provides\" not an array of texts");
    }
    return texts;
}

std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// The high and low halves of a 128-bit product folded together: one multiplication mixes all
/// the bits of both words.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

// Every text of a report is hashed once (about a million for a large one), file paths mostly:
// sixteen bytes per step, where std::hash takes eight and mixes more slowly.
std::uint64_t text_hash(std::string_view text) {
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

// ---- TextSet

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

std::size_t TextSet::find(std::string_view text, std::uint64_t hash) const {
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

// ---- Baseline and BaselinesTable

Baseline::Baseline(std::string version, json::object data) : version_(std::move(version)), data_(std::move(data)) {
    index();
}

void Baseline::index() {
    gpg_id_ = data_.if_contains("gpg_id");
    records_.assign(data_.size(), RecordIndex{});
    const auto slice_of = [this](const json::value* member) {
        Slice slice;
        if (member == nullptr || !member->is_array()) {
            return slice;
        }
        for (const auto& element : member->get_array()) {
            if (!element.is_string()) {
                return slice;
            }
        }
        slice.begin = static_cast<std::uint32_t>(hashes_.size());
        std::uint64_t fingerprint = member->get_array().size();
        for (const auto& element : member->get_array()) {
            const std::uint64_t hash = text_hash(element.get_string());
            hashes_.push_back(hash);
            fingerprint = (fingerprint ^ hash) * 0x100000001b3ULL;
        }
        slice.size = static_cast<std::uint32_t>(member->get_array().size());
        slice.valid = true;
        slice.fingerprint = fingerprint;
        return slice;
    };
    // The names are looked up once per reported package and baseline: a compact hashed index
    // of them stays in the cache where the object's own buckets and keys would not.
    std::size_t names_size = 0;
    for (const auto& member : data_) {
        names_size += member.key().size();
    }
    names_text_.clear();
    names_text_.reserve(names_size);  // never moves: the set views it
    names_ = TextSet();
    std::size_t position = 0;
    for (const auto& member : data_) {
        const std::size_t begin = names_text_.size();
        names_text_.append(member.key());
        names_.insert(std::string_view(names_text_).substr(begin));
        if (const json::object* record = member.value().if_object()) {
            BaselineRecord& members = records_[position].members;
            const auto present_member = [record](std::string_view key) -> const json::value* {
                const json::value* found = record->if_contains(key);
                return present(found) ? found : nullptr;
            };
            const auto count_of = [](const json::value* value) -> std::int64_t {
                if (value != nullptr && value->is_array()) {
                    return static_cast<std::int64_t>(value->get_array().size());
                }
                if (value != nullptr && value->is_object()) {
                    return static_cast<std::int64_t>(value->get_object().size());
                }
                return -1;
            };
            members.object = true;
            members.version = present_member("version");
            members.provides = present_member("provides");
            members.files = present_member("files");
            members.version_is_text = members.version != nullptr && members.version->is_string();
            members.version_hash = members.version_is_text ? text_hash(members.version->get_string()) : 0;
            members.provides_count = count_of(members.provides);
            members.files_count = count_of(members.files);
            records_[position].provides = slice_of(members.provides);
            records_[position].files = slice_of(members.files);
        }
        ++position;
    }
}

const json::value* Baseline::find_record(std::string_view name, std::uint64_t hash, std::size_t& position) const {
    const std::size_t found = names_.find(name, hash);
    if (found == TextSet::npos) {
        return nullptr;
    }
    position = found;
    return &data_.begin()[found].value();
}

BaselineTexts Baseline::record_texts(std::size_t position, bool files) const {
    const RecordIndex& record = records_[position];
    const Slice& slice = files ? record.files : record.provides;
    if (!slice.valid) {
        return {};
    }
    const json::value& member = files ? *record.members.files : *record.members.provides;
    return {&member.get_array(), std::span<const std::uint64_t>(hashes_.data() + slice.begin, slice.size),
            slice.list_id};
}

bool Baseline::same_list(std::size_t position, bool files, const Baseline& other, std::size_t other_position) const {
    const Slice& mine = files ? records_[position].files : records_[position].provides;
    const Slice& theirs = files ? other.records_[other_position].files : other.records_[other_position].provides;
    if (!mine.valid || !theirs.valid || mine.size != theirs.size || mine.fingerprint != theirs.fingerprint) {
        return false;
    }
    const BaselineTexts a = record_texts(position, files);
    const BaselineTexts b = other.record_texts(other_position, files);
    if (!std::equal(a.hashes.begin(), a.hashes.end(), b.hashes.begin())) {
        return false;
    }
    for (std::size_t i = 0; i < a.texts->size(); ++i) {
        if ((*a.texts)[i].get_string() != (*b.texts)[i].get_string()) {
            return false;
        }
    }
    return true;
}

void Baseline::link(std::span<const std::unique_ptr<Baseline>> earlier) {
    const auto own = static_cast<std::uint32_t>(earlier.size());
    std::size_t position = 0;
    for (const auto& member : data_) {
        RecordIndex& record = records_[position];
        record.provides.list_id = own;
        record.files.list_id = own;
        const std::uint64_t name_hash = text_hash(member.key());
        // Equal lists share the id of the first of them, so only lists that kept their own id
        // need comparing.
        for (std::uint32_t e = 0; e < own; ++e) {
            const bool provides_open = record.provides.valid && record.provides.list_id == own;
            const bool files_open = record.files.valid && record.files.list_id == own;
            if (!provides_open && !files_open) {
                break;
            }
            const Baseline& other = *earlier[e];
            std::size_t other_position = 0;
            if (other.find_record(member.key(), name_hash, other_position) == nullptr) {
                continue;
            }
            const RecordIndex& theirs = other.records_[other_position];
            if (provides_open && theirs.provides.list_id == e && same_list(position, false, other, other_position)) {
                record.provides.list_id = e;
            }
            if (files_open && theirs.files.list_id == e && same_list(position, true, other, other_position)) {
                record.files.list_id = e;
            }
        }
        ++position;
    }
}

void BaselinesTable::set(std::string version, json::object data) {
    std::size_t position = 0;
    while (position < entries_.size() && entries_[position]->version() != version) {
        ++position;
    }
    auto baseline = std::make_unique<Baseline>(std::move(version), std::move(data));
    if (position < entries_.size()) {
        entries_[position] = std::move(baseline);
    } else {
        entries_.push_back(std::move(baseline));
    }
    // The baselines after a replaced one may have shared its lists: they are linked anew.
    const std::span<const std::unique_ptr<Baseline>> all(entries_);
    for (std::size_t i = position; i < entries_.size(); ++i) {
        entries_[i]->link(all.first(i));
    }
}

// ---- Text forms

std::string map_text(const json::object& object) {
    // Not reserved from the sizes of the texts: reading them all twice costs more than growing.
    std::string text;
    {
        TextOut out(text);
        put_map(out, object);
    }
    return text;
}

// ---- QZJudger

QZJudger::QZJudger() : logger(&Logger::get_logger()) {}

const std::vector<std::string>& QZJudger::match_results() {
    static const std::vector<std::string> results{"same", "similar", "different"};
    return results;
}

std::int32_t QZJudger::get_optimum_result(const std::vector<std::string>& list, std::string_view stored,
                                          std::string_view fresh) {
    if (list.empty() || fresh.empty()) {
        return -1;
    }
    const auto position_of = [&list](std::string_view text) -> std::int32_t {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i] == text) {
                return static_cast<std::int32_t>(i);
            }
        }
        return -1;
    };
    const std::int32_t stored_position = position_of(stored);
    const std::int32_t fresh_position = position_of(fresh);
    if (stored_position == -1 || fresh_position == -1) {
        return -1;
    }
    return std::min(stored_position, fresh_position);
}

namespace {

/// The work of compare_sets; its log line goes to `line`.
bool set_rest(std::string_view name, const TextSet& host, const BaselineTexts& baseline, std::string& line) {
    // Probing the baseline's texts into the host set marks everything the baseline also has;
    // what stays unmarked is the host's surplus, in the host's order.
    std::vector<char> in_baseline(host.size(), 0);
    if (baseline.texts != nullptr) {
        const json::array& texts = *baseline.texts;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::size_t position = host.find(texts[i].get_string(), baseline.hashes[i]);
            if (position != TextSet::npos) {
                in_baseline[position] = 1;
            }
        }
    }
    // The package's own entries: name + " =" or name + "(" at the start.
    const auto own_entry = [name](std::string_view text) {
        if (!text.starts_with(name)) {
            return false;
        }
        const std::string_view rest = text.substr(name.size());
        return rest.starts_with(" =") || rest.starts_with("(");
    };
    line.clear();
    TextOut out(line);
    out.put("Set{");
    bool rest_empty = true;
    for (std::size_t position = 0; position < host.size(); ++position) {
        const std::string_view text = host[position];
        if (in_baseline[position] != 0 || own_entry(text)) {
            continue;
        }
        if (!rest_empty) {
            out.put(", ");
        }
        rest_empty = false;
        out.quoted(text);
    }
    out.put('}');
    return rest_empty;
}

/// What one baseline list gave for the package being judged. The loaded baselines often hold
/// the very same list for a package (the package in the OS and in the everything folder): its
/// outcome, "Set{...}" line and log text are then worked out once per package.
struct ListOutcome {
    std::size_t package = static_cast<std::size_t>(-1);  // the package these values are for
    bool checked = false;
    bool passed = false;
    std::string set_line;
    bool rendered = false;
    std::string text;       // the list's log text, unless it is the host's own
    std::string_view view;  // the log text, in `text` or in the host package's texts
};

/// The slot of a baseline list for the package at `package`, emptied when it held another's.
ListOutcome& outcome_of(std::vector<ListOutcome>& outcomes, const BaselineTexts& texts, std::size_t package) {
    ListOutcome& outcome = outcomes[texts.list_id];
    if (outcome.package != package) {
        outcome.package = package;
        outcome.checked = false;
        outcome.rendered = false;
    }
    return outcome;
}

/// Whether a baseline list holds the texts of the host's array in the same order.
bool same_as_host(const json::array& host, const TextSet& set, const BaselineTexts& record) {
    const json::array& texts = *record.texts;
    if (texts.size() != host.size()) {
        return false;
    }
    if (set.size() == host.size()) {
        // No duplicates: the set keeps the array's order, with the hashes already made.
        for (std::size_t i = 0; i < host.size(); ++i) {
            if (set.hash(i) != record.hashes[i]) {
                return false;
            }
        }
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (texts[i].get_string() != host[i].get_string()) {
            return false;
        }
    }
    return true;
}

/// The log text of a baseline list: the host's text when the lists are the same, else made once
/// per package and list.
std::string_view record_list_text(ListOutcome& outcome, const BaselineTexts& record, const json::value& host,
                                  const TextSet& host_set, std::string_view host_text) {
    if (!outcome.rendered) {
        if (same_as_host(host.get_array(), host_set, record)) {
            outcome.view = host_text;
        } else {
            outcome.text.clear();
            {
                TextOut out(outcome.text);
                put_array(out, *record.texts);
            }
            outcome.view = outcome.text;
        }
        outcome.rendered = true;
    }
    return outcome.view;
}

/// The map text of the finished result, as map_text writes it, over what `text` holds: `head`
/// holds the members before "rpm_detail_list", whose entries are the reported packages with
/// their match results. The list texts that the tests made already are used again.
void result_text(std::string& text, const json::object& head, const json::object& packages,
                 std::span<const ListsText> lists, std::span<const std::int32_t> results) {
    const std::vector<std::string>& names = QZJudger::match_results();
    // Not reserved from the sizes of all texts: reading them twice costs more than the string's
    // own growth, and a text that held an earlier result seldom needs to grow.
    std::size_t size = 0;
    for (const ListsText& texts : lists) {
        size += texts.text.size();
    }
    text.reserve(size + 64 * packages.size());
    TextOut out(text, TextOut::Overwrite{});
    out.put('{');
    put_members(out, head);
    out.put(", \"rpm_detail_list\" => {");
    std::size_t index = 0;
    for (const auto& reported : packages) {
        if (index > 0) {
            out.put(", ");
        }
        out.quoted(reported.key());
        out.put(" => {");
        const ListsText& texts = lists[index];
        const std::string& result = names[static_cast<std::size_t>(results[index])];
        bool first = true;
        bool has_result = false;
        for (const auto& member : reported.value().get_object()) {
            if (!first) {
                out.put(", ");
            }
            first = false;
            out.quoted(member.key());
            out.put(" => ");
            if (member.key() == "match_result") {
                out.quoted(result);
                has_result = true;
            } else if (&member.value() == texts.provides) {
                out.put(texts.provides_text());
            } else if (&member.value() == texts.files) {
                out.put(texts.files_text());
            } else {
                put_value(out, member.value(), true);
            }
        }
        if (!has_result) {
            if (!first) {
                out.put(", ");
            }
            out.put("\"match_result\" => ");
            out.quoted(result);
        }
        out.put('}');
        ++index;
    }
    out.put("}}");
}

}  // namespace

bool QZJudger::compare_sets(std::string_view name, const TextSet& host, const BaselineTexts& baseline) const {
    std::string line;
    const bool passed = set_rest(name, host, baseline, line);
    logger->debug(std::move(line));
    return passed;
}

json::object QZJudger::compare_version_similar(JudgeInput input) const {
    const std::vector<std::string>& results = match_results();
    const auto total = static_cast<std::int32_t>(base_rpm_list.size());
    logger->info("recv pkgs: " + std::to_string(input.rpm_list.size()));

    json::object judge_result;
    judge_result.emplace("host_ip", input.host_ip);
    judge_result.emplace("host_id", input.host_id);
    judge_result.emplace("host_type", input.host_type);

    if (input.rpm_list.empty()) {
        judge_result.emplace("judge_result", "nonmatching");
        judge_result.emplace("matching_rpm_list", json::object());
        judge_result.emplace("rpm_detail_list", json::object());
        logger->info("rpmlist is empty, do not compare. Quit:\n " + map_text(judge_result));
        return judge_result;
    }

    // The architecture test depends on the baseline alone, so it is made once per report.
    std::vector<const Baseline*> baselines;
    std::size_t table_size = 0;
    if (input.base_data != nullptr) {
        table_size = input.base_data->size();
        for (std::size_t i = 0; i < table_size; ++i) {
            const Baseline& baseline = (*input.base_data)[i];
            if (baseline.version().find(input.host_arch) != std::string::npos) {
                baselines.push_back(&baseline);
            }
        }
    }

    std::vector<std::int32_t> matched_in(baselines.size(), 0);
    std::vector<std::size_t> first_matches;  // baselines in the order of their first match
    const auto count_match = [&](std::size_t b) {
        if (matched_in[b]++ == 0) {
            first_matches.push_back(b);
        }
    };
    std::array<std::int32_t, 3> counts{};
    std::vector<ListOutcome> provides_outcomes(table_size);
    std::vector<ListOutcome> files_outcomes(table_size);
    // Per package, for the result and its map text once all packages are judged.
    std::vector<std::int32_t> package_results;
    package_results.reserve(input.rpm_list.size());
    std::vector<ListsText> package_lists(input.rpm_list.size());

    std::size_t index = 0;
    for (const auto& reported : input.rpm_list) {
        const std::string_view name = reported.key();
        const std::uint64_t name_hash = text_hash(name);
        HostPackage package(name, reported.value());
        std::int32_t result = -1;  // no detail entry yet

        for (std::size_t b = 0; b < baselines.size(); ++b) {
            const Baseline& baseline = *baselines[b];
            const std::string_view version = baseline.version();
            std::size_t position = 0;
            if (baseline.find_record(name, name_hash, position) == nullptr) {
                logger->info(concat({name, "=> is not at repo: ", version}));
                continue;
            }

            const BaselineRecord& record = baseline.record(position);
            std::int32_t fresh = -1;
            bool counted = false;
            const json::value* host_gpg_id = package.gpg_id();
            const json::value* base_gpg_id = baseline.gpg_id();
            if (present(host_gpg_id) && present(base_gpg_id)) {
                if (!base_gpg_id->is_string()) {
                    fail_baseline(version, "\"gpg_id\" is not a text");
                }
                if (host_gpg_id->is_string() &&
                    equal_ignoring_case(host_gpg_id->get_string(), base_gpg_id->get_string())) {
                    logger->debug(concat({name, " ==> gpg_id is same ", host_gpg_id->get_string()}));
                    fresh = same_position;
                }
            }

            if (fresh == -1) {
                const json::value* host_version = package.version();
                if (present(host_version)) {
                    const json::value* base_version = record_member(baseline, name, record, &BaselineRecord::version);
                    if (base_version != nullptr) {
                        if (!record.version_is_text) {
                            fail_record(version, name, "has \"version\" not a text");
                        }
                        if (host_version->is_string() && package.version_hash() == record.version_hash &&
                            host_version->get_string() == base_version->get_string()) {
                            logger->debug(concat({name, " ==>version is same ", host_version->get_string()}));
                            fresh = similar_position;
                        }
                    }
                }
            }

            if (fresh == -1) {
                const json::value* host_provides = package.provides();
                const json::value* base_provides =
                    host_provides ? record_member(baseline, name, record, &BaselineRecord::provides) : nullptr;
                const json::value* host_files = base_provides ? package.files() : nullptr;
                const json::value* base_files =
                    host_files ? record_member(baseline, name, record, &BaselineRecord::files) : nullptr;
                // A host member given as a single text has no elements to set against the record.
                const bool comparable =
                    base_files != nullptr && host_provides->is_array() &&
                    host_provides->get_array().size() >=
                        element_count(baseline, name, "provides", record.provides_count) &&
                    host_files->is_array() &&
                    host_files->get_array().size() >= element_count(baseline, name, "files", record.files_count);
                if (!comparable) {
                    logger->info(concat({"not compare result in ", version}));
                    continue;
                }
                const TextSet& provides = package.provides_set();
                const BaselineTexts record_provides = record_set(baseline, name, position, false);
                const TextSet& files = package.files_set();
                const BaselineTexts record_files = record_set(baseline, name, position, true);
                ListOutcome& provides_outcome = outcome_of(provides_outcomes, record_provides, index);
                ListOutcome& files_outcome = outcome_of(files_outcomes, record_files, index);
                const auto sets_pass = [&](ListOutcome& outcome, const TextSet& host, const BaselineTexts& texts) {
                    if (!outcome.checked) {
                        outcome.passed = set_rest(name, host, texts, outcome.set_line);
                        outcome.checked = true;
                    }
                    logger->debug(std::string(outcome.set_line));
                    return outcome.passed;
                };
                const bool similar = sets_pass(provides_outcome, provides, record_provides) &&
                                     sets_pass(files_outcome, files, record_files);

                // The verdict line carries all four lists, tens of kilobytes: their texts are made
                // once per package and list, and the line is put together in one go.
                const ListsText& host_lists = package.lists_text();
                const std::string_view base_provides_text = record_list_text(
                    provides_outcome, record_provides, *host_provides, provides, host_lists.provides_text());
                const std::string_view base_files_text =
                    record_list_text(files_outcome, record_files, *host_files, files, host_lists.files_text());
                const std::string_view verdict =
                    similar ? " ==>provides and files is similar: " : " ==>provides and files is not similar: ";
                std::string line;
                line.reserve(name.size() + verdict.size() + host_lists.text.size() + 3 + base_provides_text.size() +
                             4 + base_files_text.size());
                line.append(name).append(verdict).append(host_lists.text).append(" | ");
                line.append(base_provides_text).append(" && ").append(base_files_text);
                if (!similar) {
                    logger->debug(std::move(line));
                    logger->info(concat({"not compare result in ", version}));
                    continue;
                }
                fresh = similar_position;
                count_match(b);
                counted = true;
                logger->debug(std::move(line));
            }

            if (!counted) {
                count_match(b);
            }
            if (result == -1) {
                // The detail entry is made now: every member of the package must be of its kind.
                package.check_members();
                result = fresh;
            } else {
                const std::int32_t optimum = get_optimum_result(results, results[result], results[fresh]);
                result = optimum != -1 ? optimum : fresh;
            }
            logger->info(concat({"***", name, "=> ", results[result]}));
        }

        if (result == -1) {
            logger->info(concat({name, "=>all repo is not matched"}));
            package.check_members();
            result = different_position;
        }
        ++counts[result];
        package_results.push_back(result);
        if (package.has_lists_text()) {
            package_lists[index] = package.take_lists_text();
        }
        ++index;
    }

    logger->debug(std::to_string(counts[same_position]) + " | " + std::to_string(counts[similar_position]) + " | " +
                  std::to_string(counts[different_position]) + " | " + std::to_string(total));
    const double same_ratio = static_cast<double>(counts[same_position]) / static_cast<double>(total);
    const double close_ratio =
        static_cast<double>(counts[same_position] + counts[similar_position]) / static_cast<double>(total);

    json::object matching;
    for (const std::size_t b : first_matches) {
        matching.emplace(baselines[b]->version(), std::to_string(matched_in[b]));
    }
    logger->debug(map_text(matching) + " | " + format_double(same_ratio) + " | " + format_double(close_ratio));

    const char* host_class = "nonmatching";
    if (same_ratio > similarity_ratio) {
        host_class = "noncustomized";
    } else if (close_ratio > similarity_ratio) {
        host_class = "customized";
    }
    judge_result.emplace("judge_result", host_class);
    judge_result.emplace("matching_rpm_list", std::move(matching));
    // The last line is the whole result, the reported packages with their match results: it is
    // written from the packages as they are, before they become the detail entries.
    std::string last_line = logger->take_line_buffer();
    result_text(last_line, judge_result, input.rpm_list, package_lists, package_results);
    package_lists.clear();

    json::object details;
    details.reserve(input.rpm_list.size());
    index = 0;
    for (auto& reported : input.rpm_list) {
        // The input is ours: the reported package becomes its own detail entry, without a copy.
        reported.value().get_object()["match_result"] = results[static_cast<std::size_t>(package_results[index++])];
        details.emplace(reported.key(), std::move(reported.value()));
    }
    judge_result.emplace("rpm_detail_list", std::move(details));
    logger->debug(std::move(last_line));
    return judge_result;
}

}  // namespace qz
