#pragma once
// A PCRE2 pattern compiled once (UTF-8 mode unless asked otherwise, JIT where available) and
// searched in text.

#include <cstddef>
#include <memory>
#include <string_view>

namespace qz {

class Regex {
public:
    /// How a subject is taken: as UTF-8 (a character is a code point, and a subject that is no
    /// UTF-8 matches nothing), or byte by byte (any byte is a character).
    enum class Encoding { utf8, bytes };

    explicit Regex(std::string_view pattern, unsigned int options = 0, Encoding encoding = Encoding::utf8);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    /// True when the pattern is found anywhere in `text` (anchors in the pattern apply).
    bool search(std::string_view text) const;

    struct Match {
        bool found = false;
        std::size_t begin = 0;  ///< of the whole match
        std::size_t end = 0;
        std::size_t group_begin[10] = {};
        std::size_t group_end[10] = {};
        bool group_set[10] = {};
    };
    /// The first match at or after `offset`, with up to 9 capture groups.
    Match find(std::string_view text, std::size_t offset = 0) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qz
