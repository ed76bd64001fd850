// The readers of repository metadata, on small hand-written documents.
#include <gtest/gtest.h>

#include <functional>

#include "baseline/baseline.hpp"
#include "common/fs.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::await;
using test::TempDir;
using test::write_file;

// Runs the action and returns the what() text of any std::exception it throws, or "(no error)"
// when it returns normally, so the tables below can compare refusals as plain strings.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// --- index ---------------------------------------------------------------------------------

std::string repomd(const std::string& body) {
    // Wraps a body in a repomd root with the usual namespaces and a revision. The body is pasted
    // in verbatim, so cases can hand in data elements that lack attributes or children.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<repomd xmlns="http://linux.duke.edu/metadata/repo" xmlns:rpm="http://linux.duke.edu/metadata/rpm">
  <revision>1</revision>
)" + body + "</repomd>\n";
}

// One data element of the given type, with a fixed sha256 checksum of "00" and the href used
// exactly as given.
std::string data(const std::string& type, const std::string& href) {
    return "  <data type=\"" + type + "\">\n    <checksum type=\"sha256\">00</checksum>\n    <location href=\"" + href +
           "\"/>\n  </data>\n";
}

// A name is cut from an href as the single path component after the first "/". For example,
// "repodata/abc-primary.xml.gz" gives "abc-primary.xml.gz", "repodata/sub/x.xml.gz" gives "sub",
// and "/../x" gives "..". Types are matched exactly, so "other", "primary_db" and "Primary" are
// passed over, and a type with no data element gives an empty name.
TEST(ReadRepomdFile, TakesTheLastPrimaryAndFilelistsAndPassesOverOtherTypes) {
    TempDir dir;
    // The index body, followed by the names expected for primary and filelists. An empty name
    // means no data element of that type was taken.
    struct Case {
        std::string body;
        std::string primary;
        std::string filelists;
    };
    const std::vector<Case> cases = {
        {data("primary", "repodata/abc-primary.xml.gz") + data("filelists", "repodata/def-filelists.xml.gz") +
             data("other", "repodata/o.xml.gz") + data("primary_db", "repodata/p.sqlite.bz2"),
         "abc-primary.xml.gz", "def-filelists.xml.gz"},
        {data("primary", "repodata/first.xml.gz") + data("primary", "repodata/second.xml.gz"), "second.xml.gz", ""},
        {data("filelists", "repodata/sub/x.xml.gz"), "", "sub"},
        // Only one path component is ever taken, so no href leads a download out of its folder.
        {data("primary", "repodata/../../../etc/cron.d/x") + data("filelists", "/../x"), "..", ".."},
        {data("Primary", "repodata/a.xml.gz"), "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        write_file(dir / "repomd.xml", repomd(c.body));
        const auto names = BaseLine::read_repomd_file(dir / "repomd.xml");
        EXPECT_EQ(names.first, c.primary) << c.body;
        EXPECT_EQ(names.second, c.filelists) << c.body;
    }
    // A root of any name serves, and a namespace prefix does not hide an element.
    write_file(dir / "repomd.xml",
               R"(<r:index xmlns:r="urn:x"><r:data type="primary"><r:location href="a/b"/></r:data></r:index>)");
    // Trace: r:data and r:location are matched by their local names under a root named r:index,
    // and href "a/b" gives "b".
    EXPECT_EQ(BaseLine::read_repomd_file(dir / "repomd.xml").first, "b");
}

// read_repomd_data takes the checksum from the same data element as the name. In the filelists
// element the first checksum child, "cd", wins over the later "ef", and its missing type attribute
// gives an empty type rather than the second one's md5. An open-checksum does not count as a
// checksum.
TEST(ReadRepomdFile, TakesTheChecksumOfTheDataElementWhoseNameItTakes) {
    TempDir dir;
    write_file(dir / "repomd.xml",
               repomd("<data type=\"primary\"><checksum type=\"sha\"> AB </checksum><location href=\"r/one\"/></data>"
                      "<data type=\"primary\"><open-checksum type=\"md5\">01</open-checksum>"
                      "<location href=\"r/two\"/></data>"
                      "<data type=\"filelists\"><location href=\"r/three\"/><checksum>cd</checksum>"
                      "<checksum type=\"md5\">ef</checksum></data>"));
    const auto [primary, filelists] = BaseLine::read_repomd_data(dir / "repomd.xml");
    // The later primary has no checksum of its own: the earlier one's is not taken for it.
    EXPECT_EQ(primary.name, "two");
    EXPECT_EQ(primary.checksum_type, "");
    EXPECT_EQ(primary.checksum, "");
    EXPECT_EQ(filelists.name, "three");
    EXPECT_EQ(filelists.checksum_type, "");
    EXPECT_EQ(filelists.checksum, "cd");
}

// Each message is compared whole. A document of only blanks counts as empty. A data element needs
// a type attribute and a location child with an href. An href with no "/" is refused with its
// value quoted, rather than giving an empty name.
TEST(ReadRepomdFile, RefusesIncompleteIndexes) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Document is empty"},
        {"   \n", "Document is empty"},
        {repomd("  <data><location href=\"repodata/a\"/></data>\n"), "Missing attribute: type"},
        {repomd("  <data type=\"primary\"><checksum/></data>\n"), "Missing node: location"},
        {repomd("  <data type=\"filelists\"><location/></data>\n"), "Missing attribute: href"},
        {repomd(data("primary", "primary.xml.gz")), "Index out of range: the href \"primary.xml.gz\" has no \"/\""},
    };
    for (const auto& [text, message] : cases) {
        write_file(dir / "repomd.xml", text);
        EXPECT_EQ(error_of([&] { BaseLine::read_repomd_file(dir / "repomd.xml"); }), message) << text;
    }
    // Reading a file that is not there throws with its path in the message; only the file name is
    // checked, not the wording.
    EXPECT_NE(error_of([&] { BaseLine::read_repomd_file(dir / "missing.xml"); }).find("missing.xml"),
              std::string::npos);
}

// --- primary -------------------------------------------------------------------------------

std::string primary(const std::string& packages) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata xmlns="http://linux.duke.edu/metadata/common" xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="9">
)" + packages +
           "</metadata>\n";
}

// One package with epoch 0, release 1, a summary, a license, one requires entry and one file, and
// with entries pasted verbatim into its provides block. Only name, arch, ver and the provides show
// up in results.
std::string package(const std::string& name, const std::string& arch, const std::string& ver,
                    const std::string& entries) {
    return "<package type=\"rpm\">\n  <name>" + name + "</name>\n  <arch>" + arch +
           "</arch>\n  <version epoch=\"0\" ver=\"" + ver +
           "\" rel=\"1\"/>\n  <summary>s</summary>\n  <format>\n    <rpm:license>MIT</rpm:license>\n"
           "    <rpm:provides>\n" +
           entries +
           "    </rpm:provides>\n    <rpm:requires>\n      <rpm:entry name=\"req\"/>\n"
           "    </rpm:requires>\n    <file>/usr/bin/x</file>\n  </format>\n</package>\n";
}

// Writes the text as x-primary.xml and reads it with read_decompressed, so no gzip step is
// involved. The list names the packages to record.
json::object read_primary(const std::string& text, std::vector<std::string> list) {
    TempDir dir;
    write_file(dir / "x-primary.xml", text);
    PrimaryReader reader(std::move(list));
    return reader.read_decompressed(dir / "x-primary.xml");
}

// Of the four bash entries only "bash(x86-64)" survives. A version prints as "name = ver" whatever
// the flags, so GE and LT also show "=". The form "2:1.2-3" appears only where the epoch is
// non-zero and a rel is present (foo2); foo (epoch 0), foo3 (no rel) and foo4 (no epoch) print
// just "1.2". An entry with no ver, like foo5, gives the bare name.
TEST(PrimaryReader, FormatsAndFiltersProvides) {
    const std::string entries =
        R"xml(      <rpm:entry name="bash" flags="EQ" epoch="0" ver="5.1" rel="1"/>
      <rpm:entry name="bash(aarch-64)" flags="EQ" epoch="0" ver="5.1" rel="1"/>
      <rpm:entry name="bash(X86-64)" flags="EQ" epoch="0" ver="5.1" rel="1"/>
      <rpm:entry name="bash(x86-64)" flags="EQ" epoch="0" ver="5.1" rel="1"/>
      <rpm:entry name="libfoo.so.1()(64bit)"/>
      <rpm:entry name="foo" flags="EQ" epoch="0" ver="1.2" rel="3"/>
      <rpm:entry name="foo2" flags="EQ" epoch="2" ver="1.2" rel="3"/>
      <rpm:entry name="foo3" flags="GE" epoch="2" ver="1.2"/>
      <rpm:entry name="foo4" flags="LT" ver="1.2" rel="3"/>
      <rpm:entry name="foo5" epoch="1"/>
      <rpm:entry name="a&amp;b&#x41;" ver="&lt;1&gt;"/>
      <other name="counted" ver=""/>
)xml";
    const json::object result = read_primary(primary(package("bash", "x86_64", "5.1", entries)), {"bash"});
    // Entities are decoded, so a&amp;b&#x41; becomes "a&bA" and &lt;1&gt; becomes "<1>". The
    // "other" element in the block is counted too, and its empty ver leaves "counted = " with a
    // trailing blank.
    EXPECT_EQ(to_json_text(result),
              R"x({"bash":{"arch":"x86_64","version":"5.1","provides":["bash(x86-64) = 5.1","libfoo.so.1()(64bit)",)x"
              R"x("foo = 1.2","foo2 = 2:1.2-3","foo3 = 1.2","foo4 = 1.2","foo5","a&bA = <1>","counted = "]}})x");
}

// zeta appears twice: the result keeps the place of its first record (before alpha) but the values
// of its last (x86_64, version 3). nofmt is listed but has no format element, so it is not
// recorded. The element named other that holds a name is not a package and is passed over.
TEST(PrimaryReader, RecordsListedPackagesInFirstOrderWithTheLastRecord) {
    const std::string text =
        primary(package("zeta", "noarch", "1", "") + package("unlisted", "x86_64", "9", "") +
                package("alpha", "aarch64", "2", "") + package("zeta", "x86_64", "3", "") +
                "<package><name>nofmt</name><version ver=\"1\"/></package>\n" + "<other><name>alpha</name></other>\n");
    const json::object result = read_primary(text, {"alpha", "zeta", "nofmt", "absent"});
    EXPECT_EQ(
        to_json_text(result),
        R"({"zeta":{"arch":"x86_64","version":"3","provides":[]},"alpha":{"arch":"aarch64","version":"2","provides":[]}})");

    // Names are compared exactly; no package of the list gives an empty result.
    EXPECT_EQ(to_json_text(read_primary(text, {"Alpha", "zet"})), "{}");
    // A metadata root with no packages, and a bare root without namespaces, both give an empty
    // object rather than an error.
    EXPECT_EQ(to_json_text(read_primary(primary(""), {"alpha"})), "{}");
    EXPECT_EQ(to_json_text(read_primary("<metadata/>", {"alpha"})), "{}");
}

// Trace: the first package reaches its format while its name is still empty, so it is stored under
// "". The second package does the same and replaces that record, keeping the "noarch" it read
// before its format. "early" is stored at its format, before its arch and version are read, so
// both stay empty. The names "late" and "unlisted" come after their format and create no record.
TEST(PrimaryReader, ChildrenCountInDocumentOrder) {
    // A "format" before the "name" is recorded under the name read so far: empty text.
    const std::string text = primary(
        "<package><format><rpm:provides/></format><name>late</name><arch>x86_64</arch></package>\n"
        "<package><arch>noarch</arch><format><rpm:provides/></format><name>unlisted</name></package>\n"
        "<package><name>early</name><format><rpm:provides><rpm:entry name=\"p\"/></rpm:provides></format>"
        "<arch>x86_64</arch><version ver=\"7\"/></package>\n");
    EXPECT_EQ(to_json_text(read_primary(text, {"late", "early"})),
              R"({"":{"arch":"noarch","version":"","provides":[]},"early":{"arch":"","version":"","provides":["p"]}})");
}

// Each of the first three cases lacks one required piece of a listed package: the ver of version,
// the provides of format, or the name of a provides entry. A document holding only a comment
// counts as empty.
TEST(PrimaryReader, RefusesIncompletePackages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {primary("<package><name>p</name><version epoch=\"0\"/></package>"), "Missing attribute: ver"},
        {primary("<package><name>p</name><format><rpm:requires/></format></package>"), "Missing node: provides"},
        {primary(package("p", "noarch", "1", "<rpm:entry ver=\"1\"/>")), "Missing attribute: name"},
        {"", "Document is empty"},
        {"<!-- nothing -->", "Document is empty"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of([&] { read_primary(text, {"p"}); }), message) << text;
    }
    // An unlisted package is passed over before its faults are reached.
    EXPECT_EQ(to_json_text(read_primary(cases[0].first, {"q"})), "{}");
}

// When the text stops partway, or holds garbage, the reader returns what the parser recovered
// instead of refusing the document.
TEST(PrimaryReader, DamagedDocumentsGiveWhatTheRecoveringParserBuilds) {
    // Cut off inside the second package: the recovering parser keeps what it read, so the
    // package counts with the provides entries before the cut.
    const std::string whole =
        primary(package("a", "noarch", "1", "<rpm:entry name=\"pa\"/>\n") +
                package("b", "x86_64", "2", "<rpm:entry name=\"pb1\"/>\n<rpm:entry name=\"pb2\"/>\n"));
    // The cut falls just before the pb2 entry, so b's provides block, its format, the package and
    // the root are all left unclosed.
    const std::string cut = whole.substr(0, whole.find("<rpm:entry name=\"pb2\""));
    EXPECT_EQ(
        to_json_text(read_primary(cut, {"a", "b"})),
        R"({"a":{"arch":"noarch","version":"1","provides":["pa"]},"b":{"arch":"x86_64","version":"2","provides":["pb1"]}})");

    // Garbage in the middle is passed over.
    const std::string broken =
        primary(package("a", "noarch", "1", "") + "<junk <<< &bad; >\n" + package("b", "x86_64", "2", ""));
    const json::object result = read_primary(broken, {"a", "b"});
    EXPECT_TRUE(result.contains("a"));
}

// read_primary_xml is given the .gz path and reads the file of the same name without ".gz" beside
// it. It runs gunzip first only when that file is missing. await runs the returned awaitable to
// its end and yields its value or throws its error.
TEST(PrimaryReader, DecompressesOnlyWhenNoDecompressedFileIsThere) {
    TempDir dir;
    const std::string gz = dir / "x-primary.xml.gz";
    write_file(dir / "plain.xml", primary(package("a", "noarch", "1", "")));
    // The compressed file is made by gzip through sh, with the two paths passed as $0 and $1, so
    // it holds real gzip data.
    ASSERT_EQ(test::run({"sh", "-c", "gzip -c \"$0\" > \"$1\"", dir / "plain.xml", gz}).status, 0);

    PrimaryReader reader({"a", "b"});
    EXPECT_EQ(to_json_text(await(reader.read_primary_xml(gz))),
              R"({"a":{"arch":"noarch","version":"1","provides":[]}})");
    EXPECT_TRUE(test::exists(dir / "x-primary.xml"));

    // An existing decompressed file is read as it is.
    write_file(dir / "x-primary.xml", primary(package("b", "noarch", "2", "")));
    EXPECT_EQ(to_json_text(await(reader.read_primary_xml(gz))),
              R"({"b":{"arch":"noarch","version":"2","provides":[]}})");

    // Not gzip data: gunzip leaves nothing, and the missing file is the error.
    write_file(dir / "bad-primary.xml.gz", "not gzip");
    EXPECT_NE(error_of([&] { await(reader.read_primary_xml(dir / "bad-primary.xml.gz")); }).find("bad-primary.xml"),
              std::string::npos);
}

// --- file lists ----------------------------------------------------------------------------

FileLists read_filelists(const std::string& text, std::vector<std::string> names) {
    TempDir dir;
    write_file(dir / "x-filelists.xml", text);
    FilelistsReader reader(std::move(names));
    return reader.read_decompressed(dir / "x-filelists.xml");
}

// Renders each requested name as name=<JSON array> or name=(none), each ended by ";" and in the
// order given, so present and absent names are checked in one string.
std::string lists_text(const FileLists& lists, const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        const auto found = lists.find(name);
        text += name + "=" + (found == lists.end() ? std::string("(none)") : to_json_text(found->second)) + ";";
    }
    return text;
}

TEST(FilelistsReader, ScansLinesByTheirStart) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<filelists xmlns=\"http://linux.duke.edu/metadata/filelists\" packages=\"5\">\n"
        "<package pkgid=\"1\" name=\"a\" arch=\"x86_64\">\n"
        "  <version epoch=\"0\" ver=\"1\" rel=\"1\"/>\n"
        "  <file>/a&amp;b</file>\n"
        "  <file type=\"dir\">/usr/share/a</file>\n"
        "\t<file type=\"ghost\">/var/log/a.log</file>\r\n"
        "<file>/no/indent</file>\n"
        "  <file>/x</file>y</file>\n"
        "   <package pkgid=\"9\" name=\"b\" arch=\"x86_64\">\n"
        "  </package>\n"
        "</package>\n"
        "  <file>/outside</file>\n"
        "<package pkgid=\"2\" name=\"b\" arch=\"noarch\">\n"
        "</package>\n"
        "<package pkgid=\"3\" name=\"c\" arch=\"noarch\">\n"
        "  <file>/c1</file>\n"
        "<package pkgid=\"4\" name=\"unlisted\" arch=\"noarch\">\n"
        "  <file>/c2</file>\n"
        "</package>\n"
        "<package pkgid=\"5\" name=\"a\" arch=\"i686\">\n"
        "  <file>/a-again</file>\n"
        "</package>\n"
        "<package pkgid=\"6\" name=\"d\" arch=\"noarch\">\n"
        "  <file>/d</file>\n"
        "</package></filelists>";
    const FileLists lists = read_filelists(text, {"a", "b", "c", "d"});
    // "a" listed twice keeps the later list; "c" is stored under the unlisted name that came
    // inside it; the indented start and end lines inside "a" count for nothing.
    EXPECT_EQ(lists_text(lists, {"a", "b", "c", "unlisted", "d"}),
              R"(a=["/a-again"];b=[];c=(none);unlisted=["/c1","/c2"];d=["/d"];)");

    // The text is cut before the indented package line and then closed, so only a's first block is
    // read and its raw file values show before the later "a" can replace them.
    const FileLists first =
        read_filelists(text.substr(0, text.find("   <package pkgid=\"9\"")) + "</package>\n", {"a"});
    EXPECT_EQ(lists_text(first, {"a"}), R"(a=["/a&amp;b","/usr/share/a","/var/log/a.log","/x</file>y"];)");
}

// Each message quotes the failing line without its line feed. The cases are a package start with
// no name attribute, and file lines that are unclosed or empty, whether or not they carry a type.
TEST(FilelistsReader, RefusesLinesItCannotRead) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<package pkgid=\"1\" arch=\"x\">\n",
         "No package name in the file-list line: <package pkgid=\"1\" arch=\"x\">"},
        {"<package pkgid=\"1\" name=\"a\">\n  <file>/open\n", "No file in the file-list line:   <file>/open"},
        {"<package pkgid=\"1\" name=\"a\">\n  <file></file>\n", "No file in the file-list line:   <file></file>"},
        {"<package pkgid=\"1\" name=\"a\">\n  <file type=\"dir\">/d\n",
         "No file in the file-list line:   <file type=\"dir\">/d"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of([&] { read_filelists(text, {"a"}); }), message) << text;
    }
    // Outside a recorded package nothing is looked at but package start lines.
    EXPECT_TRUE(read_filelists("<package pkgid=\"1\" name=\"z\">\n  <file>/open\n", {"a"}).empty());
}

TEST(FilelistsReader, TakesNamesByteForByteWhateverTheirEncoding) {
    // UTF-8 names (é, U+0085, U+00A0, U+2028) give what they gave in UTF-8 mode; Latin-1 bytes
    // and 0xff, no UTF-8 at all, are taken as written. Neither U+00A0 nor U+0085 counts as a blank.
    const std::vector<std::string> names = {"/caf\xc3\xa9",    "/a\xc2\x85z", "/a\xc2\xa0z",
                                            "/a\xe2\x80\xa8z", "/caf\xe9",    "/\xff\xfe"};
    // The package name is itself a Latin-1 byte, and the list must hold the same byte to match it.
    std::string text = "<package pkgid=\"1\" name=\"n\xe9\" arch=\"x86_64\">\n";
    std::string expected;
    for (const auto& name : names) {
        text += "  <file>" + name + "</file>\n  <file type=\"dir\">" + name + "</file>\n";
        expected += "\"" + name + "\",\"" + name + "\",";
    }
    // A line led by the two UTF-8 bytes of U+00A0 is not indented, so its file is left out of
    // expected.
    text += "\xc2\xa0<file>/not-indented</file>\n</package>\n";
    expected.pop_back();
    const FileLists lists = read_filelists(text, {"n\xe9"});
    EXPECT_EQ(lists_text(lists, {"n\xe9"}), "n\xe9=[" + expected + "];");
}

TEST(FilelistsReader, ReadsLinesAcrossItsReadBuffer) {
    // Lines far longer than one read of the file, and a last line without a line feed.
    const std::string long_name(3 << 20, 'n');
    // The name is 3 << 20 = 3145728 bytes long, and the last line has no line feed. The stored
    // path is "/" plus the name, hence the size long_name.size() + 1.
    const std::string text = "<package pkgid=\"1\" name=\"a\">\n  <file>/" + long_name + "</file>\n</package>";
    const FileLists lists = read_filelists(text, {"a"});
    ASSERT_EQ(lists.count("a"), 1u);
    ASSERT_EQ(lists.at("a").size(), 1u);
    EXPECT_EQ(lists.at("a")[0].as_string().size(), long_name.size() + 1);
}

// --- merge ---------------------------------------------------------------------------------

TEST(MergePackagesInfo, AppendsFilesAndRefusesAMissingList) {
    // merge_packages_info works in place. It adds a "files" member after provides to each package,
    // from the list under that package's name. The list "other" has no package and adds nothing,
    // and an empty list still gives "files":[].
    json::object packages =
        parse_json(R"({"a":{"arch":"x","version":"1","provides":[]},"b":{"arch":"y","version":"2","provides":["p"]}})")
            .as_object();
    FileLists files;
    files["b"] = json::array{"/b1", "/b2"};
    files["a"] = json::array();
    files["other"] = json::array{"/o"};
    BaseLine::merge_packages_info(packages, files);
    EXPECT_EQ(
        to_json_text(packages),
        R"({"a":{"arch":"x","version":"1","provides":[],"files":[]},"b":{"arch":"y","version":"2","provides":["p"],"files":["/b1","/b2"]}})");

    // A package with no file list at all is refused, with its name quoted.
    json::object lonely = parse_json(R"({"quzen-tools":{"arch":"x","version":"1","provides":[]}})").as_object();
    FileLists none;
    EXPECT_EQ(error_of([&] { BaseLine::merge_packages_info(lonely, none); }), "Missing hash key: \"quzen-tools\"");
}

// --- path joining --------------------------------------------------------------------------

TEST(JoinPath, PutsExactlyOneSlashAtTheSeam) {
    // Trace of the seam: "a//" + "//b" gives "a///b", so at most one slash is removed from each
    // side before one is put between. An empty first part adds no slash ("" + "b" is "b"), while
    // an empty second part still leaves one ("a" + "" is "a/", "" + "" is "/").
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"http://h/repo", "OS", "http://h/repo/OS"},
        {"http://h/repo/", "OS", "http://h/repo/OS"},
        {"http://h/repo/", "/OS", "http://h/repo/OS"},
        {"http://h/repo", "/OS", "http://h/repo/OS"},
        {"a//", "//b", "a///b"},
        {"", "b", "b"},
        {"", "/b", "/b"},
        {"a", "", "a/"},
        {"a/", "", "a/"},
        {"", "", "/"},
    };
    for (const auto& [first, second, joined] : cases) {
        EXPECT_EQ(fs::join_path(first, second), joined) << first << " + " << second;
    }
}

}  // namespace
}  // namespace qz
