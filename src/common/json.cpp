#include "common/json.hpp"

#include <charconv>
#include <cmath>

namespace qz {

json::value parse_json(std::string_view text) {
    boost::system::error_code ec;
    json::value value = json::parse(text, ec);
    if (ec) {
        throw boost::system::system_error(ec);
    }
    return value;
}

std::string format_double(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    std::string text(buffer, end);
    // Always at least one decimal: 1000.0, and 1.0e+15 where the shortest form has an exponent.
    const auto exponent = text.find('e');
    if (text.find('.') == std::string::npos) {
        text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
    }
    return text;
}

std::string json_to_text(const json::value& value) {
    switch (value.kind()) {
    case json::kind::string: return std::string(value.get_string());
    case json::kind::int64: return std::to_string(value.get_int64());
    case json::kind::uint64: return std::to_string(value.get_uint64());
    case json::kind::double_: return format_double(value.get_double());
    case json::kind::bool_: return value.get_bool() ? "true" : "false";
    case json::kind::null: return "";
    default: return json::serialize(value);
    }
}

}  // namespace qz
