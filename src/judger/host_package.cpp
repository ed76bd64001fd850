// The reported package's members, checked as the comparison reads them.

#include "judger/host_package.hpp"

#include <stdexcept>
#include <string>

#include "common/control_escape.hpp"

namespace qz {

namespace {

// The message has the form package "name": what, with the name escaped.
[[noreturn]] void fail_package(std::string_view name, std::string_view what) {
    // The message reaches the request log: the report's name has its control characters escaped.
    throw std::invalid_argument("package \"" + escape_controls(std::string(name)) + "\": " + std::string(what));
}

}  // namespace

// Every member read and check_members go through this check, so a package that is not an object
// raises on its first use.
const json::object& HostPackage::object() const {
    if (!value_.is_object()) {
        fail_package(name_, "not an object");
    }
    return value_.get_object();
}

std::uint64_t HostPackage::version_hash() {
    // A separate flag is kept because any hash, 0 included, may be a real result. The version must
    // be present and a text.
    if (!version_hash_made_) {
        version_hash_ = text_hash(version()->get_string());
        version_hash_made_ = true;
    }
    return version_hash_;
}

const TextSet& HostPackage::provides_set() {
    // Built on the first call only. Every baseline then gets the same set by reference.
    if (!provides_made_) {
        provides_ = TextSet(provides()->get_array());
        provides_made_ = true;
    }
    return provides_;
}

const TextSet& HostPackage::files_set() {
    if (!files_made_) {
        files_ = TextSet(files()->get_array());
        files_made_ = true;
    }
    return files_;
}

void HostPackage::check_members() const {
    // Covers every member, including those the tests never read, which the member() reads leave
    // unchecked.
    for (const auto& member : object()) {
        check_member(member.key(), member.value());
    }
}

void HostPackage::check_member(std::string_view key, const json::value& value) const {
    if (value.is_string()) {
        return;
    }
    // An array passes only when each element is a text, so an empty array passes. Numbers,
    // booleans, null and objects fall through to the failure below.
    if (value.is_array()) {
        for (const auto& element : value.get_array()) {
            if (!element.is_string()) {
                fail_package(
                    name_, "member \"" + escape_controls(std::string(key)) + "\" holds an element that is not a text");
            }
        }
        return;
    }
    fail_package(name_, "member \"" + escape_controls(std::string(key)) + "\" is neither a text nor an array of texts");
}

}  // namespace qz
