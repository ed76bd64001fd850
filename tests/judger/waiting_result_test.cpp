// The compact form of a waiting judge result: it comes back as the very value that was sent,
// from memory and from its encrypted spool file, and holds a fraction of the result's size.

#include "judger/waiting_result.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

// Same kinds everywhere, the same bits for every number, the same texts and the same member
// order; json::value's own == ignores the order of members and compares across number kinds.
::testing::AssertionResult identical(const json::value& a, const json::value& b, const std::string& at = "$") {
    // Kinds are matched first, so each case below can call its own getter on b as well as on a.
    if (a.kind() != b.kind()) {
        return ::testing::AssertionFailure() << at << ": another kind";
    }
    switch (a.kind()) {
        case json::kind::double_: {
            const double x = a.get_double();
            const double y = b.get_double();
            // Comparing the bytes tells 0.0 from -0.0, which == counts as equal, and demands the
            // exact bit pattern of every double.
            if (std::memcmp(&x, &y, sizeof x) != 0) {
                return ::testing::AssertionFailure()
                       << at << ": " << json::serialize(a) << " came back as " << json::serialize(b);
            }
            return ::testing::AssertionSuccess();
        }
        case json::kind::array: {
            const json::array& x = a.get_array();
            const json::array& y = b.get_array();
            // The length is checked before the loop so that y[i] never reads past the end of y.
            if (x.size() != y.size()) {
                return ::testing::AssertionFailure() << at << ": another length";
            }
            for (std::size_t i = 0; i < x.size(); ++i) {
                // The path grows with each index, as in "$.doubles[17]", so a failure names the
                // first element that differs, and the first failure returns at once.
                if (auto r = identical(x[i], y[i], at + "[" + std::to_string(i) + "]"); !r) {
                    return r;
                }
            }
            return ::testing::AssertionSuccess();
        }
        case json::kind::object: {
            const json::object& x = a.get_object();
            const json::object& y = b.get_object();
            // Equal member counts let j step along with i without running off the end of y, and
            // walking both in order is what makes member order count.
            if (x.size() != y.size()) {
                return ::testing::AssertionFailure() << at << ": another member count";
            }
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                // Keys are compared position by position, so members that come back in another
                // order fail even when the set of keys is the same.
                if (i->key() != j->key()) {
                    return ::testing::AssertionFailure()
                           << at << ": member " << i->key() << " came back as " << j->key();
                }
                if (auto r = identical(i->value(), j->value(), at + "." + std::string(i->key())); !r) {
                    return r;
                }
            }
            return ::testing::AssertionSuccess();
        }
        // The remaining kinds fall back to json::value's ==; since the kinds already match, its
        // equality across number kinds cannot hide a change here.
        default:
            if (a != b) {
                return ::testing::AssertionFailure()
                       << at << ": " << json::serialize(a) << " came back as " << json::serialize(b);
            }
            return ::testing::AssertionSuccess();
    }
}

// A result as the comparison makes it, with texts that need escapes in JSON and texts beyond
// ASCII, for a host of `packages` packages with `files` sorted paths each.
json::value judge_result(std::size_t packages, std::size_t files) {
    json::object details;
    for (std::size_t p = 0; p < packages; ++p) {
        const std::string name =
            p == 0 ? "na\xc3\xafve \"quoted\" \\ \t\x01 \xe6\x97\xa5\xe6\x9c\xac" : "pkg-" + std::to_string(p);
        json::array paths;
        for (std::size_t f = 0; f < files; ++f) {
            paths.emplace_back("/usr/share/doc/" + name + "/file-" + std::to_string(f));
        }
        // p % 2 and p % 3 vary the values between neighbouring packages: for example, package 0
        // gets "same", packages 1 and 2 get "similar", and package 3 gets "same" again.
        details[name] = json::object{{"gpg_id", p % 2 == 0 ? "8934369e9bdb25e3" : "0123456789ABCDEF"},
                                     {"version", "1." + std::to_string(p)},
                                     {"release", ""},
                                     {"provides", json::array{json::string(name + " = 1." + std::to_string(p))}},
                                     {"files", std::move(paths)},
                                     {"match_result", p % 3 == 0 ? "same" : "similar"}};
    }
    json::object result{
        {"host_ip", "10.0.0.7"}, {"host_id", "id-7"}, {"host_type", "virtual machine"}, {"judge_result", "customized"}};
    result["matching_rpm_list"] =
        json::object{{"baseline-quzen-update-x86_64.json", "12"}, {"baseline-quzen-OS-x86_64.json", "3"}};
    // details is moved in last, so the result's members stay in the order they were added, which
    // identical() checks.
    result["rpm_detail_list"] = std::move(details);
    return result;
}

json::value numbers() {
    // Hand-picked doubles come first, among them both zeros and the largest finite double.
    json::array doubles;
    for (const double d : {0.0, -0.0, 0.5, 1.0, 1000.0, 0.1, 5e-324, 2.2250738585072014e-308,
                           std::numeric_limits<double>::max(), 1.3927926388013963e-143, 5.409760742964738e124}) {
        doubles.emplace_back(d);
    }
    // Doubles of every exponent, many of which JSON text would not give back bit for bit.
    std::mt19937_64 bits(3);
    // The list is filled to 2000 from random 64-bit patterns read as doubles, and the fixed seed 3
    // gives the same list on every run.
    while (doubles.size() < 2000) {
        const std::uint64_t b = bits();
        double d = 0;
        std::memcpy(&d, &b, sizeof d);
        // Only finite values are kept, so the loop runs until 1989 finite draws have been added to
        // the 11 fixed ones.
        if (std::isfinite(d)) {
            doubles.emplace_back(d);
        }
    }
    // The int64 minimum and maximum and the uint64 maximum test the integer kinds at the ends of
    // their ranges.
    return json::object{{"int64", json::array{std::numeric_limits<std::int64_t>::min(), -1, 0, 7,
                                              std::numeric_limits<std::int64_t>::max()}},
                        {"uint64", std::numeric_limits<std::uint64_t>::max()},
                        {"doubles", std::move(doubles)}};
}

TEST(WaitingResult, ComesBackAsSentFromMemoryAndFromItsSpoolFile) {
    struct Case {
        std::string name;
        json::value value;
    };
    // The rows run from a large result down to bare scalars and null, so the compact form must
    // also handle a top-level value that is not an object.
    const std::vector<Case> table = {
        {"a judge result", judge_result(40, 30)},
        {"numbers", numbers()},
        {"empty and nested values", parse_json(R"({"":"","a":[[],{},[[{"b":null,"c":true,"d":false}]]],"e":{}})")},
        {"an empty object", json::object()},
        {"a text", json::string("only text")},
        {"a number", json::value(-12)},
        {"null", nullptr},
    };
    // One directory serves every row, and the path "spooled" is reused each time; the existence
    // check at the end of the loop shows the previous file has been removed.
    const test::TempDir dir;
    const std::string passwd = "run-passwd-Q7";
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        WaitingResult in_memory(row.value);
        EXPECT_FALSE(in_memory.spooled());
        // While held in memory, the bytes held are exactly the compact form.
        EXPECT_EQ(in_memory.held_bytes(), in_memory.compact_size());
        EXPECT_TRUE(identical(row.value, in_memory.restore(passwd)));

        WaitingResult on_disk(row.value);
        const std::string path = dir / "spooled";
        on_disk.spool(path, passwd);
        EXPECT_TRUE(on_disk.spooled());
        // After spooling, nothing is held in memory: the compact form now lives only in the file.
        EXPECT_EQ(on_disk.held_bytes(), 0u);
        // An encrypted data file under the run's passphrase, as the host information files are,
        // holding one zstd frame: openssl and zstd read it.
        const std::string plain = test::openssl_decrypt(path, passwd);
        // The decrypted plaintext is exactly as long as the compact form, so compact_size measures
        // the zstd frame.
        EXPECT_EQ(plain.size(), on_disk.compact_size());
        test::write_file(dir / "frame.zst", plain);
        // zstd -t checks the frame without writing any output, and exit status 0 means the frame
        // is valid.
        EXPECT_EQ(test::run({"zstd", "-q", "-t", dir / "frame.zst"}).status, 0);

        EXPECT_TRUE(identical(row.value, on_disk.restore(passwd)));
        EXPECT_FALSE(test::exists(path)) << "read back, the spool file goes";
    }
}

TEST(WaitingResult, HoldsAFractionOfTheResult) {
    // With 300 packages and 100 paths each, the JSON text is large enough for the ratio to be
    // meaningful.
    const json::value result = judge_result(300, 100);
    const WaitingResult waiting(result);
    const std::size_t text = json::serialize(result).size();
    // The bound held_bytes * 8 < text means the compact form must take less than an eighth of the
    // serialized JSON.
    EXPECT_LT(waiting.held_bytes() * 8, text) << waiting.held_bytes() << " bytes for " << text << " of JSON text";
}

TEST(WaitingResult, ASpoolFileThatCannotBeReadBackRaises) {
    const test::TempDir dir;
    WaitingResult gone(judge_result(3, 3));
    gone.spool(dir / "gone", "p");
    // The file is removed before restore, so the read-back finds no file at all.
    std::remove((dir / "gone").c_str());
    EXPECT_THROW(gone.restore("p"), std::runtime_error);

    WaitingResult damaged(judge_result(3, 3));
    damaged.spool(dir / "damaged", "p");
    std::string bytes = test::read_file(dir / "damaged");
    // Flipping the low bit of the last byte damages the file, and restore must throw
    // std::runtime_error instead of returning a changed value.
    bytes.back() ^= 1;
    test::write_file(dir / "damaged", bytes);
    EXPECT_THROW(damaged.restore("p"), std::runtime_error);
}

}  // namespace
}  // namespace qz
