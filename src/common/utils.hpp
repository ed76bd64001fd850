#pragma once
// Checks of addresses, ports and absolute paths, and IPv4 text <-> number.

#include <cstdint>
#include <string>

namespace qz {

class Utils {
public:
    static bool is_valid_ip(const std::string& text);
    static bool is_valid_port(std::int32_t port);
    static bool is_valid_absolute_path(const std::string& text);
    /// Raises "Invalid ip format." + text, a number-format error, or an overflow error.
    static std::uint32_t ip_to_num(const std::string& text);
    static std::string num_to_ip(std::uint32_t number);
};

}  // namespace qz
