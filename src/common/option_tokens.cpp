/*
 * Splits one command-line option word into the name it gives and the value it carries itself.
 */
#include "common/option_tokens.hpp"

namespace qz {

OptionToken split_option(const std::string& word) {
    if (word.starts_with("--")) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) {
            return {.name = word};
        }
        // Splits at the first "=", so "--a=b=c" gives "--a" and "b=c".
        return {.name = word.substr(0, equals), .inline_value = word.substr(equals + 1)};
    }
    if (word.size() > 2) {
        return {.name = word.substr(0, 2), .inline_value = word.substr(2)};
    }
    return {.name = word};
}

}  // namespace qz
