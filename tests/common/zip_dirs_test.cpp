/*
 * Checks JudgerFile::zip_dirs, which packs the files found under a folder into a ZIP archive,
 * following links to folders. Results are read back with a byte-level parser here and with unzip
 * and Python's zipfile. Each entry is a local header with zero CRC and sizes, a raw deflate stream
 * equal to zlib's default one-shot output, and a data descriptor; the central directory repeats
 * those values and the end record closes the archive. Entry names are the paths get_files_in_dir
 * lists, and stamps are in UTC. The tests also pin what is left behind when the folder is not a
 * folder, a file cannot be read, or there are too many entries.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>

#include "common/digest.hpp"
#include "common/judger_file.hpp"
#include "common/system_error.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::TempDir;

// Reads a little-endian 16-bit field at a byte offset. Each char goes through unsigned char, so
// bytes above 0x7F do not sign-extend.
std::uint16_t u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t u32(const std::string& s, std::size_t at) {
    // Two little-endian halves, with the lower half at the lower offset.
    return u16(s, at) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16;
}

std::uint32_t crc_of(const std::string& data) {
    // crc32(0, Z_NULL, 0) gives zlib's starting value, so the result is the CRC-32 of the whole
    // data.
    return static_cast<std::uint32_t>(
        crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Raw deflate of a whole input with the settings the archive promises, as a reference stream.
std::string reference_deflate(const std::string& data) {
    z_stream stream{};
    // Window bits -15 ask for raw deflate without a zlib header, with memory level 8 and the
    // default level and strategy; archive bytes must match this stream exactly.
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound sizes the buffer so that one Z_FINISH call can finish the stream.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// MS-DOS date in the upper half, time in the lower half: ordered like the moments they encode.
std::uint32_t dos_stamp(std::chrono::system_clock::time_point moment) {
    const std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // DOS time: hours from bit 11, minutes from bit 5, seconds halved. For example, 13:45:30 gives
    // 13 × 2048 + 45 × 32 + 15 = 28079.
    const std::uint32_t time = utc.tm_hour * 2048 + utc.tm_min * 32 + utc.tm_sec / 2;
    // DOS date counts years from 1980 starting at bit 9, with the month from bit 5 and the day in
    // the low five bits.
    const std::uint32_t date = (utc.tm_year + 1900 - 1980) * 512 + (utc.tm_mon + 1) * 32 + utc.tm_mday;
    // gmtime_r makes this UTC, so archive stamps written from local time would fall outside the
    // checked range.
    return date << 16 | time;
}

// One entry as its central record gives it. stamp joins date (high) and time (low) like dos_stamp,
// and data holds the compressed bytes.
struct Entry {
    std::string name;
    std::uint32_t stamp = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
    std::uint32_t offset = 0;
    std::string data;
};

// Reads an archive back from its end record and checks every field of every record, including
// that local headers, data and descriptors follow each other without gaps.
void parse_archive(const std::string& zip, std::vector<Entry>& entries) {
    // The end record is 22 bytes, and with no comment it must sit exactly at the end of the file.
    ASSERT_GE(zip.size(), 22u);
    const std::size_t end = zip.size() - 22;
    ASSERT_EQ(u32(zip, end), 0x06054b50u);
    // Disk numbers and comment length are zero, both entry counts agree, and the directory must
    // end right where the end record starts.
    EXPECT_EQ(u16(zip, end + 4), 0);
    EXPECT_EQ(u16(zip, end + 6), 0);
    const std::size_t count = u16(zip, end + 8);
    EXPECT_EQ(u16(zip, end + 10), count);
    const std::size_t directory_size = u32(zip, end + 12);
    const std::size_t directory_offset = u32(zip, end + 16);
    EXPECT_EQ(u16(zip, end + 20), 0);
    ASSERT_EQ(directory_offset + directory_size, end);

    std::size_t at = directory_offset;
    std::size_t next_local = 0;
    // Each central record is 46 fixed bytes plus the name. Both versions are 20, flags 0x0808 set
    // the data-descriptor and UTF-8 name bits, and method 8 is deflate.
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_LE(at + 46, end);
        EXPECT_EQ(u32(zip, at), 0x02014b50u);
        EXPECT_EQ(u16(zip, at + 4), 20);  // made by
        EXPECT_EQ(u16(zip, at + 6), 20);  // needed
        EXPECT_EQ(u16(zip, at + 8), 0x0808);
        EXPECT_EQ(u16(zip, at + 10), 8);
        Entry e;
        // Time sits at +12 and date at +14; they are joined as date << 16 | time to compare with
        // dos_stamp.
        e.stamp = static_cast<std::uint32_t>(u16(zip, at + 14)) << 16 | u16(zip, at + 12);
        e.crc = u32(zip, at + 16);
        e.compressed = u32(zip, at + 20);
        e.uncompressed = u32(zip, at + 24);
        const std::size_t n = u16(zip, at + 28);
        // Extra field, comment, disk start and internal attributes are zero, and so are the
        // external attributes at +38.
        for (std::size_t field : {30, 32, 34, 36}) {
            EXPECT_EQ(u16(zip, at + field), 0) << "central header offset " << field;
        }
        EXPECT_EQ(u32(zip, at + 38), 0u);
        e.offset = u32(zip, at + 42);
        ASSERT_LE(at + 46 + n, end);
        e.name = zip.substr(at + 46, n);
        at += 46 + n;

        const std::size_t local = e.offset;
        // Local records follow each other with no gap: each starts where the previous descriptor
        // ended, the first at offset 0.
        ASSERT_EQ(local, next_local) << e.name;
        ASSERT_LE(local + 30 + n, directory_offset);
        EXPECT_EQ(u32(zip, local), 0x04034b50u);
        EXPECT_EQ(u16(zip, local + 4), 20);
        EXPECT_EQ(u16(zip, local + 6), 0x0808);
        EXPECT_EQ(u16(zip, local + 8), 8);
        EXPECT_EQ(static_cast<std::uint32_t>(u16(zip, local + 12)) << 16 | u16(zip, local + 10), e.stamp);
        // The local header leaves CRC and both sizes zero; the real values come only in the
        // descriptor after the data.
        EXPECT_EQ(u32(zip, local + 14), 0u);
        EXPECT_EQ(u32(zip, local + 18), 0u);
        EXPECT_EQ(u32(zip, local + 22), 0u);
        EXPECT_EQ(u16(zip, local + 26), n);
        EXPECT_EQ(u16(zip, local + 28), 0);
        EXPECT_EQ(zip.substr(local + 30, n), e.name);

        const std::size_t data = local + 30 + n;
        // Room for the 16-byte descriptor: signature, CRC, compressed and uncompressed size, each
        // matching the central record.
        ASSERT_LE(data + e.compressed + 16, directory_offset);
        e.data = zip.substr(data, e.compressed);
        const std::size_t descriptor = data + e.compressed;
        EXPECT_EQ(u32(zip, descriptor), 0x08074b50u);
        EXPECT_EQ(u32(zip, descriptor + 4), e.crc) << e.name;
        EXPECT_EQ(u32(zip, descriptor + 8), e.compressed) << e.name;
        EXPECT_EQ(u32(zip, descriptor + 12), e.uncompressed) << e.name;
        next_local = descriptor + 16;
        entries.push_back(std::move(e));
    }
    // Nothing stray: the records fill the directory up to the end record, and the last descriptor
    // ends where the directory begins.
    EXPECT_EQ(at, end);
    EXPECT_EQ(next_local, directory_offset);
}

using Listing = std::vector<std::pair<std::string, std::string>>;  // name, SHA-256 of the content

// The archive as Python's zipfile reads it, after testzip() has verified every CRC.
Listing python_listing(const std::string& zip) {
    const std::string script = R"(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("CRC error in " + bad)
    for info in z.infolist():
        digest = hashlib.sha256(z.read(info)).hexdigest()
        sys.stdout.buffer.write(info.filename.encode() + b"\t" + digest.encode() + b"\n")
)";
    const auto result = test::run({"python3", "-c", script, zip});
    EXPECT_EQ(result.status, 0) << result.err;
    Listing listing;
    for (const auto& line : test::split_lines(result.out)) {
        const auto tab = line.find('\t');
        // Each line is name, tab, hex digest. Names are written as UTF-8 bytes, so non-ASCII names
        // compare byte for byte with the paths.
        listing.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return listing;
}

Listing expected_listing(const std::vector<std::string>& paths) {
    Listing listing;
    for (const auto& path : paths) {
        // The expected name is the path exactly as listed, so archive names must equal the listed
        // paths.
        listing.emplace_back(path, sha256_hex(test::read_file(path)));
    }
    return listing;
}

void expect_unzip_accepts(const std::string& zip) {
    // unzip -t checks every entry's CRC without extracting, and its summary line must report no
    // errors.
    const auto result = test::run({"unzip", "-t", zip});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("No errors detected"), std::string::npos) << result.out;
}

std::string random_bytes(std::size_t size) {
    // A fixed seed makes the incompressible content the same in every run.
    std::mt19937 gen(7);
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(gen());
    }
    return bytes;
}

TEST(ZipDirsTest, PeersReadEveryEntryInListingOrder) {
    TempDir tmp;
    const std::string tree = tmp / "tree";
    test::make_dirs(tree + "/sub/deep");
    test::make_dirs(tree + "/void");
    test::write_file(tree + "/a.txt", "first file\n");
    test::write_file(tree + "/empty", "");
    test::write_file(tree + "/.hidden", "dot files are packed too");
    test::write_file(tree + "/sub/deep/noise.bin", random_bytes(300 * 1024));  // several read chunks, stored blocks
    std::string text;
    // Over 5 MiB of repetitive text: a large entry whose stream still compresses well.
    while (text.size() < 5 * 1024 * 1024) {
        text += "line " + std::to_string(text.size() % 977) + " of a long compressible text\n";
    }
    test::write_file(tree + "/sub/text.log", text);
    test::write_file(tree +
                         "/sub/\xc3\xbcnic\xc3\xb6"
                         "de.txt",
                     "utf-8 name");

    // The folder form the baseline run uses: names come out as ".//a.txt" and so on.
    test::ScopedChdir in_tree(tree);
    std::vector<std::string> paths;
    JudgerFile::get_files_in_dir("./", paths);
    // Six files: the empty folder void adds no entry, while the empty file and the dot file do.
    ASSERT_EQ(paths.size(), 6u);
    const std::string zip = tmp / "out.zip";
    // Archive names keep the "./" prefix with the doubled slash, as get_files_in_dir lists them.
    JudgerFile::zip_dirs("./", zip);

    expect_unzip_accepts(zip);
    // The listing equals the path list in order, so entries are written in the order
    // get_files_in_dir returns them.
    EXPECT_EQ(python_listing(zip), expected_listing(paths));
    EXPECT_EQ(paths.front().substr(0, 3), ".//");
}

TEST(ZipDirsTest, RecordsCarryTheFixedFieldsAndDescriptorsRepeatIntoTheDirectory) {
    TempDir tmp;
    const std::string tree = tmp / "tree";
    test::make_dirs(tree + "/sub");
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "entry " + std::to_string(i * i % 131) + " value " + std::to_string(i % 17) + "\n";
    }
    // Keyed by full path, since an absolute folder gives absolute entry names.
    const std::map<std::string, std::string> content = {
        {tree + "/empty", ""}, {tree + "/text", text}, {tree + "/sub/short", "x"}};
    for (const auto& [path, data] : content) {
        test::write_file(path, data);
    }
    std::vector<std::string> paths;
    JudgerFile::get_files_in_dir(tree, paths);

    // Far from UTC, so that a moment taken from the local clock shows.
    struct LocalZone {
        // TZ is set only while the archives are packed. Stamps taken from the local clock would
        // then be off by the zone's offset and miss the UTC range checked below.
        LocalZone() {
            ::setenv("TZ", "QZT-8", 1);
            ::tzset();
        }
        ~LocalZone() {
            ::unsetenv("TZ");
            ::tzset();
        }
    } zone;
    // Both archives are made between before and after, so each stamp must fall between the DOS
    // forms of those two moments; halved seconds make equality at the edges possible.
    const auto before = std::chrono::system_clock::now();
    JudgerFile::zip_dirs(tree, tmp / "one.zip");
    JudgerFile::zip_dirs(tree, tmp / "two.zip");
    const auto after = std::chrono::system_clock::now();

    const std::string zip = test::read_file(tmp / "one.zip");
    std::vector<Entry> entries;
    ASSERT_NO_FATAL_FAILURE(parse_archive(zip, entries));
    ASSERT_EQ(entries.size(), paths.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        EXPECT_EQ(e.name, paths[i]);
        const std::string& data = content.at(e.name);
        EXPECT_EQ(e.crc, crc_of(data)) << e.name;
        EXPECT_EQ(e.uncompressed, data.size()) << e.name;
        // The compressed bytes must equal zlib's one-shot raw deflate of the content, not merely
        // inflate back to it.
        EXPECT_EQ(e.data, reference_deflate(data)) << e.name;
        EXPECT_GE(e.stamp, dos_stamp(before)) << e.name;
        EXPECT_LE(e.stamp, dos_stamp(after)) << e.name;
        if (data.empty()) {
            EXPECT_EQ(e.crc, 0u);
            // Empty content still gets a deflate stream, the two-byte empty one, with CRC 0.
            EXPECT_EQ(e.data, std::string("\x03\x00", 2));
        }
    }

    // A second packing differs at most in the time and date fields.
    std::string one = zip;
    std::string two = test::read_file(tmp / "two.zip");
    ASSERT_EQ(one.size(), two.size());
    std::vector<Entry> second;
    ASSERT_NO_FATAL_FAILURE(parse_archive(two, second));
    // The end record's directory offset sits 6 bytes from the end of the file (offset 16 of 22).
    const std::size_t directory = u32(one, one.size() - 6);
    std::size_t at = directory;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::string* archive : {&one, &two}) {
            // Blanks the four time-and-date bytes of each local header (+10) and central record
            // (+12) in both copies; everything else must then be identical.
            archive->replace(entries[i].offset + 10, 4, 4, '\0');
            archive->replace(at + 12, 4, 4, '\0');
        }
        at += 46 + entries[i].name.size();
    }
    EXPECT_EQ(one, two);
}

TEST(ZipDirsTest, FolderWithoutRegularFilesGivesTheEmptyArchive) {
    TempDir tmp;
    test::make_dirs(tmp / "tree/a/b");
    test::make_dirs(tmp / "tree/c");
    JudgerFile::zip_dirs(tmp / "tree", tmp / "out.zip");
    // An empty archive is only the 22-byte end record: its signature, with every count, size and
    // offset zero.
    EXPECT_EQ(test::read_file(tmp / "out.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_TRUE(python_listing(tmp / "out.zip").empty());  // unzip -t calls an empty archive a warning
}

TEST(ZipDirsTest, LinkedFolderIsStoredUnderThePathThroughTheLink) {
    TempDir tmp;
    test::make_dirs(tmp / "target");
    test::make_dirs(tmp / "tree");
    test::write_file(tmp / "target/inner.txt", "reached through the link");
    test::write_file(tmp / "tree/own.txt", "own file");
    // A link to a folder is followed and its files are named through the link; a dangling link
    // adds nothing and raises nothing.
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "tree/link").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "tree/dangling").c_str()), 0);

    JudgerFile::zip_dirs(tmp / "tree", tmp / "out.zip");

    Listing listing = python_listing(tmp / "out.zip");
    // Sorted, since this test does not pin the entry order.
    std::sort(listing.begin(), listing.end());
    const Listing expected = {
        {tmp / "tree/link/inner.txt", sha256_hex("reached through the link")},
        {tmp / "tree/own.txt", sha256_hex("own file")},
    };
    EXPECT_EQ(listing, expected);
}

TEST(ZipDirsTest, PathThatIsNotAFolderLeavesTheArchiveAlone) {
    TempDir tmp;
    test::write_file(tmp / "file", "a regular file");
    ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);
    // A missing path, a regular file and a link to nothing are not folders. zip_dirs then neither
    // overwrites an existing archive nor creates a new one.
    for (const std::string& folder : {tmp / "missing", tmp / "file", tmp / "dangling"}) {
        test::write_file(tmp / "old.zip", "previous archive");
        JudgerFile::zip_dirs(folder, tmp / "old.zip");
        EXPECT_EQ(test::read_file(tmp / "old.zip"), "previous archive") << folder;
        JudgerFile::zip_dirs(folder, tmp / "new.zip");
        EXPECT_FALSE(test::exists(tmp / "new.zip")) << folder;
    }
}

TEST(ZipDirsTest, UnreadableFileEndsAFinishedArchiveOfTheEntriesBeforeIt) {
    TempDir tmp;
    const std::string tree = tmp / "tree";
    test::make_dirs(tree);
    for (int i = 0; i < 5; ++i) {
        test::write_file(tree + "/f" + std::to_string(i), "content " + std::to_string(i));
    }
    std::vector<std::string> paths;
    JudgerFile::get_files_in_dir(tree, paths);
    // The third listed file loses all permissions, so it is the one that fails and two entries
    // come before it.
    const std::string unreadable = paths[2];
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    // The temporary folder is opened up so that the unprivileged child can still create the
    // archive in it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    const std::string zip = tmp / "out.zip";

    // Root reads any file, so the packing runs in a child that has given up root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, because once setuid leaves root the group can no
        // longer be changed. Each exit code tells the parent which way the child ended.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(10);
        }
        try {
            JudgerFile::zip_dirs(tree, zip);
            ::_exit(11);
        } catch (const SystemError& e) {
            // The error must carry EACCES and name the unreadable path.
            const bool names_file = std::string(e.what()).find(unreadable) != std::string::npos;
            ::_exit(e.error_number() == EACCES && names_file ? 0 : 12);
        } catch (...) {
            ::_exit(13);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "10: cannot drop root, 11: no error, 12: wrong error, 13: other error";

    expect_unzip_accepts(zip);
    // The archive holds just the two entries before the unreadable file, and it is finished and
    // valid.
    EXPECT_EQ(python_listing(zip), expected_listing({paths[0], paths[1]}));
}

TEST(ZipDirsTest, MoreEntriesThanTheCountFieldHoldsRaisesAndLeavesTheArchiveUnfinished) {
    TempDir tmp;
    const std::string tree = tmp / "tree";
    test::make_dirs(tree);
    // 65536 empty files: one more than the 16-bit count field holds.
    for (int i = 0; i <= 65535; ++i) {
        test::write_file(tree + "/" + std::to_string(i), "");
    }
    std::vector<std::string> paths;
    JudgerFile::get_files_in_dir(tree, paths);
    ASSERT_EQ(paths.size(), 65536u);

    EXPECT_THROW(JudgerFile::zip_dirs(tree, tmp / "out.zip"), std::overflow_error);

    // 65535 complete entries (header, the two bytes of an empty stream, descriptor) and nothing
    // after them: no central directory, no end record.
    std::size_t complete = 0;
    for (std::size_t i = 0; i < 65535; ++i) {
        // A complete entry is 30 header bytes, the name, 2 bytes of empty stream and a 16-byte
        // descriptor; a 20-character path takes 68 bytes.
        complete += 30 + paths[i].size() + 2 + 16;
    }
    const std::string zip = test::read_file(tmp / "out.zip");
    EXPECT_EQ(zip.size(), complete);
    ASSERT_GE(zip.size(), 16u);
    // The file ends on the last descriptor, 16 bytes back, so the error comes before any directory
    // is written.
    EXPECT_EQ(u32(zip, zip.size() - 16), 0x08074b50u);
}

}  // namespace
}  // namespace qz
