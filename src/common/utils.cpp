/*
 * Checks IPv4 text, ports and absolute paths against precompiled patterns, and converts dotted
 * IPv4 text to a 32-bit number and back; split serves that conversion.
 */
#include "common/utils.hpp"

#include <cctype>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/regex.hpp"

namespace qz {

namespace {

// Each pattern is a function-local static, compiled on first use and shared by later calls.
const Regex& ip_pattern() {
    static const Regex pattern(R"(((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})(\.((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})){3})");
    return pattern;
}

const Regex& port_pattern() {
    static const Regex pattern(R"(^[1-9]\d*|0$)");
    return pattern;
}

const Regex& absolute_path_pattern() {
    // At least one word character must follow the leading slash, so "/" alone fails while
    // "/usr/lib/" passes.
    static const Regex pattern(R"(^/(\w+/?)+$)");
    return pattern;
}

// An unsigned decimal number with optional white space around it.
std::uint64_t read_unsigned(const std::string& part) {
    std::size_t i = 0;
    while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) {
        ++i;
    }
    std::size_t end = part.size();
    while (end > i && std::isspace(static_cast<unsigned char>(part[end - 1]))) {
        --end;
    }
    // Empty or all-blank text is refused here; only digits are accepted between the trimmed ends,
    // so a sign fails.
    if (i == end) {
        throw std::invalid_argument("Invalid number format: \"" + part + "\"");
    }
    std::uint64_t value = 0;
    for (; i < end; ++i) {
        const char c = part[i];
        if (c < '0' || c > '9') {
            throw std::invalid_argument("Invalid number format: \"" + part + "\"");
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, the value stays at most 2^32 - 1, so the next value * 10 + 9
        // cannot overflow 64 bits.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            throw std::overflow_error("Arithmetic overflow");
        }
    }
    return value;
}

}  // namespace

bool Utils::is_valid_ip(const std::string& text) { return ip_pattern().search(text); }

bool Utils::is_valid_port(std::int32_t port) {
    // The result needs both the pattern match on the decimal text and the range check.
    return port_pattern().search(std::to_string(port)) && port >= 0 && port <= 65535;
}

bool Utils::is_valid_absolute_path(const std::string& text) { return absolute_path_pattern().search(text); }

std::uint32_t Utils::ip_to_num(const std::string& text) {
    if (!is_valid_ip(text)) {
        throw std::invalid_argument("Invalid ip format." + text);
    }
    const std::vector<std::string> parts = split(text, '.');
    static constexpr std::uint64_t weights[4] = {16777216, 65536, 256, 1};
    std::uint64_t total = 0;
    for (int i = 0; i < 4; ++i) {
        total += read_unsigned(parts.at(static_cast<std::size_t>(i))) * weights[i];
        if (total > std::numeric_limits<std::uint32_t>::max()) {
            throw std::overflow_error("Arithmetic overflow");
        }
    }
    return static_cast<std::uint32_t>(total);
}

std::string Utils::num_to_ip(std::uint32_t number) {
    return std::to_string(number >> 24) + "." + std::to_string((number >> 16) & 0xff) + "." +
           std::to_string((number >> 8) & 0xff) + "." + std::to_string(number & 0xff);
}

std::vector<std::string> Utils::split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        // The last piece runs to the end of the text, so empty text gives one empty piece and a
        // trailing separator gives a trailing empty one.
        pieces.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) {
            return pieces;
        }
        start = at + 1;
    }
}

}  // namespace qz
