#pragma once
// One reported package (a `HostPackage` of the report's "rpm_list") as the baseline tests read
// it, against every baseline in turn.

#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "judger/text_hash.hpp"
#include "judger/text_set.hpp"

namespace qz {

/// One reported package. Its members are checked when first read, and the sets of "provides"
/// and "files" are made once, for every baseline to use. Raises for a package that is not an
/// object, or a member that the tests read (or check_members() reaches) that is neither a text
/// nor an array of texts.
class HostPackage {
public:
    HostPackage(std::string_view name, const json::value& value)
        : name_(name), name_hash_(text_hash(name)), value_(value) {}

    std::string_view name() const { return name_; }
    std::uint64_t name_hash() const { return name_hash_; }
    const json::object& object() const;

    /// The members that the tests read, each a text or an array of texts; null when absent.
    const json::value* gpg_id() { return member(gpg_id_, "gpg_id"); }
    const json::value* version() { return member(version_, "version"); }
    const json::value* provides() { return member(provides_member_, "provides"); }
    const json::value* files() { return member(files_member_, "files"); }
    /// text_hash of "version", which must be a text.
    std::uint64_t version_hash();
    /// The sets of "provides" and "files", which must be arrays.
    const TextSet& provides_set();
    const TextSet& files_set();

    /// Checks every member, as making the package's detail entry needs.
    void check_members() const;

private:
    struct Member {
        bool read = false;
        const json::value* value = nullptr;
    };

    /// Checked on the first read only: every baseline reads the members again.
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
    void check_member(std::string_view key, const json::value& value) const;

    std::string_view name_;
    std::uint64_t name_hash_;
    const json::value& value_;
    Member gpg_id_;
    Member version_;
    Member provides_member_;
    Member files_member_;
    TextSet provides_;
    TextSet files_;
    bool provides_made_ = false;
    bool files_made_ = false;
    std::uint64_t version_hash_ = 0;
    bool version_hash_made_ = false;
};

}  // namespace qz
