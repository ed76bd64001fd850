// The encrypted data file, checked against the openssl and sha256sum command-line tools.

#include "common/judger_file.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "support/test_support.hpp"

namespace qz::test {
namespace {

// Bytes asked of operator new by this program while an AllocationCount lives (operator new is
// replaced below for the whole program).
std::atomic<int> counters{0};
std::atomic<std::size_t> allocated{0};

}  // namespace

void count_allocation(std::size_t size) {
    if (counters.load(std::memory_order_relaxed) > 0) {
        allocated.fetch_add(size, std::memory_order_relaxed);
    }
}

namespace {

class AllocationCount {
public:
    AllocationCount() : start_(allocated.load()) { ++counters; }
    ~AllocationCount() { --counters; }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    std::size_t bytes() const { return allocated.load() - start_; }

private:
    std::size_t start_;
};

}  // namespace
}  // namespace qz::test

// The replacements take their memory from malloc and give it back with free, which g++ 12
// takes for a mismatch once it inlines them (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    qz::test::count_allocation(size);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    qz::test::count_allocation(size);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace qz {
namespace {

using test::read_file;
using test::run;
using test::TempDir;

std::string sha256sum(const std::string& path) {
    return run({"sh", "-c", "tail -c +65 \"$0\" | sha256sum | cut -c1-64 | tr -d '\\n'", path}).out;
}

TEST(EncryptedFile, OpensslReadsOursAndWeReadOpensslsByteForByte) {
    TempDir dir;
    const std::string content = "{\"bash\":{\"arch\":\"x86_64\"}} \xe4\xb8\xad " + std::string(1000, 'x');
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "ours", content, "s3cret"));
    const std::string ours = read_file(dir / "ours");
    EXPECT_EQ(ours.substr(0, 64), sha256sum(dir / "ours"));
    EXPECT_EQ(test::openssl_decrypt(dir / "ours", "s3cret"), content);

    // The same file built by the command-line tools alone.
    test::write_file(dir / "plain", content);
    const std::string key = test::run({"sh", "-c",
                                       "printf %s s3cret | sha256sum | cut -c1-32 | tr -d '\\n' | od -An -tx1 | "
                                       "tr -d ' \\n'"})
                                .out;
    ASSERT_EQ(run({"openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0'), "-in", dir / "plain",
                   "-out", dir / "cipher"})
                  .status,
              0);
    ASSERT_EQ(run({"sh", "-c", "{ sha256sum < \"$0\" | cut -c1-64 | tr -d '\\n'; cat \"$0\"; } > \"$1\"",
                   dir / "cipher", dir / "theirs"})
                  .status,
              0);
    EXPECT_EQ(read_file(dir / "theirs"), ours) << "same input and passphrase give identical files";
    ASSERT_TRUE(JudgerFile::decrypt_read_file(dir / "theirs", "s3cret"));
    EXPECT_EQ(JudgerFile::get_buff(), content);
}

TEST(EncryptedFile, LargeContentCrossesThePiecesUnchanged) {
    TempDir dir;
    std::string content;
    for (long long i = 0; content.size() < (3u << 20) + 5; ++i) {
        content += std::to_string(i * 7919) + ",";
    }
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "big", content, "k"));
    EXPECT_EQ(read_file(dir / "big").substr(0, 64), sha256sum(dir / "big"));
    EXPECT_EQ(test::openssl_decrypt(dir / "big", "k"), content);
    ASSERT_TRUE(JudgerFile::decrypt_read_file(dir / "big", "k"));
    EXPECT_EQ(JudgerFile::get_buff(), content);
}

// A read asks for as much memory as the plaintext it returns and little more, whatever it read
// before: the file goes through a buffer kept from file to file and sized by what the file
// holds, never through a fresh piece of a megabyte (an export reads thousands of small files).
TEST(EncryptedFile, AReadAllocatesItsPlaintextAndNoPiece) {
    TempDir dir;
    // A large read first gives the kept buffer its whole piece.
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "large", std::string((3 << 20) + 5, 'L'), "p"));
    ASSERT_TRUE(JudgerFile::decrypt_read_file(dir / "large", "p"));
    constexpr int files = 20;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1500}, std::size_t{64} << 10, (std::size_t{1} << 20) + 7, std::size_t{8} << 20}) {
        SCOPED_TRACE(size);
        for (int i = 0; i < files; ++i) {
            std::string content(size, static_cast<char>('a' + i));
            ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / std::to_string(i), content, "p"));
        }
        std::size_t bytes = 0;
        for (int i = 0; i < files; ++i) {
            {
                const test::AllocationCount count;
                ASSERT_TRUE(JudgerFile::decrypt_read_file(dir / std::to_string(i), "p"));
                bytes += count.bytes();
            }
            ASSERT_EQ(JudgerFile::get_buff(), std::string(size, static_cast<char>('a' + i)));
        }
        // The plaintext, and some hundred bytes for the path and the check value.
        EXPECT_LE(bytes / files, size + size / 10 + 1024);
    }
}

TEST(EncryptedFile, SizesFollowThePadding) {
    TempDir dir;
    for (const auto& [plain_size, file_size] :
         std::vector<std::pair<std::size_t, std::size_t>>{{0, 80}, {15, 80}, {16, 96}, {33, 112}}) {
        ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "f", std::string(plain_size, 'a'), ""));
        EXPECT_EQ(read_file(dir / "f").size(), file_size) << plain_size;
        ASSERT_TRUE(JudgerFile::decrypt_read_file(dir / "f", ""));
        EXPECT_EQ(JudgerFile::get_buff(), std::string(plain_size, 'a'));
    }
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "g", "same", "other"));
    EXPECT_NE(read_file(dir / "g"), (JudgerFile::encrypt_write_file(dir / "h", "same", "p"), read_file(dir / "h")));
}

TEST(EncryptedFile, WriteRuleCreatesNoFolders) {
    TempDir dir;
    test::ScopedChdir cd(dir.path());
    EXPECT_FALSE(JudgerFile::encrypt_write_file("missing/f", "x", "p"));
    EXPECT_FALSE(test::exists("missing"));
    test::make_dirs("folder");
    EXPECT_FALSE(JudgerFile::encrypt_write_file("folder", "x", "p"));
    EXPECT_FALSE(JudgerFile::encrypt_write_file("folder/", "x", "p"));
    EXPECT_TRUE(JudgerFile::encrypt_write_file("bare", "x", "p"));
    EXPECT_TRUE(test::exists(dir / "bare"));
    EXPECT_TRUE(JudgerFile::encrypt_write_file("folder/inner", "x", "p"));

    // An existing file keeps its permissions; a new one gets 0644 before the umask.
    ::chmod("bare", 0600);
    EXPECT_TRUE(JudgerFile::encrypt_write_file("bare", "y", "p"));
    struct stat st {};
    ::stat("bare", &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Writes that fail half-way (the file size limit stands in for a disk that fills up) leave the
// file that was there whole, and no temporary file behind.
TEST(EncryptedFile, AFailedWriteLeavesTheOldFileWhole) {
    struct Case {
        std::string name;
        std::string path;    // relative to the test folder: the path written
        std::string holder;  // where the old content lives
        bool through_check;  // write_file_check instead of encrypt_write_file
    };
    const std::vector<Case> table = {
        {"a file", "f", "f", false},
        {"a link to a file in another folder", "link", "other/target", false},
        {"a file written with its check value", "f", "f", true},
    };
    const std::string big(64 * 1024, 'n');
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        test::make_dirs(dir / "other");
        if (row.path != row.holder) {
            ASSERT_EQ(::symlink((dir / row.holder).c_str(), (dir / row.path).c_str()), 0);
        }
        ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / row.holder, "old content", "p"));
        const std::string old_bytes = read_file(dir / row.holder);
        const auto entries = test::list_dir(dir.path());
        const auto other_entries = test::list_dir(dir / "other");
        {
            const test::FileSizeLimit full(4096);
            if (row.through_check) {
                EXPECT_THROW(JudgerFile::write_file_check(dir / row.path, big), std::runtime_error);
            } else {
                EXPECT_THROW(JudgerFile::encrypt_write_file(dir / row.path, big, "p"), std::runtime_error);
            }
        }
        EXPECT_TRUE(read_file(dir / row.holder) == old_bytes) << "the old bytes are kept";
        EXPECT_EQ(test::openssl_decrypt(dir / row.holder, "p"), "old content");
        EXPECT_EQ(test::list_dir(dir.path()), entries) << "no temporary file is left";
        EXPECT_EQ(test::list_dir(dir / "other"), other_entries) << "no temporary file is left";
    }
}

TEST(EncryptedFile, ReplacingKeepsModesLinksAndDevices) {
    TempDir dir;
    test::make_dirs(dir / "other");
    test::ScopedChdir cd(dir.path());

    // A new file gets 0644 before the umask.
    const mode_t old_mask = ::umask(027);
    EXPECT_TRUE(JudgerFile::encrypt_write_file("new", "x", "p"));
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat("new", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A link keeps pointing at its target, which takes the new content and keeps its mode.
    ASSERT_TRUE(JudgerFile::encrypt_write_file("other/target", "old", "p"));
    ::chmod("other/target", 0604);
    ASSERT_EQ(::symlink("other/target", "link"), 0);
    EXPECT_TRUE(JudgerFile::encrypt_write_file("link", "through the link", "p"));
    struct stat link {};
    ASSERT_EQ(::lstat("link", &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(test::openssl_decrypt("other/target", "p"), "through the link");
    ASSERT_EQ(::stat("other/target", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    // A device is written into, never replaced by a file.
    EXPECT_TRUE(JudgerFile::encrypt_write_file("/dev/null", "x", "p"));
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    EXPECT_EQ(test::list_dir("."), (std::vector<std::string>{"link", "new", "other"}));
    EXPECT_EQ(test::list_dir("other"), std::vector<std::string>{"target"});
}

// A folder that takes no new file (no write permission) still has its existing files written,
// in place. Root passes every permission check, so the write is done as "nobody" then.
TEST(EncryptedFileDeathTest, AFolderWithoutWritePermissionIsWrittenInPlace) {
    TempDir dir;
    test::make_dirs(dir / "locked");
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "locked/f", "old", "p"));
    ::chmod((dir / "locked/f").c_str(), 0666);
    ::chmod((dir / "locked").c_str(), 0555);
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && ::setuid(65534) != 0) {
                std::_Exit(3);
            }
            const bool written = JudgerFile::encrypt_write_file(dir / "locked/f", "new", "p");
            const bool refused_new = !test::exists(dir / "locked/g") && [&] {
                try {
                    JudgerFile::encrypt_write_file(dir / "locked/g", "new", "p");
                    return false;
                } catch (const std::runtime_error&) {
                    return true;
                }
            }();
            std::_Exit(written && refused_new ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(test::openssl_decrypt(dir / "locked/f", "p"), "new");
    EXPECT_EQ(test::list_dir(dir / "locked"), std::vector<std::string>{"f"});
    ::chmod((dir / "locked").c_str(), 0755);
}

TEST(EncryptedFile, ReadChecksLeaveTheBufferAsItWas) {
    TempDir dir;
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "good", "previous", "p"));
    ASSERT_TRUE(JudgerFile::decrypt_read_file(dir / "good", "p"));
    const std::string good = read_file(dir / "good");

    std::vector<std::pair<std::string, std::string>> bad{
        {"short", good.substr(0, 63)},
        {"empty", ""},
        {"flipped_cipher", good.substr(0, 70) + char(good[70] ^ 1) + good.substr(71)},
        {"flipped_check", good.substr(0, 3) + (good[3] == 'a' ? 'b' : 'a') + good.substr(4)},
        {"upper_check",
         [&] {
             std::string upper = good;
             for (int i = 0; i < 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
             return upper;
         }()},
    };
    for (const auto& [name, bytes] : bad) {
        test::write_file(dir / name, bytes);
        EXPECT_FALSE(JudgerFile::decrypt_read_file(dir / name, "p")) << name;
        // The check decides before the cipher: a wrong passphrase does not end the run here.
        EXPECT_FALSE(JudgerFile::decrypt_read_file(dir / name, "wrong")) << name;
        EXPECT_EQ(JudgerFile::get_buff(), "previous") << name;
    }
    EXPECT_FALSE(JudgerFile::decrypt_read_file(dir / "missing", "p"));
    EXPECT_FALSE(JudgerFile::decrypt_read_file(dir.path(), "p"));
    EXPECT_EQ(JudgerFile::get_buff(), "previous");
}

const Stop decrypt_failed{
    .text = "ERROR: decrypt failed.\n", .log_severity = Severity::Error, .log_message = "decrypt failed."};
const Stop encrypt_failed{
    .text = "ERROR: encrypt failed.\n", .log_severity = Severity::Error, .log_message = "encrypt failed."};

TEST(EncryptedFile, CipherFailuresStopWithTheirMessage) {
    TempDir dir;
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "f", "some content here", "right"));
    ASSERT_TRUE(JudgerFile::decrypt_read_file(dir / "f", "right"));
    // Exactly 64 bytes: the check of empty data verifies, the decryption has no block.
    test::write_file(dir / "empty-data", JudgerFile::calculate_text_check(""));
    EXPECT_EQ(test::stop_of([&] { JudgerFile::decrypt_read_file(dir / "empty-data", "p"); }), decrypt_failed);
    EXPECT_EQ(test::stop_of([&] { JudgerFile::decrypt_read_file(dir / "f", "wrong"); }), decrypt_failed);
    EXPECT_EQ(test::stop_of([&] { JudgerCipher::decrypt("", "p"); }), decrypt_failed);
    EXPECT_EQ(JudgerFile::get_buff(), "some content here") << "nothing of a failed decryption reaches the buffer";

    // The form that reports the failure: nothing stops, nothing is printed, the buffer stays.
    using Outcome = JudgerFile::ReadOutcome;
    ASSERT_TRUE(JudgerFile::encrypt_write_file(dir / "g", "other content", "right"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(JudgerFile::try_decrypt_read_file(dir / "empty-data", "p"), Outcome::not_decrypted);
    EXPECT_EQ(JudgerFile::try_decrypt_read_file(dir / "g", "wrong"), Outcome::not_decrypted);
    EXPECT_EQ(JudgerFile::try_decrypt_read_file(dir / "missing", "p"), Outcome::not_verified);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(JudgerFile::get_buff(), "some content here");
    EXPECT_EQ(JudgerFile::try_decrypt_read_file(dir / "g", "right"), Outcome::read);
    EXPECT_EQ(JudgerFile::get_buff(), "other content");
}

// With no provider of the cipher and digest (a property nothing offers), key set-up fails: the
// run stops as a cipher failure, and the existing file is left as it was.
TEST(EncryptedFile, CipherSetUpFailureStopsWithTheFileUntouched) {
    struct NoProvider {
        NoProvider() { EVP_set_default_properties(nullptr, "qz.nothing=yes"); }
        ~NoProvider() { EVP_set_default_properties(nullptr, ""); }
    };
    TempDir dir;
    test::write_file(dir / "existing", "old content");
    {
        const NoProvider no_provider;
        EXPECT_EQ(test::stop_of([&] { JudgerFile::encrypt_write_file(dir / "existing", "new content", "p"); }),
                  encrypt_failed);
        EXPECT_EQ(test::stop_of([&] { JudgerCipher::encrypt("x", "p"); }), encrypt_failed);
    }
    EXPECT_EQ(read_file(dir / "existing"), "old content");
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"existing"});
    EXPECT_TRUE(JudgerFile::encrypt_write_file(dir / "existing", "new content", "p")) << "the cipher is back";
}

TEST(EncryptedFile, ListsRegularFilesDepthFirstThroughLinks) {
    TempDir dir;
    test::make_dirs(dir / "a/b/c");
    test::write_file(dir / "a/b/c/deep", "");
    test::write_file(dir / "a/.hidden", "");
    ::symlink((dir / "a/b").c_str(), (dir / "a/link").c_str());
    ::symlink((dir / "nowhere").c_str(), (dir / "a/dangling").c_str());
    ::symlink((dir / "a").c_str(), (dir / "a/b/c/loop").c_str());  // a cycle ends at the folder already walked
    ::mkfifo((dir / "a/fifo").c_str(), 0600);

    std::vector<std::string> list;
    JudgerFile::get_files_in_dir(dir / "a", list);
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string>{dir / "a/.hidden", dir / "a/b/c/deep", dir / "a/link/c/deep"}));

    std::vector<std::string> single;
    JudgerFile::get_files_in_dir(dir / "a/.hidden", single);
    JudgerFile::get_files_in_dir(dir / "missing", single);
    EXPECT_EQ(single, std::vector<std::string>{dir / "a/.hidden"});

    std::vector<std::string> slashes;
    JudgerFile::get_files_in_dir(dir / "a/b/", slashes);
    ASSERT_FALSE(slashes.empty());
    EXPECT_TRUE(slashes[0].starts_with(dir / "a/b//"));
}

}  // namespace
}  // namespace qz
