/*
 * Turns YAML text into a JSON value with libyaml. A reader pulls parser events one at a time and
 * builds scalars, sequences and mappings by recursive descent, resolving plain scalars by the core
 * schema. Each read step leaves the one current event at the last event of the node it read, so
 * callers call next() before the following node. Aliases copy anchored nodes, and mapping keys
 * always keep their written text.
 */
#include "common/yaml.hpp"

#include <yaml.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/fs.hpp"
#include "common/regex.hpp"

namespace qz {

namespace {

struct YamlParser {
    yaml_parser_t parser{};
    // libyaml returns 0 when it cannot allocate its parser state, which is reported as bad_alloc;
    // the destructor frees that state.
    YamlParser() {
        if (yaml_parser_initialize(&parser) == 0) {
            throw std::bad_alloc();
        }
    }
    ~YamlParser() { yaml_parser_delete(&parser); }
    YamlParser(const YamlParser&) = delete;
    YamlParser& operator=(const YamlParser&) = delete;
};

struct YamlEvent {
    yaml_event_t event{};
    // Set only after a successful parse, so reset deletes an event exactly once and never one the
    // parser failed to fill.
    bool held = false;
    ~YamlEvent() { reset(); }
    void reset() {
        if (held) {
            yaml_event_delete(&event);
            held = false;
        }
    }
};

// Resolution of plain scalars by the YAML 1.2 core schema.
json::value resolve_plain(const std::string& text) {
    // Each pattern is anchored with \A and \z, so the whole scalar must match; all are compiled
    // once, on the first call.
    static const Regex null_re(R"(\A(~|null|Null|NULL|)\z)");
    static const Regex true_re(R"(\A(true|True|TRUE)\z)");
    static const Regex false_re(R"(\A(false|False|FALSE)\z)");
    static const Regex int_re(R"(\A[-+]?[0-9]+\z)");
    static const Regex oct_re(R"(\A0o[0-7]+\z)");
    static const Regex hex_re(R"(\A0x[0-9a-fA-F]+\z)");
    static const Regex float_re(R"(\A[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?\z)");
    static const Regex inf_re(R"(\A[-+]?\.(inf|Inf|INF)\z)");
    static const Regex nan_re(R"(\A\.(nan|NaN|NAN)\z)");

    // The empty alternative makes an empty plain scalar null; null and booleans are tested before
    // any number form.
    if (null_re.search(text)) {
        return nullptr;
    }
    if (true_re.search(text)) {
        return true;
    }
    if (false_re.search(text)) {
        return false;
    }
    try {
        if (int_re.search(text)) {
            // A negative magnitude may reach 2^63: 0 - magnitude wraps in unsigned arithmetic and
            // the cast gives the int64 minimum, as for "-9223372036854775808".
            const bool negative = text[0] == '-';
            const std::string digits = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
            // stoull raises out_of_range past 2^64 - 1, which the handler below turns into text.
            const unsigned long long magnitude = std::stoull(digits);
            if (negative) {
                if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL) {
                    return static_cast<std::int64_t>(0 - magnitude);
                }
            } else if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
                // Positive values above the int64 maximum are kept as uint64.
                return static_cast<std::int64_t>(magnitude);
            } else {
                return static_cast<std::uint64_t>(magnitude);
            }
            // Only a negative integer below the int64 minimum reaches here, and it becomes a
            // double.
            return json::value(std::stod(text));
        }
        if (oct_re.search(text)) {
            // Base 8 after the "0o" prefix: "0o17" gives 15.
            return static_cast<std::int64_t>(std::stoll(text.substr(2), nullptr, 8));
        }
        if (hex_re.search(text)) {
            // Only a lowercase "x" is taken: "0x1F" gives 31, while "0X1F" falls through to text.
            return static_cast<std::int64_t>(std::stoll(text.substr(2), nullptr, 16));
        }
    } catch (const std::out_of_range&) {
        return json::value(text);  // too large for any integer type: kept as written
    }
    // Integers were returned above, so this takes forms such as "1.", ".5" and "2e3".
    if (float_re.search(text)) {
        return json::value(std::strtod(text.c_str(), nullptr));
    }
    if (inf_re.search(text)) {
        return json::value(text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity());
    }
    if (nan_re.search(text)) {
        return json::value(std::numeric_limits<double>::quiet_NaN());
    }
    // Anything unmatched, such as "yes" or "1_000", stays text.
    return json::value(text);
}

class YamlReader {
public:
    // The parser reads `text` in place, so it must stay alive while the reader is used.
    YamlReader(std::string_view text, std::string source, YamlNumbers numbers)
        : source_(std::move(source)), numbers_(numbers) {
        yaml_parser_set_input_string(&parser_.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }

    json::value read_document() {
        expect(YAML_STREAM_START_EVENT);
        next();
        if (event_.event.type == YAML_STREAM_END_EVENT) {
            return nullptr;  // an empty file is an empty document
        }
        if (event_.event.type != YAML_DOCUMENT_START_EVENT) {
            fail("expected a document");
        }
        next();
        // read_node leaves the root's last event current, so the next event must end the document.
        json::value root = read_node(numbers_);
        next();
        if (event_.event.type != YAML_DOCUMENT_END_EVENT) {
            fail("expected the end of the document");
        }
        // The file is one document: a second one is an error, whatever it holds.
        next();
        if (event_.event.type != YAML_STREAM_END_EVENT) {
            const auto& mark = event_.event.start_mark;
            throw std::runtime_error(source_ + ": YAML error: found a second document at line " +
                                     std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1));
        }
        return root;
    }

private:
    void next() {
        // The previous event is freed before libyaml fills the same storage with the next one.
        event_.reset();
        if (yaml_parser_parse(&parser_.parser, &event_.event) == 0) {
            const auto& p = parser_.parser;
            std::string message = source_ + ": YAML error: " + (p.problem ? p.problem : "unknown problem");
            // libyaml counts lines and columns from 0; messages count from 1.
            message += " at line " + std::to_string(p.problem_mark.line + 1) + ", column " +
                       std::to_string(p.problem_mark.column + 1);
            throw std::runtime_error(message);
        }
        event_.held = true;
    }

    void expect(yaml_event_type_t type) {
        next();
        if (event_.event.type != type) {
            fail("unexpected YAML event");
        }
    }

    [[noreturn]] void fail(const std::string& what) { throw std::runtime_error(source_ + ": " + what); }

    static std::string anchor_of(const unsigned char* anchor) {
        return anchor ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
    }

    // Reads the node whose first event is the current one.
    json::value read_node(YamlNumbers numbers) {
        // Nesting is capped at 512 to bound the recursion; a throw leaves the count unrestored,
        // but the exception ends the read.
        if (++depth_ > 512) {
            fail("YAML nesting too deep");
        }
        const yaml_event_t& e = event_.event;
        json::value node;
        std::string anchor;
        switch (e.type) {
            case YAML_ALIAS_EVENT:
                node = read_alias();
                break;
            case YAML_SCALAR_EVENT:
                anchor = anchor_of(e.data.scalar.anchor);
                node = read_scalar(numbers);
                break;
            case YAML_SEQUENCE_START_EVENT:
                anchor = anchor_of(e.data.sequence_start.anchor);
                node = read_sequence(numbers);
                break;
            case YAML_MAPPING_START_EVENT:
                anchor = anchor_of(e.data.mapping_start.anchor);
                node = read_mapping(numbers);
                break;
            default:
                fail("unexpected YAML event");
        }
        // The anchor is stored only once its node is complete, so an alias to it from inside that
        // node is unknown; a reused anchor name replaces the earlier node for later aliases.
        if (!anchor.empty()) {
            anchors_[anchor] = node;
        }
        --depth_;
        return node;
    }

    // The node an alias names: a copy of the anchored node read before it.
    json::value read_alias() {
        const auto found = anchors_.find(anchor_of(event_.event.data.alias.anchor));
        if (found == anchors_.end()) {
            fail("unknown YAML alias");
        }
        // Returned by value, so each alias gets its own copy of the anchored node.
        return found->second;
    }

    // A scalar: plain ones without a tag resolve to their YAML type, the others are text.
    json::value read_scalar(YamlNumbers numbers) const {
        const auto& scalar = event_.event.data.scalar;
        std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
        // Quoted, block and tagged scalars stay text: '1' and !!int 1 both give the text "1".
        if (scalar.style != YAML_PLAIN_SCALAR_STYLE || scalar.tag != nullptr) {
            return json::value(text);
        }
        json::value node = resolve_plain(text);
        // as_written reverts numbers only, so "1.10" stays "1.10" while "true" still becomes true.
        if (numbers == YamlNumbers::as_written && node.is_number()) {
            node = json::value(text);
        }
        return node;
    }

    // A sequence, from its start event to its end event.
    json::value read_sequence(YamlNumbers numbers) {
        json::array array;
        for (;;) {
            // next() moves to the element's first event and read_node leaves its last one current,
            // so each round reads one element.
            next();
            if (event_.event.type == YAML_SEQUENCE_END_EVENT) {
                break;
            }
            array.push_back(read_node(numbers));
        }
        return array;
    }

    // A mapping, from its start event to its end event.
    json::value read_mapping(YamlNumbers numbers) {
        // Keys that resolve to null or booleans, or that are collections, become text through
        // json_to_text.
        json::object object;
        for (;;) {
            next();
            if (event_.event.type == YAML_MAPPING_END_EVENT) {
                break;
            }
            // Keys become text, a number as it is written: the entries 8.1 and 8.10 stay two.
            const json::value key = read_node(YamlNumbers::as_written);
            // The key's last event is current, so next() reaches the value's first event.
            next();
            json::value value = read_node(numbers);
            // A later duplicate replaces the earlier value in place.
            object[key.is_string() ? std::string(key.get_string()) : json_to_text(key)] = std::move(value);
        }
        return object;
    }

    YamlParser parser_;
    YamlEvent event_;
    std::string source_;
    YamlNumbers numbers_;
    // Anchor names mapped to the nodes they last marked, kept for the whole document.
    std::map<std::string, json::value> anchors_;
    int depth_ = 0;
};

}  // namespace

json::value parse_yaml_text(std::string_view text, const std::string& source, YamlNumbers numbers) {
    // A fresh reader per call, so anchors and depth never carry over between texts.
    YamlReader reader(text, source, numbers);
    return reader.read_document();
}

json::value read_yaml_file(const std::string& path, YamlNumbers numbers) {
    return parse_yaml_text(fs::read_file(path), path, numbers);
}

}  // namespace qz
