#pragma once
// The baselines table of the judge side: every baseline file read at server start, indexed once
// so that each report only probes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "judger/text_set.hpp"

namespace qz {

/// The texts of one baseline record's "provides" or "files", as a set for the comparison: the
/// array as stored (duplicates included) with the hash of every element.
struct BaselineTexts {
    const json::array* texts = nullptr;
    std::span<const std::uint64_t> hashes;
    /// The table position of the first loaded baseline whose record of the same name holds this
    /// very list (the same texts in the same order): lists with one id give one outcome.
    std::uint32_t list_id = 0;
};

/// What the tests read of one baseline record, found once when the baseline is loaded.
struct BaselineRecord {
    bool object = false;  // whether the record is an object; nothing below is set otherwise
    // The members "version", "provides" and "files"; null when absent or JSON null.
    const json::value* version = nullptr;
    const json::value* provides = nullptr;
    const json::value* files = nullptr;
    // The element counts of "provides" and "files" (of an array or an object), -1 for another
    // kind.
    std::int64_t provides_count = -1;
    std::int64_t files_count = -1;
    // Whether "version" is a text, and its text_hash: most versions differ from the host's, which
    // then shows without reaching into the record.
    bool version_is_text = false;
    std::uint64_t version_hash = 0;
};

/// One entry of the baselines table: its baseline version, the `BaselineData` as read from the
/// file, and the hashes of every record's "provides" and "files", computed once so that each
/// report only probes. (The baseline builder, `BaseLine`, writes these files; this is the judge's
/// read-only view of one.)
class LoadedBaseline {
public:
    LoadedBaseline(std::string version, json::object data);
    LoadedBaseline(const LoadedBaseline&) = delete;
    LoadedBaseline& operator=(const LoadedBaseline&) = delete;

    const std::string& version() const { return version_; }
    const json::object& data() const { return data_; }
    /// The top-level "gpg_id" value, or null when there is none.
    const json::value* gpg_id() const { return gpg_id_; }

    /// The member of `data()` named `name` (whose text_hash is `hash`), or null; `position`
    /// receives its place in `data()`.
    const json::value* find_record(std::string_view name, std::uint64_t hash, std::size_t& position) const;
    /// "provides" (files == false) or "files" of the record at `position` as hashed texts; the
    /// texts are null unless the record is an object whose member is an array of texts.
    BaselineTexts record_texts(std::size_t position, bool files) const;
    const BaselineRecord& record(std::size_t position) const { return records_[position].members; }

    /// Gives every record list its id against the baselines loaded before this one (`earlier`,
    /// in load order; this one's own position is earlier.size()).
    void link(std::span<const std::unique_ptr<LoadedBaseline>> earlier);

private:
    struct Slice {
        std::uint32_t begin = 0;
        std::uint32_t size = 0;
        bool valid = false;
        std::uint32_t list_id = 0;
        std::uint64_t fingerprint = 0;  // of the element hashes, to tell most unequal lists apart
    };
    struct RecordIndex {
        BaselineRecord members;
        Slice provides;
        Slice files;
    };

    void index();
    Slice slice_of(const json::value* member);
    bool same_list(std::size_t position, bool files, const LoadedBaseline& other, std::size_t other_position) const;

    std::string version_;
    json::object data_;
    const json::value* gpg_id_ = nullptr;
    std::vector<RecordIndex> records_;  // by position in data_
    // The member names of data_ in its order, over copies of them side by side: a lookup then
    // stays in memory of its own rather than reaching into the keys spread over the tree.
    std::string names_text_;
    TextSet names_;
    std::vector<std::uint64_t> hashes_;
};

/// The baselines loaded at server start, by baseline version, in load order. Built once per
/// judge run and only read afterwards; every judge input shares the one table.
class BaselinesTable {
public:
    /// Enters a baseline; one with the same version is replaced and keeps its place.
    void set(std::string version, json::object data);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const LoadedBaseline& operator[](std::size_t position) const { return *entries_[position]; }

private:
    std::vector<std::unique_ptr<LoadedBaseline>> entries_;
};

}  // namespace qz
