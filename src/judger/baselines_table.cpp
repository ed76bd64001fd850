// The baselines table: each baseline indexed when it is entered (names, the members the tests
// read, the hashes of every list), and the lists that baselines share found once.

#include "judger/baselines_table.hpp"

#include <algorithm>

namespace qz {

namespace {

/// A record member that the tests can use: null when absent or JSON null.
const json::value* present_member(const json::object& record, std::string_view key) {
    // JSON null counts as absent, so a test sees null either way.
    const json::value* found = record.if_contains(key);
    return found != nullptr && !found->is_null() ? found : nullptr;
}

/// The element count of an array or an object, -1 for another kind (or none).
std::int64_t count_of(const json::value* value) {
    // For example, ["a","b"] gives 2 and {"k":1} gives 1, while a text, a number or a missing
    // member gives -1.
    if (value != nullptr && value->is_array()) {
        return static_cast<std::int64_t>(value->get_array().size());
    }
    if (value != nullptr && value->is_object()) {
        return static_cast<std::int64_t>(value->get_object().size());
    }
    return -1;
}

// The pointers lead into the record inside data_ and stay valid for as long as the baseline lives.
BaselineRecord members_of(const json::object& record) {
    BaselineRecord members;
    members.object = true;
    members.version = present_member(record, "version");
    members.provides = present_member(record, "provides");
    members.files = present_member(record, "files");
    members.version_is_text = members.version != nullptr && members.version->is_string();
    // The hash is 0 when the version is not text; version_is_text tells that apart from a real
    // hash.
    members.version_hash = members.version_is_text ? text_hash(members.version->get_string()) : 0;
    members.provides_count = count_of(members.provides);
    members.files_count = count_of(members.files);
    return members;
}

}  // namespace

LoadedBaseline::LoadedBaseline(std::string version, json::object data)
    : version_(std::move(version)), data_(std::move(data)) {
    index();
}

LoadedBaseline::Slice LoadedBaseline::slice_of(const json::value* member) {
    Slice slice;
    if (member == nullptr || !member->is_array()) {
        return slice;
    }
    // A list counts only if every element is text. This is checked before any hash is pushed, so
    // an invalid list adds nothing to hashes_.
    for (const auto& element : member->get_array()) {
        if (!element.is_string()) {
            return slice;
        }
    }
    // An offset into the shared hashes_ rather than a pointer, since later pushes may reallocate
    // the vector.
    slice.begin = static_cast<std::uint32_t>(hashes_.size());
    // Seeded with the length, with each hash folded in by xor and then multiply, so order counts:
    // ["a","b"] and ["b","a"] usually differ.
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
}

void LoadedBaseline::index() {
    gpg_id_ = data_.if_contains("gpg_id");
    // Every member gets an entry. A record that is not an object keeps the defaults: object false
    // and invalid slices.
    records_.assign(data_.size(), RecordIndex{});
    // The names are looked up once per reported package and baseline: a compact hashed index
    // of them stays in the cache where the object's own buckets and keys would not.
    std::size_t names_size = 0;
    for (const auto& member : data_) {
        names_size += member.key().size();
    }
    names_text_.clear();
    names_text_.reserve(names_size);  // never moves: the set views it
    // Rebuilt from empty, so indexing again holds no stale views.
    names_ = TextSet();
    std::size_t position = 0;
    for (const auto& member : data_) {
        const std::size_t begin = names_text_.size();
        names_text_.append(member.key());
        // Names go in in data_'s order; find_record then uses the position the set returns to
        // index data_ and records_.
        names_.insert(std::string_view(names_text_).substr(begin));
        if (const json::object* record = member.value().if_object()) {
            RecordIndex& indexed = records_[position];
            indexed.members = members_of(*record);
            indexed.provides = slice_of(indexed.members.provides);
            indexed.files = slice_of(indexed.members.files);
        }
        ++position;
    }
}

const json::value* LoadedBaseline::find_record(std::string_view name, std::uint64_t hash, std::size_t& position) const {
    const std::size_t found = names_.find(name, hash);
    if (found == TextSet::npos) {
        return nullptr;
    }
    position = found;
    return &data_.begin()[found].value();
}

BaselineTexts LoadedBaseline::record_texts(std::size_t position, bool files) const {
    const RecordIndex& record = records_[position];
    const Slice& slice = files ? record.files : record.provides;
    // An invalid slice means the record is not an object, or its member is absent, not an array,
    // or holds a non-text element; the result has null texts, no hashes and list id 0.
    if (!slice.valid) {
        return {};
    }
    // Not null here: slice_of gives valid slices only for present arrays.
    const json::value& member = files ? *record.members.files : *record.members.provides;
    return {&member.get_array(), std::span<const std::uint64_t>(hashes_.data() + slice.begin, slice.size),
            slice.list_id};
}

bool LoadedBaseline::same_list(std::size_t position, bool files, const LoadedBaseline& other,
                               std::size_t other_position) const {
    const Slice& mine = files ? records_[position].files : records_[position].provides;
    const Slice& theirs = files ? other.records_[other_position].files : other.records_[other_position].provides;
    // Length and fingerprint turn away most unequal lists without touching their texts.
    if (!mine.valid || !theirs.valid || mine.size != theirs.size || mine.fingerprint != theirs.fingerprint) {
        return false;
    }
    const BaselineTexts a = record_texts(position, files);
    const BaselineTexts b = other.record_texts(other_position, files);
    // Matching hashes are still confirmed text by text, since different texts can share a hash.
    // The lengths are equal here, so b's range is long enough.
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

void LoadedBaseline::link(std::span<const std::unique_ptr<LoadedBaseline>> earlier) {
    // This baseline's own table position, kept by any list that matches no earlier one.
    const auto own = static_cast<std::uint32_t>(earlier.size());
    std::size_t position = 0;
    for (const auto& member : data_) {
        RecordIndex& record = records_[position];
        record.provides.list_id = own;
        record.files.list_id = own;
        // Hashed once per name and reused for the lookup in each earlier baseline.
        const std::uint64_t name_hash = text_hash(member.key());
        // Equal lists share the id of the first of them, so only lists that kept their own id
        // need comparing.
        for (std::uint32_t e = 0; e < own; ++e) {
            const bool provides_open = record.provides.valid && record.provides.list_id == own;
            const bool files_open = record.files.valid && record.files.list_id == own;
            if (!provides_open && !files_open) {
                break;
            }
            const LoadedBaseline& other = *earlier[e];
            std::size_t other_position = 0;
            if (other.find_record(member.key(), name_hash, other_position) == nullptr) {
                continue;
            }
            const RecordIndex& theirs = other.records_[other_position];
            // Compares only with an earlier list that kept its own id: a list sharing an older id
            // was already met at that smaller e. For example, if C's "x" equals B's, and B's holds
            // id 0, then it equals A's too; at e=0 C takes id 0 and stops comparing.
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
    // Finds an existing baseline with this version, or else stops at the end.
    while (position < entries_.size() && entries_[position]->version() != version) {
        ++position;
    }
    auto baseline = std::make_unique<LoadedBaseline>(std::move(version), std::move(data));
    if (position < entries_.size()) {
        // The replacement keeps the old position, so list ids, which are positions, still mean the
        // same baseline.
        entries_[position] = std::move(baseline);
    } else {
        entries_.push_back(std::move(baseline));
    }
    // The baselines after a replaced one may have shared its lists: they are linked anew.
    const std::span<const std::unique_ptr<LoadedBaseline>> all(entries_);
    // Baselines before `position` keep their ids, since link only looks at earlier ones. The rest
    // are relinked in order, so each sees final ids; replacing position 1 of 3 links 1 against
    // first(1), then 2 against first(2).
    for (std::size_t i = position; i < entries_.size(); ++i) {
        entries_[i]->link(all.first(i));
    }
}

}  // namespace qz
