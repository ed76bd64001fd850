#include "common/json.hpp"

#include <locale.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/piece_pool.hpp"

namespace qz {

namespace {

// The tree is built as Boost's own parser builds it; only the numbers differ. Boost converts a
// long mantissa inexactly and an out-of-range number to infinity, so each number is converted
// again from its text.
class ExactHandler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack stack;
    /// Why a number was refused; the parse then fails with this text.
    std::string fault;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    // Integers that fit in 64 bits are read exactly by Boost.
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        number_.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        number_.clear();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double, json::string_view s, json::error_code& ec) {
        number_.append(s.data(), s.size());
        if (number_.find_first_of(".eE") == std::string::npos) {
            return refuse("an integer does not fit in 64 bits", ec);
        }
        // strtod rounds correctly, also where the mantissa is long; the C locale keeps "." the
        // decimal point whatever the process's locale is.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        const double value = strtod_l(number_.c_str(), nullptr, c_locale);
        number_.clear();
        if (std::isinf(value)) {
            return refuse("a number is beyond the range of a double", ec);
        }
        stack.push_double(value);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    bool refuse(const char* why, json::error_code& ec) {
        fault = why;
        ec = json::error::exception;
        return false;
    }

    std::string number_;  // the text of the number being read, when it came in parts
};

void write_value(std::string& out, const json::value& value, json::serializer& strings);

// The writers of single values are kept out of line: their locals would otherwise sit in every
// level of the recursion over arrays and objects (in a sanitized build, some 1.5 KiB a level).
[[gnu::noinline]] void write_text(std::string& out, json::string_view text, json::serializer& strings) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    });
    if (plain) {
        out.push_back('"');
        out.append(text.data(), text.size());
        out.push_back('"');
        return;
    }
    // Boost's own escaping, so that texts read the same as everywhere else. It is read straight
    // into the text, which has room for the longest escaped form (six bytes a byte, two quotes):
    // a buffer on the stack would sit in every level of the writer's recursion.
    strings.reset(text);
    const std::size_t used = out.size();
    out.resize(used + 6 * text.size() + 2);
    const json::string_view written = strings.read(out.data() + used, out.size() - used);
    out.resize(used + written.size());
}

template <class Integer>
[[gnu::noinline]] void write_integer(std::string& out, Integer value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

[[gnu::noinline]] void write_double(std::string& out, double value) { out += format_double(value); }

void write_object(std::string& out, const json::object& object, json::serializer& strings) {
    out.push_back('{');
    bool first = true;
    for (const auto& member : object) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        write_text(out, member.key(), strings);
        out.push_back(':');
        write_value(out, member.value(), strings);
    }
    out.push_back('}');
}

void write_value(std::string& out, const json::value& value, json::serializer& strings) {
    switch (value.kind()) {
        case json::kind::object:
            write_object(out, value.get_object(), strings);
            return;
        case json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const json::value& element : value.get_array()) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                write_value(out, element, strings);
            }
            out.push_back(']');
            return;
        }
        case json::kind::string:
            write_text(out, value.get_string(), strings);
            return;
        case json::kind::int64:
            write_integer(out, value.get_int64());
            return;
        case json::kind::uint64:
            write_integer(out, value.get_uint64());
            return;
        case json::kind::double_:
            write_double(out, value.get_double());
            return;
        case json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            return;
        case json::kind::null:
            out += "null";
            return;
    }
}

}  // namespace

std::string to_json_text(const json::value& value) {
    std::string out;
    json::serializer strings;
    write_value(out, value, strings);
    return out;
}

std::string to_json_text(const json::object& object) {
    std::string out;
    append_json_text(out, object);
    return out;
}

void append_json_text(std::string& out, const json::object& object) {
    json::serializer strings;
    write_object(out, object, strings);
}

namespace {

// One document fed to the exact parser in any number of pieces.
class PieceParser {
public:
    explicit PieceParser(bool allow_invalid_utf8 = false) : parser_(options(allow_invalid_utf8)) {
        parser_.handler().stack.reset();
    }

    void write(std::string_view piece) {
        if (ec_) {
            return;
        }
        // Once the document is whole, the parser would take more text for a second document:
        // only blanks may follow.
        if (parser_.done()) {
            if (piece.find_first_not_of(" \t\n\r") != std::string_view::npos) {
                ec_ = json::error::extra_data;
            }
            return;
        }
        const std::size_t used = parser_.write_some(true, piece.data(), piece.size(), ec_);
        if (!ec_ && used < piece.size()) {
            ec_ = json::error::extra_data;
        }
    }

    json::value finish() {
        if (!ec_ && !parser_.done()) {
            parser_.write_some(false, "", 0, ec_);
        }
        if (ec_) {
            if (!parser_.handler().fault.empty()) {
                throw std::invalid_argument(parser_.handler().fault);
            }
            throw boost::system::system_error(ec_);
        }
        return parser_.handler().stack.release();
    }

private:
    static json::parse_options options(bool allow_invalid_utf8) {
        json::parse_options options;
        options.max_depth = json_max_depth;
        options.allow_invalid_utf8 = allow_invalid_utf8;
        return options;
    }

    json::basic_parser<ExactHandler> parser_;
    boost::system::error_code ec_;
};

}  // namespace

json::value parse_json(std::string_view text) {
    PieceParser parser;
    parser.write(text);
    return parser.finish();
}

json::value parse_json(std::vector<std::string>&& pieces) {
    std::size_t next = 0;
    return parse_json([&](std::string& piece) {
        if (next == pieces.size()) {
            return false;
        }
        piece = std::move(pieces[next++]);
        return true;
    });
}

json::value parse_json(const std::function<bool(std::string&)>& next_piece) {
    PieceParser parser;
    std::string piece;
    while (next_piece(piece)) {
        parser.write(piece);
        piece_pool::give_back(std::move(piece));
    }
    return parser.finish();
}

json::value parse_json_bytes(std::string_view text) {
    PieceParser parser(true);
    parser.write(text);
    return parser.finish();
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
        case json::kind::string:
            return std::string(value.get_string());
        case json::kind::int64:
            return std::to_string(value.get_int64());
        case json::kind::uint64:
            return std::to_string(value.get_uint64());
        case json::kind::double_:
            return format_double(value.get_double());
        case json::kind::bool_:
            return value.get_bool() ? "true" : "false";
        case json::kind::null:
            return "";
        default:
            return to_json_text(value);
    }
}

}  // namespace qz
