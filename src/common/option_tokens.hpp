#pragma once
// The split of one command-line word into an option's name and the value written into it, shared
// by the tool's own option parse and the HTTP server's.

#include <optional>
#include <string>

namespace qz {

/// An option word as written: the name it gives and the value it carries itself, if any.
struct OptionToken {
    std::string name;
    std::optional<std::string> inline_value;
};

/// Splits `word`, which begins with "-". A word beginning with "--" names the option given by
/// the text before its first "=" and carries the rest as its value (which may be empty:
/// "--passwd=" carries empty text); without "=" the whole word is the name. A word beginning
/// with a single "-" and longer than two characters names the option of its first two
/// characters and carries the rest ("-hx" is "-h" with the value x). "-" and "--" come back as
/// names without a value: what they mean is up to each parser.
OptionToken split_option(const std::string& word);

}  // namespace qz
