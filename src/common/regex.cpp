// Wraps a PCRE2 pattern, with the 8-bit code unit width set before pcre2.h is included so that the
// 8-bit functions are chosen. The constructor compiles the pattern once, throwing on a bad one,
// then JIT-compiles it where possible and creates one match block sized for all its groups. Every
// search reuses that block. find runs a match from an offset and copies the whole match and groups
// 1 to 9 into a Match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.hpp"

#include <pcre2.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace qz {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    // One thread runs everything, so one match block per pattern serves every search.
    pcre2_match_data* match = nullptr;
    ~Impl() {
        pcre2_match_data_free(match);
        pcre2_code_free(code);
    }
};

Regex::Regex(std::string_view pattern, unsigned int options, Encoding encoding) : impl_(std::make_unique<Impl>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Invalid UTF-8 in a subject never matches instead of failing the whole search.
    if (encoding == Encoding::utf8) {
        options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    }
    impl_->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    if (impl_->code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::runtime_error("bad regular expression: " + std::string(reinterpret_cast<char*>(message)));
    }
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // an interpreter fallback is fine
    impl_->match = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (impl_->match == nullptr) {
        throw std::bad_alloc();
    }
}

Regex::~Regex() = default;

bool Regex::search(std::string_view text) const { return find(text).found; }

Regex::Match Regex::find(std::string_view text, std::size_t offset) const {
    Match result;
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0,
                               impl_->match, nullptr);
    // A negative code, whether no match or an error, gives the unfound result.
    if (rc <= 0) {
        return result;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(impl_->match);
    result.found = true;
    result.begin = ovector[0];
    result.end = ovector[1];
    // rc is one more than the highest group that took part. For "(a)|(b)" on "b", rc is 3 and
    // group 1 stays unset. Groups above 9 are not copied.
    for (int i = 1; i < rc && i < 10; ++i) {
        const std::size_t at = 2 * static_cast<std::size_t>(i);
        if (ovector[at] != PCRE2_UNSET) {
            result.group_set[i] = true;
            result.group_begin[i] = ovector[at];
            result.group_end[i] = ovector[at + 1];
        }
    }
    return result;
}

}  // namespace qz
