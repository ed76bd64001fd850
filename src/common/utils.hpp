#pragma once
// Checks of addresses, ports and absolute paths, and IPv4 text <-> number.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

class Utils {
public:
    static bool is_valid_ip(const std::string& text);
    static bool is_valid_port(std::int32_t port);
    static bool is_valid_absolute_path(const std::string& text);
    /// Raises "Invalid ip format." + text, a number-format error, or an overflow error.
    static std::uint32_t ip_to_num(const std::string& text);
    static std::string num_to_ip(std::uint32_t number);
    /// The pieces of `text` between every `separator`, empty ones kept: "a..b" gives a, "", b.
    static std::vector<std::string> split(std::string_view text, char separator);
};

}  // namespace qz
