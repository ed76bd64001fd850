#include "common/base.hpp"
#include "common/utils.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace qz {
namespace {

TEST(Utils, Checks) {
    for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{
             {"10.0.0.1", true}, {"255.255.255.255", true}, {"a1.2.3.4b", true}, {"999.1.1.1", true},
             {"1.2.3.999", true}, {"1.2.3", false}, {"10.0.0", false}, {"256.256.256.256", false}, {"", false}}) {
        EXPECT_EQ(Utils::is_valid_ip(text), valid) << text;
    }
    for (const auto& [port, valid] : std::vector<std::pair<std::int32_t, bool>>{
             {0, true}, {1, true}, {22, true}, {65535, true}, {65536, false}, {-1, false}, {INT32_MIN, false}}) {
        EXPECT_EQ(Utils::is_valid_port(port), valid) << port;
    }
    for (const auto& [path, valid] : std::vector<std::pair<std::string, bool>>{
             {"/home", true}, {"/home/", true}, {"/opt/agent_1/bin", true}, {"/opt/x\n", true}, {"/", false},
             {"relative/dir", false}, {"/a//b", false}, {"/opt/my-dir", false}, {"/opt/a.b", false},
             {"/opt/x\n\n", false}}) {
        EXPECT_EQ(Utils::is_valid_absolute_path(path), valid) << path;
    }
}

TEST(Utils, AddressNumbers) {
    EXPECT_EQ(Utils::ip_to_num("10.0.0.255"), 10u * 16777216u + 255u);
    EXPECT_EQ(Utils::num_to_ip(10u * 16777216u + 255u), "10.0.0.255");
    EXPECT_EQ(Utils::ip_to_num("0.0.0.0"), 0u);
    EXPECT_EQ(Utils::ip_to_num("255.255.255.255"), 4294967295u);
    EXPECT_EQ(Utils::ip_to_num(" 1.2.3.4 "), 0x01020304u);
    EXPECT_EQ(Utils::ip_to_num("1.2.3.300"), Utils::ip_to_num("1.2.4.44"));
    EXPECT_EQ(Utils::num_to_ip(0), "0.0.0.0");

    try {
        Utils::ip_to_num("abc");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid ip format.abc");
    }
    EXPECT_THROW(Utils::ip_to_num("999.1.1.1"), std::overflow_error);
    EXPECT_THROW(Utils::ip_to_num("host 1.2.3.4"), std::invalid_argument);
}

TEST(Base, YamlKeepsItsTypes) {
    const json::value v = Base::parse_yaml(
        "int: 42\nneg: -7\nfloat: 0.8\nexp: 1e3\nyes: true\nno: False\nnull1: ~\nnull2:\ntext: hello world\n"
        "quoted: \"42\"\nsingle: 'true'\nlist: [a, 1]\nnested:\n  k: v\n1: key number\nbig: 123456789012345678901234\n",
        "test");
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("int"), json::value(42));
    EXPECT_EQ(o.at("neg"), json::value(-7));
    EXPECT_EQ(o.at("float"), json::value(0.8));
    EXPECT_EQ(o.at("exp"), json::value(1000.0));
    EXPECT_EQ(o.at("yes"), json::value(true));
    EXPECT_EQ(o.at("no"), json::value(false));
    EXPECT_TRUE(o.at("null1").is_null());
    EXPECT_TRUE(o.at("null2").is_null());
    EXPECT_EQ(o.at("text"), json::value("hello world"));
    EXPECT_EQ(o.at("quoted"), json::value("42"));
    EXPECT_EQ(o.at("single"), json::value("true"));
    EXPECT_EQ(to_json_text(o.at("list")), "[\"a\",1]");
    EXPECT_EQ(to_json_text(o.at("nested")), "{\"k\":\"v\"}");
    EXPECT_EQ(o.at("1"), json::value("key number"));
    EXPECT_EQ(o.at("big"), json::value("123456789012345678901234"));
    EXPECT_THROW(Base::parse_yaml("a: [1, 2\n", "bad"), std::runtime_error);
    EXPECT_TRUE(Base::parse_yaml("", "empty").is_null());
}

TEST(Base, FormatAndEmpty) {
    EXPECT_EQ(Base::format_file_path({"a", "b", "c"}), "a-b-c");
    EXPECT_EQ(Base::format_file_path({"only"}), "only");
    EXPECT_EQ(Base::format_file_path({}), "");

    test::TempDir dir;
    test::make_dirs(dir / "d/sub");
    test::write_file(dir / "d/file", "x");
    test::write_file(dir / "d/sub/inner", "x");
    test::write_file(dir / "target", "x");
    ::symlink((dir / "target").c_str(), (dir / "d/link").c_str());
    Base::empty_dir(dir / "d/");
    EXPECT_EQ(test::list_dir(dir / "d"), std::vector<std::string>{"sub"});
    EXPECT_TRUE(test::exists(dir / "d/sub/inner"));
    EXPECT_TRUE(test::exists(dir / "target")) << "a link loses the link, its target stays";
    Base::empty_dir(dir / "missing");
}

TEST(Json, NumberText) {
    EXPECT_EQ(format_double(2.0), "2.0");
    EXPECT_EQ(format_double(0.5), "0.5");
    EXPECT_EQ(format_double(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(format_double(1.0 / 0.0), "Infinity");
    EXPECT_EQ(format_double(std::nan("")), "NaN");
    EXPECT_EQ(format_double(1e15), "1.0e+15");
    EXPECT_EQ(format_double(0.0001), "1.0e-04");
    EXPECT_EQ(format_double(-2.5e-300), "-2.5e-300");
    EXPECT_EQ(json_to_text(parse_json("1E2")), "100.0");
}

}  // namespace
}  // namespace qz
