/*
 * Pins down the helpers of Utils, Base and the JSON text functions by their results. It covers
 * which address, port and path texts pass the checks, and how dotted addresses become 32-bit
 * numbers and back. It covers how YAML becomes a JSON tree with typed or as-written scalars from a
 * single document, how path parts are joined and a folder emptied, and how JSON numbers are parsed
 * from their text, written in a shortest form and bounded by a nesting limit.
 */
#include "common/utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "common/base.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

TEST(Utils, Checks) {
    // Accepted here: letters around the four groups, and a group above 255 in the first or last
    // place. Refused: three groups, 256 in every group, and empty text.
    for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{{"10.0.0.1", true},
                                                                               {"255.255.255.255", true},
                                                                               {"a1.2.3.4b", true},
                                                                               {"999.1.1.1", true},
                                                                               {"1.2.3.999", true},
                                                                               {"1.2.3", false},
                                                                               {"10.0.0", false},
                                                                               {"256.256.256.256", false},
                                                                               {"", false}}) {
        EXPECT_EQ(Utils::is_valid_ip(text), valid) << text;
    }
    // Valid ports run from 0 to 65535 inclusive; any negative value, down to INT32_MIN, fails.
    for (const auto& [port, valid] : std::vector<std::pair<std::int32_t, bool>>{
             {0, true}, {1, true}, {22, true}, {65535, true}, {65536, false}, {-1, false}, {INT32_MIN, false}}) {
        EXPECT_EQ(Utils::is_valid_port(port), valid) << port;
    }
    // A lone slash, a relative path, a doubled slash, a hyphen or a dot in a name fails. One
    // trailing newline passes but two do not.
    for (const auto& [path, valid] : std::vector<std::pair<std::string, bool>>{{"/home", true},
                                                                               {"/home/", true},
                                                                               {"/opt/agent_1/bin", true},
                                                                               {"/opt/x\n", true},
                                                                               {"/", false},
                                                                               {"relative/dir", false},
                                                                               {"/a//b", false},
                                                                               {"/opt/my-dir", false},
                                                                               {"/opt/a.b", false},
                                                                               {"/opt/x\n\n", false}}) {
        EXPECT_EQ(Utils::is_valid_absolute_path(path), valid) << path;
    }
}

TEST(Utils, AddressNumbers) {
    EXPECT_EQ(Utils::ip_to_num("10.0.0.255"), 10u * 16777216u + 255u);
    EXPECT_EQ(Utils::num_to_ip(10u * 16777216u + 255u), "10.0.0.255");
    EXPECT_EQ(Utils::ip_to_num("0.0.0.0"), 0u);
    EXPECT_EQ(Utils::ip_to_num("255.255.255.255"), 4294967295u);
    // Surrounding spaces are ignored, and 0x01020304 shows the groups 1, 2, 3, 4 as bytes from
    // high to low.
    EXPECT_EQ(Utils::ip_to_num(" 1.2.3.4 "), 0x01020304u);
    // A group over 255 carries into the group before it. The last group 300 adds 768 + 300 = 1068
    // with the third group 3, the same as 4 × 256 + 44 for 1.2.4.44.
    EXPECT_EQ(Utils::ip_to_num("1.2.3.300"), Utils::ip_to_num("1.2.4.44"));
    EXPECT_EQ(Utils::num_to_ip(0), "0.0.0.0");

    // The message is a fixed prefix with the input appended directly, with no separator.
    try {
        Utils::ip_to_num("abc");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid ip format.abc");
    }
    // 999 in the highest byte exceeds 32 bits, so this is an overflow rather than a format error.
    EXPECT_THROW(Utils::ip_to_num("999.1.1.1"), std::overflow_error);
    // A word before the address makes it a format error.
    EXPECT_THROW(Utils::ip_to_num("host 1.2.3.4"), std::invalid_argument);
}

TEST(Base, YamlKeepsItsTypes) {
    // The second argument names the source and prefixes any error message, as YamlIsOneDocument
    // checks.
    const json::value v = Base::parse_yaml(
        "int: 42\nneg: -7\nfloat: 0.8\nexp: 1e3\nyes: true\nno: False\nnull1: ~\nnull2:\ntext: hello world\n"
        "quoted: \"42\"\nsingle: 'true'\nlist: [a, 1]\nnested:\n  k: v\n1: key number\nbig: 123456789012345678901234\n",
        "test");
    const auto& o = v.as_object();
    // Plain scalars keep YAML types: integers, floats (with or without exponent), true and False
    // as booleans, and ~ or nothing as null.
    EXPECT_EQ(o.at("int"), json::value(42));
    EXPECT_EQ(o.at("neg"), json::value(-7));
    EXPECT_EQ(o.at("float"), json::value(0.8));
    EXPECT_EQ(o.at("exp"), json::value(1000.0));
    EXPECT_EQ(o.at("yes"), json::value(true));
    EXPECT_EQ(o.at("no"), json::value(false));
    EXPECT_TRUE(o.at("null1").is_null());
    EXPECT_TRUE(o.at("null2").is_null());
    EXPECT_EQ(o.at("text"), json::value("hello world"));
    // Quoting makes a scalar a string, whatever it looks like.
    EXPECT_EQ(o.at("quoted"), json::value("42"));
    EXPECT_EQ(o.at("single"), json::value("true"));
    EXPECT_EQ(to_json_text(o.at("list")), "[\"a\",1]");
    EXPECT_EQ(to_json_text(o.at("nested")), "{\"k\":\"v\"}");
    // Object keys are texts, so the key 1 is found as "1".
    EXPECT_EQ(o.at("1"), json::value("key number"));
    // An integer too large for 64 bits is kept as its text rather than failing.
    EXPECT_EQ(o.at("big"), json::value("123456789012345678901234"));
    EXPECT_THROW(Base::parse_yaml("a: [1, 2\n", "bad"), std::runtime_error);
    // Empty input yields null, not an empty object.
    EXPECT_TRUE(Base::parse_yaml("", "empty").is_null());
}

TEST(Base, YamlIsOneDocument) {
    struct Case {
        const char* text;
        const char* tree;  // nullptr: a parse error
    };
    // A second document is an error even when it is well formed or empty. One document may carry
    // its start and end markers, and a comment alone gives null.
    const std::vector<Case> table = {
        // A second document, with a syntax error of its own or without.
        {"repo_base_info_path: 8.10\n---\n[unclosed:\n", nullptr},
        {"a: 1\n---\nb: 2\n", nullptr},
        {"a: 1\n...\n---\na: 2\n", nullptr},
        {"---\na: 1\n---\n", nullptr},
        {"a: [1, 2\n", nullptr},
        // One document, its start and end marked or not.
        {"---\na: 1\n", R"({"a":1})"},
        {"a: 1\n...\n", R"({"a":1})"},
        {"--- \na: 1\n...\n", R"({"a":1})"},
        {"", "null"},
        {"# nothing but a comment\n", "null"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.text);
        if (c.tree == nullptr) {
            try {
                Base::parse_yaml(c.text, "project.yml");
                ADD_FAILURE() << "parsed";
            } catch (const std::runtime_error& e) {
                // Every error message starts with the given name followed by ": YAML error: ".
                EXPECT_TRUE(std::string_view(e.what()).starts_with("project.yml: YAML error: ")) << e.what();
            }
        } else {
            EXPECT_EQ(to_json_text(Base::parse_yaml(c.text, "project.yml")), c.tree);
        }
    }
}

TEST(Base, YamlNumbersCanKeepTheTextAsWritten) {
    // The same text parsed both ways. Typed, number-like scalars become numbers; as_written, each
    // stays the string it was written as. Quoted strings, ~, true and plain words come out alike
    // in both.
    const std::string text =
        "8.10: a\n010: b\n1e3: c\n~: d\ntrue: e\n"
        "v: [8.10, 010, 1e3, 0x1F, 0o17, .inf, -.5, 123456789012345678901234, '8.10', ~, true, text]\n";
    // Keys are texts either way, a number as written.
    const std::string keys = R"({"8.10":"a","010":"b","1e3":"c","":"d","true":"e","v":)";
    // Typed parsing turns 8.10 into 8.1 and 010 into 10, 0x1F into 31 and 0o17 into 15, while the
    // 24-digit integer stays text.
    EXPECT_EQ(to_json_text(Base::parse_yaml(text, "typed")),
              keys + R"([8.1,10,1000.0,31,15,Infinity,-0.5,"123456789012345678901234","8.10",null,true,"text"]})");
    EXPECT_EQ(
        to_json_text(Base::parse_yaml(text, "as written", YamlNumbers::as_written)),
        keys +
            R"(["8.10","010","1e3","0x1F","0o17",".inf","-.5","123456789012345678901234","8.10",null,true,"text"]})");
}

TEST(Base, FormatAndEmpty) {
    // Parts are joined with hyphens; one part stays as it is, and no parts give an empty result.
    EXPECT_EQ(Base::format_file_path({"a", "b", "c"}), "a-b-c");
    EXPECT_EQ(Base::format_file_path({"only"}), "only");
    EXPECT_EQ(Base::format_file_path({}), "");

    test::TempDir dir;
    test::make_dirs(dir / "d/sub");
    test::write_file(dir / "d/file", "x");
    test::write_file(dir / "d/sub/inner", "x");
    test::write_file(dir / "target", "x");
    ::symlink((dir / "target").c_str(), (dir / "d/link").c_str());
    // A trailing slash is accepted. Files and links directly inside are removed, while subfolders
    // and their contents stay; a link is removed itself, not followed.
    Base::empty_dir(dir / "d/");
    EXPECT_EQ(test::list_dir(dir / "d"), std::vector<std::string>{"sub"});
    EXPECT_TRUE(test::exists(dir / "d/sub/inner"));
    EXPECT_TRUE(test::exists(dir / "target")) << "a link loses the link, its target stays";
    // A missing folder passes without an exception.
    Base::empty_dir(dir / "missing");
}

TEST(Json, NumberText) {
    // Whole values get ".0". Large and small ones switch to a mantissa with ".0" and a signed
    // exponent of at least two digits, and infinity and NaN are written as words.
    EXPECT_EQ(format_double(2.0), "2.0");
    EXPECT_EQ(format_double(0.5), "0.5");
    EXPECT_EQ(format_double(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(format_double(1.0 / 0.0), "Infinity");
    EXPECT_EQ(format_double(std::nan("")), "NaN");
    EXPECT_EQ(format_double(1e15), "1.0e+15");
    EXPECT_EQ(format_double(0.0001), "1.0e-04");
    EXPECT_EQ(format_double(-2.5e-300), "-2.5e-300");
    // 1E2 parses as a double, hence 100.0 rather than 100.
    EXPECT_EQ(json_to_text(parse_json("1E2")), "100.0");
}

TEST(Json, NumbersAreTakenFromTheirTextAndWrittenInTheirShortestForm) {
    struct Case {
        std::string text;
        json::kind kind;
        std::string written;
    };
    // Kind follows the text: a dot or exponent gives a double, otherwise int64, or uint64 when
    // only that holds it. "-0" as an integer loses its sign, but "-0.0" keeps it.
    const std::vector<Case> table = {
        {"2.5", json::kind::double_, "2.5"},
        {"0.1", json::kind::double_, "0.1"},
        {"1E2", json::kind::double_, "100.0"},
        {"100.0", json::kind::double_, "100.0"},
        {"1e15", json::kind::double_, "1.0e+15"},
        {"-0.0", json::kind::double_, "-0.0"},
        {"-0", json::kind::int64, "0"},
        {"0", json::kind::int64, "0"},
        {"9223372036854775807", json::kind::int64, "9223372036854775807"},
        {"-9223372036854775808", json::kind::int64, "-9223372036854775808"},
        {"18446744073709551615", json::kind::uint64, "18446744073709551615"},
        // Long mantissas, each a little past the middle between two doubles: rounding to nearest
        // takes the upper one, where Boost's own conversion takes the lower.
        {"1.000000000000000111022302462515654042363166809082031250001", json::kind::double_, "1.0000000000000002"},
        {"1.808810138749181403159026e-140", json::kind::double_, "1.8088101387491814e-140"},
        {"2.2250738585072011e-308", json::kind::double_, "2.225073858507201e-308"},
        {"1.7976931348623157e308", json::kind::double_, "1.7976931348623157e+308"},
        {"4.9e-324", json::kind::double_, "5.0e-324"},
        // Too small for a double: the nearest double is zero.
        {"1e-400", json::kind::double_, "0.0"},
        {"-1e-400", json::kind::double_, "-0.0"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.text);
        const json::value value = parse_json("[" + c.text + "]");
        EXPECT_EQ(value.at(0).kind(), c.kind);
        EXPECT_EQ(to_json_text(value), "[" + c.written + "]");
    }
    // Values that round to infinity, and integers past uint64 above or int64 below, are refused as
    // invalid_argument instead of being clamped or wrapped.
    for (const std::string text : {"1e400", "-1e400", "1.7976931348623159e308", "18446744073709551616",
                                   "-9223372036854775809", "123456789012345678901234567890"}) {
        EXPECT_THROW(parse_json(R"({"a":[)" + text + "]}"), std::invalid_argument) << text;
    }
    // Everything but the numbers is written as Boost.JSON writes it.
    const json::value mixed = parse_json(R"({"k\"ey":["a\nb\u0001\t/",null,true,false,{},[]],"é":"\u00e9","n":-7})");
    EXPECT_EQ(to_json_text(mixed), json::serialize(mixed));
    EXPECT_EQ(to_json_text(mixed.get_object()), json::serialize(mixed));
    // Trailing non-space text and empty input raise Boost's own parse errors, while surrounding
    // whitespace is allowed.
    EXPECT_THROW(parse_json("{} x"), boost::system::system_error);
    EXPECT_THROW(parse_json(""), boost::system::system_error);
    EXPECT_NO_THROW(parse_json(" {} \n"));
}

TEST(Json, NestingIsAcceptedUpToTheLimitAndRefusedBeyondIt) {
    const auto nested = [](std::size_t levels, const char* open, const char* close) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) {
            text += open;
        }
        text += "2.5";
        for (std::size_t i = 0; i < levels; ++i) {
            text += close;
        }
        return text;
    };
    ASSERT_GE(json_max_depth, 1001u);
    for (const auto& [open, close] : std::vector<std::pair<const char*, const char*>>{{"[", "]"}, {"{\"k\":", "}"}}) {
        SCOPED_TRACE(open);
        // json_max_depth levels around 2.5 parse and are written back unchanged. One level more,
        // or a million levels, raises an error instead of overflowing the stack.
        const std::string deepest = nested(json_max_depth, open, close);
        json::value value = parse_json(deepest);
        EXPECT_EQ(to_json_text(value), deepest);
        // Copying and comparing a value at full depth must work too.
        const json::value copy = value;
        EXPECT_EQ(copy, value);
        EXPECT_THROW(parse_json(nested(json_max_depth + 1, open, close)), boost::system::system_error);
        EXPECT_THROW(parse_json(nested(1000000, open, close)), boost::system::system_error);
    }
}

}  // namespace
}  // namespace qz
