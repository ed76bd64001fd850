// The action "baseline" run as the built binary against the signed test repository, served on
// 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include "baseline/baseline.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "support/rpm_repo.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::RunResult;
using test::TempDir;

// The archive a complete run leaves in the working directory; the tests check that a failed run
// neither makes nor changes it, and that it never packs itself.
const std::string archive = "baselined_qzjudger.zip";

/// A working directory with its configuration, a download folder and a GnuPG home of its own
/// (so that parallel runs share nothing).
class Workspace {
public:
    // The constructor lays out the configuration at once; lay_out stays public because a test that
    // mounts a fresh file system over the working directory hides these files and must write them
    // again.
    Workspace() { lay_out(); }

    /// The folder "config" with the base RPM list.
    void lay_out() {
        // "quzen-absent" is in the list but no expected baseline records it, so a listed name
        // without a package in the repository leaves no entry.
        test::make_dirs(work / "config");
        test::write_file(work / "config/base_rpm_list.json",
                         R"(["quzen-base","quzen-tools","quzen-meta","quzen-epol-app","quzen-absent"])");
    }

    // Each call replaces the whole project.yml, so a test can run one workspace again with other
    // entries and nothing of the earlier settings remains.
    void config(const std::string& yaml) { test::write_file(work / "config/project.yml", yaml); }

    /// The usual settings: baseline folder "repo_base_info" (relative), the private download
    /// folder, then `entries` under "repo_address".
    void entries(const std::string& yaml) {
        // The download folder goes in as an absolute path while the baseline folder stays
        // relative, which is why the printed messages read "./repo_base_info/...".
        config("repo_base_info_path: repo_base_info\nrepo_download_path: " + download.path() + "\nrepo_address:\n" +
               yaml);
    }

    /// The action, run by `wrapper` (a strace command, say) when one is given.
    RunResult run(const std::vector<std::string>& wrapper = {}) const {
        // Without a wrapper the binary runs directly; with one, the binary's path and the action
        // are appended to the wrapper's words, so strace, say, starts it under the same working
        // directory and environment.
        if (wrapper.empty()) {
            return test::run_qzjudger({"--action", "baseline"}, options());
        }
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {QZ_BINARY, "--action", "baseline"});
        return test::run(argv, options());
    }
    /// The run started, to be finished later.
    std::unique_ptr<test::StartedRun> start() const {
        // For a run that must be caught mid-way, as while a server holds one of its downloads: the
        // caller finishes or kills it later.
        return test::start_qzjudger({"--action", "baseline"}, options());
    }

    std::string baseline(const std::string& name) const {
        // The baselines are stored encrypted; they are decrypted with the password that options()
        // hands every run, so a test compares their JSON text.
        return test::openssl_decrypt(work / ("repo_base_info/baseline-" + name + ".json"), "test-passwd");
    }

    TempDir work;
    TempDir download;
    TempDir gnupg;

private:
    test::RunOptions options() const {
        // Each run works in the workspace and gets a GnuPG home of its own, so the keys one run
        // imports never meet those of a parallel test; the password reaches the binary through the
        // environment.
        test::RunOptions options;
        options.cwd = work.path();
        options.env["GNUPGHOME"] = gnupg.path();
        options.env["QZJUDGER_PASSWD"] = "test-passwd";
        return options;
    }
};

// The last 16 characters of the fingerprint: for a fingerprint of 40 hex digits, the substring
// from position 24.
std::string key_id(const std::string& fingerprint) { return fingerprint.substr(fingerprint.size() - 16); }

/// The key id in the signature of a package, as rpm reads it (lower case).
std::string signature_key_id(const std::string& rpm) {
    // --nosignature makes rpm print the signature without checking it against a key. The 16
    // characters after "Key ID " are the id; when the marker is missing the whole output comes
    // back, so a failed comparison shows what rpm printed.
    const RunResult r = test::run({"rpm", "-qp", "--nosignature", "--queryformat", "%{RSAHEADER:pgpsig}", rpm});
    const auto at = r.out.find("Key ID ");
    return at == std::string::npos ? r.out : r.out.substr(at + 7, 16);
}

std::string upper(std::string text) {
    // Each char goes through unsigned char first, since std::toupper takes only values of unsigned
    // char or EOF; signature ids are compared with fingerprint ids in capitals.
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The exact text the baseline holds, member order included. Only x86_64 packages carry the provide
// tagged "(x86-64)"; for aarch64 the tag is empty and the lists are otherwise the same.
std::string expected_os(const std::string& arch, const std::string& gpg_id) {
    const std::string tag = arch == "x86_64" ? R"j("quzen-tools(x86-64) = 2:1.2.3-4",)j" : "";
    return R"j({"quzen-base":{"arch":"noarch","version":"0.9","provides":["quzen-release","system-release = 0.9"],)j"
           R"j("files":["/etc/quzen/base.conf","/usr/share/doc/quzen-base/READ ME"]},)j"
           R"j("quzen-meta":{"arch":"noarch","version":"3","provides":[],"files":[]},)j"
           R"j("quzen-tools":{"arch":")j" +
           arch + R"j(","version":"1.2.3","provides":["config(quzen-tools) = 2:1.2.3-4","libquzen.so.1()(64bit)",)j" +
           tag +
           R"j("quzen-tools-api = 5.1","quzen-tools-cli","quzen-tools-compat = 3:1.0-2","quzen-tools-ge = 4.0"],)j"
           R"j("files":["/etc/quzen/tools.conf","/usr/bin/quzen-tool","/usr/share/quzen-tools",)j"
           R"j("/usr/share/quzen-tools/notes&amp;more.txt","/var/log/quzen-tools.log"]},"gpg_id":")j" +
           gpg_id + R"j("})j";
}

// The update folder holds quzen-tools 1.2.4 alone; its key id is passed in because the folder
// publishes no key and takes the id of the pass before it.
std::string expected_update(const std::string& arch, const std::string& gpg_id) {
    const std::string tag = arch == "x86_64" ? R"j("quzen-tools(x86-64) = 2:1.2.4-1",)j" : "";
    return R"j({"quzen-tools":{"arch":")j" + arch +
           R"j(","version":"1.2.4","provides":["config(quzen-tools) = 2:1.2.4-1","libquzen.so.1()(64bit)",)j" + tag +
           R"j("quzen-tools-api = 5.1","quzen-tools-cli","quzen-tools-compat = 3:1.0-2","quzen-tools-ge = 4.0"],)j"
           R"j("files":["/etc/quzen/tools.conf","/usr/bin/quzen-tool","/usr/share/quzen-tools",)j"
           R"j("/usr/share/quzen-tools/notes&amp;more.txt","/var/log/quzen-tools.log"]},"gpg_id":")j" +
           gpg_id + R"j("})j";
}

// The EPOL folder's one package; its key id is the second key's in every run below.
std::string expected_epol(const std::string& arch, const std::string& gpg_id) {
    const std::string tag = arch == "x86_64" ? R"j("quzen-epol-app(x86-64) = 1.0",)j" : "";
    return R"j({"quzen-epol-app":{"arch":")j" + arch + R"j(","version":"1.0","provides":[)j" + tag +
           R"j("quzen-epol-app-plugin = 1.0"],"files":["/usr/bin/quzen-epol-app"]},"gpg_id":")j" + gpg_id + R"j("})j";
}

/// The messages of the log lines at the given severity, in order.
std::vector<std::string> logged(const std::string& folder, const std::string& severity) {
    // Keeps the text after "|SEVERITY]": the + 2 steps over the '|' and the ']' around the
    // severity, so for "INFO" the message starts 6 characters past the mark.
    std::vector<std::string> messages;
    for (const auto& line : test::read_log_lines(folder)) {
        const auto mark = line.find("|" + severity + "]");
        if (mark != std::string::npos) {
            messages.push_back(line.substr(mark + severity.size() + 2));
        }
    }
    return messages;
}

/// The printed lines without their "info: " or "error: " prefix, as the log copies read.
std::vector<std::string> unprefixed(const std::vector<std::string>& lines, const std::string& prefix) {
    // Lines without the prefix, blank ones included, are dropped, so the printed lines give the
    // list of messages expected in the log.
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) {
            out.push_back(line.substr(prefix.size()));
        }
    }
    return out;
}

// Three entries share one server. The epol URL lacks its trailing slash, so the run must join URL
// and folder either way; the name with its own double quotes is printed as "main-repo", and
// folders run in the order listed, aarch64 before x86_64.
TEST(BaselineRun, BuildsOneBaselinePerFolderAndArchitecture) {
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    Workspace ws;
    std::string url = server.url();
    url.pop_back();  // one entry without the trailing "/", the others with it
    ws.entries("  epol:\n    url: " + url + "\n    repo: [EPOL]\n" +
               "  '\"\"main repo\"\"':\n    url: " + server.url() + "\n    repo:\n      - update\n      - OS\n" +
               "  backport:\n    url: " + server.url() + "\n    repo: [update]\n");
    // Left from an earlier run: a stale baseline goes, a subfolder stays.
    test::make_dirs(ws.work / "repo_base_info/keep");
    // A stale baseline and a subfolder with a file, as an earlier run or a user may leave them in
    // the baseline folder; only the stale baseline may go.
    test::write_file(ws.work / "repo_base_info/baseline-old-OS-x86_64.json", "old");
    test::write_file(ws.work / "repo_base_info/keep/file", "kept");

    const RunResult r = ws.run();
    const std::vector<std::string> expected_lines = {
        "info: >>> Start to get epol repo info <<<",
        "info: Save repo info to ./repo_base_info/baseline-epol-EPOL-aarch64.json",
        "info: Save repo info to ./repo_base_info/baseline-epol-EPOL-x86_64.json",
        "info: >>> Finsh to get epol repo info <<<",
        "",
        "info: >>> Start to get main-repo repo info <<<",
        "info: Save repo info to ./repo_base_info/baseline-main-repo-update-aarch64.json",
        "info: Save repo info to ./repo_base_info/baseline-main-repo-update-x86_64.json",
        "info: Save repo info to ./repo_base_info/baseline-main-repo-OS-aarch64.json",
        "info: Save repo info to ./repo_base_info/baseline-main-repo-OS-x86_64.json",
        "info: >>> Finsh to get main-repo repo info <<<",
        "",
        "info: >>> Start to get backport repo info <<<",
        "info: Save repo info to ./repo_base_info/baseline-backport-update-aarch64.json",
        "info: Save repo info to ./repo_base_info/baseline-backport-update-x86_64.json",
        "info: >>> Finsh to get backport repo info <<<",
        "",
        "info: The baselined tools has packaged in: baselined_qzjudger.zip",
    };
    EXPECT_EQ(test::split_lines(r.out), expected_lines) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> log_copies = unprefixed(expected_lines, "info: ");
    // The log starts with "Do baseline", then holds each "info: " line of the console without its
    // prefix, blank lines left out.
    log_copies.insert(log_copies.begin(), "Do baseline");
    EXPECT_EQ(logged(ws.work.path(), "INFO"), log_copies);

    // The key ids: the last 16 hex digits of the fingerprint, and the ids rpm finds in the
    // signatures. "update" publishes no key: it takes the id of the pass before it, across
    // entries too.
    const std::string a = key_id(repo.fingerprint("A"));
    const std::string b = key_id(repo.fingerprint("B"));
    ASSERT_NE(a, b);
    // A signs the OS and update packages, B the EPOL ones, as rpm reads the signatures; the update
    // folder has no key file on the server.
    EXPECT_EQ(a, upper(signature_key_id(repo.www + "/OS/x86_64/Packages/quzen-tools-1.2.3-4.x86_64.rpm")));
    EXPECT_EQ(a, upper(signature_key_id(repo.www + "/update/aarch64/Packages/quzen-tools-1.2.4-1.aarch64.rpm")));
    EXPECT_EQ(b, upper(signature_key_id(repo.www + "/EPOL/x86_64/Packages/quzen-epol-app-1.0-1.x86_64.rpm")));
    EXPECT_FALSE(test::exists(repo.www + "/update/x86_64/RPM-GPG-KEY-Quzen"));

    // The update key id follows the pass before it: main-repo's update comes right after epol's
    // EPOL pass and takes B, backport's update comes after main-repo's OS pass and takes A.
    for (const std::string arch : {"aarch64", "x86_64"}) {
        EXPECT_EQ(ws.baseline("epol-EPOL-" + arch), expected_epol(arch, b));
        EXPECT_EQ(ws.baseline("main-repo-update-" + arch), expected_update(arch, b));
        EXPECT_EQ(ws.baseline("main-repo-OS-" + arch), expected_os(arch, a));
        EXPECT_EQ(ws.baseline("backport-update-" + arch), expected_update(arch, a));
    }
    std::vector<std::string> files = test::list_dir(ws.work / "repo_base_info");
    EXPECT_EQ(files.size(), 10u);  // eight baselines, the subfolder and the run lock
    // The run lock stays in the baseline folder after a complete run and is expected first in the
    // listing.
    EXPECT_EQ(files.front(), ".qzjudger-run-lock");
    EXPECT_FALSE(test::exists(ws.work / "repo_base_info/baseline-old-OS-x86_64.json"));
    EXPECT_EQ(test::read_file(ws.work / "repo_base_info/keep/file"), "kept");
    // Every downloaded file is removed by the end of a complete run.
    EXPECT_TRUE(test::list_dir(ws.download.path()).empty());
    EXPECT_TRUE(test::exists(ws.work / archive));
}

// With update as the only folder there is no earlier pass to take a key id from, so gpg_id is
// recorded as an empty text.
TEST(BaselineRun, UpdateAsTheFirstFolderRecordsAnEmptyKeyId) {
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    Workspace ws;
    ws.entries("  main:\n    url: " + server.url() + "\n    repo: [update]\n");
    const RunResult r = ws.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ws.baseline("main-update-x86_64"), expected_update("x86_64", ""));
}

TEST(BaselineRun, ArchivePacksTheWorkingDirectory) {
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    Workspace ws;
    ws.entries("  main:\n    url: " + server.url() + "\n    repo: [OS]\n");
    // Files a deployment would ship, an empty folder and a script, to be packed with the
    // configuration.
    test::make_dirs(ws.work / "collector/empty");
    test::write_file(ws.work / "collector/deploy_collector.sh", "#!/bin/sh\n");
    // An old archive, even a folder of that name, is replaced and never packed.
    test::make_dirs(ws.work / (archive + "/inner"));
    test::write_file(ws.work / (archive + "/inner/f"), "x");

    const RunResult r = ws.run();
    ASSERT_EQ(r.status, 0) << r.err;
    // unzip -t checks every entry of the archive; a zero status means it reads as a valid zip.
    const RunResult unzip = test::run({"unzip", "-t", ws.work / archive});
    EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;

    // Python's reader checks every CRC and gives back the packed bytes.
    const std::string script = R"py(
import sys, zipfile
work, name = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(work + "/" + name) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad CRC: " + bad)
    for info in sorted(z.infolist(), key=lambda i: i.filename):
        with open(work + "/" + info.filename[3:], "rb") as f:
            same = f.read() == z.read(info)
        print(info.filename, "same" if same else "differs")
)py";
    // Each entry name begins with ".//", which the script's filename[3:] strips to reach the file
    // in the working directory: ".//config/project.yml" is compared with config/project.yml.
    const RunResult py = test::run({"python3", "-c", script, ws.work.path(), archive});
    ASSERT_EQ(py.status, 0) << py.err;
    const std::vector<std::string> names = test::split_lines(py.out);
    const std::vector<std::string> expected_heads = {
        ".//collector/deploy_collector.sh same",
        ".//config/base_rpm_list.json same",
        ".//config/project.yml same",
    };
    // The configuration, the collector script and each baseline must be packed with their bytes
    // unchanged.
    for (const auto& head : expected_heads) {
        EXPECT_NE(std::find(names.begin(), names.end(), head), names.end()) << head << "\n" << py.out;
    }
    for (const std::string arch : {"aarch64", "x86_64"}) {
        const std::string entry = ".//repo_base_info/baseline-main-OS-" + arch + ".json same";
        EXPECT_NE(std::find(names.begin(), names.end(), entry), names.end()) << entry << "\n" << py.out;
    }
    // Only log entries may differ from the file on disk, since the run goes on logging after the
    // archive is written. No entry may be the archive itself, the old folder of its name, or the
    // run lock.
    for (const auto& name : names) {
        EXPECT_EQ(name.find(archive), std::string::npos) << name;
        EXPECT_EQ(name.find(".qzjudger-"), std::string::npos) << name << ": the run lock is not shipped";
        EXPECT_TRUE(name.starts_with(".//log/") || name.ends_with(" same")) << name;
    }
}

// Read as numbers, 8.1 and 8.10 would be the same value and 010 or 1e3 would change their
// spelling; the links make each folder name lead to another repository, so a name taken as a
// number would fetch the wrong packages.
TEST(BaselineRun, NamesAndFoldersThatLookLikeNumbersAreTakenAsWritten) {
    const test::RpmRepo& repo = test::rpm_repo();
    // Two folders whose names are one number to YAML: 8.1 holds the OS repository, 8.10 EPOL.
    TempDir www;
    std::filesystem::create_directory_symlink(repo.www + "/OS", www / "8.1");
    std::filesystem::create_directory_symlink(repo.www + "/EPOL", www / "8.10");
    test::HttpServer server(www.path());
    Workspace ws;
    // The baseline folder "010", the download folder "1e3", the entry "8.10" and the folders
    // "8.10" and "8.1" must all be used as written.
    ws.config("repo_base_info_path: 010\nrepo_download_path: 1e3\nrepo_address:\n  8.10:\n    url: " + server.url() +
              "\n    repo: [8.10, 8.1]\n");

    const RunResult r = ws.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::split_lines(r.out), (std::vector<std::string>{
                                            "info: >>> Start to get 8.10 repo info <<<",
                                            "info: Save repo info to ./010/baseline-8.10-8.10-aarch64.json",
                                            "info: Save repo info to ./010/baseline-8.10-8.10-x86_64.json",
                                            "info: Save repo info to ./010/baseline-8.10-8.1-aarch64.json",
                                            "info: Save repo info to ./010/baseline-8.10-8.1-x86_64.json",
                                            "info: >>> Finsh to get 8.10 repo info <<<",
                                            "",
                                            "info: The baselined tools has packaged in: baselined_qzjudger.zip",
                                        }));
    const std::string a = key_id(repo.fingerprint("A"));
    const std::string b = key_id(repo.fingerprint("B"));
    for (const std::string arch : {"aarch64", "x86_64"}) {
        // Both files of each architecture sit under the folder named "010": 8.10 holds EPOL,
        // signed with B, and 8.1 the OS packages, signed with A.
        const std::string folder = ws.work / "010/baseline-8.10-";
        EXPECT_EQ(test::openssl_decrypt(folder + "8.10-" + arch + ".json", "test-passwd"), expected_epol(arch, b));
        EXPECT_EQ(test::openssl_decrypt(folder + "8.1-" + arch + ".json", "test-passwd"), expected_os(arch, a));
    }
    EXPECT_TRUE(test::list_dir(ws.work / "1e3").empty()) << "the download folder, emptied after each pair";
    EXPECT_FALSE(test::exists(ws.work / "10"));
    EXPECT_FALSE(test::exists(ws.work / "1000.0"));
}

// --- failures --------------------------------------------------------------------------------

/// A copy of the test repository in which one pair's files can be broken.
class BrokenRepo {
public:
    // The whole repository is copied, so a test can break its files without touching the shared
    // one that other tests serve.
    BrokenRepo() { std::filesystem::copy(test::rpm_repo().www, copy.path(), std::filesystem::copy_options::recursive); }

    std::string repodata(const std::string& pair) const { return copy / (pair + "/repodata"); }

    /// The repodata file of `pair` whose name ends in `suffix`.
    std::string find(const std::string& pair, const std::string& suffix) const {
        // An empty result means no file matched; callers assert on it before they use the path.
        for (const auto& name : test::list_dir(repodata(pair))) {
            if (name.ends_with(suffix)) {
                return repodata(pair) + "/" + name;
            }
        }
        return {};
    }

    /// Replaces a .gz file with the gzip of a hand-written file, under the same name, and gives
    /// the index the new file's checksum.
    void replace_gz(const std::string& pair, const std::string& suffix, const std::string& data_file) const {
        const std::string target = find(pair, suffix);
        ASSERT_FALSE(target.empty());
        // sh -c passes the data file as $0 and the target as $1, both quoted, so the paths reach
        // gzip unparsed. The index then gets the new file's digest, so the run accepts the
        // download and fails on its content.
        const RunResult r = test::run({"sh", "-c", "gzip -c \"$0\" > \"$1\"", data_file, target});
        ASSERT_EQ(r.status, 0) << r.err;
        fix_checksum(pair, suffix);
    }

    /// The data type of the index ("primary", "filelists") whose file name ends in `suffix`.
    static std::string data_type(const std::string& suffix) {
        return suffix.substr(1, suffix.find('.') - 1);  // "-primary.xml.gz" gives "primary"
    }

    /// Puts `element` (nothing when empty) in place of the checksum element of the index's data
    /// element for the file whose name ends in `suffix`.
    void set_checksum(const std::string& pair, const std::string& suffix, const std::string& element) const {
        // The data element of the given type is found across lines (re.S, non-greedy) and only its
        // first checksum element is replaced; "[ >]" keeps longer tag names out. The replacement
        // goes through a lambda so re.sub reads no backslash escapes in it.
        const std::string script = R"py(
import re, sys
path, kind, element = sys.argv[1:4]
text = open(path, encoding="utf-8").read()
data = re.search(r'<data type="%s">.*?</data>' % re.escape(kind), text, re.S)
if not data:
    sys.exit("no data element " + kind)
block = re.sub(r'<checksum[ >].*?</checksum>', lambda _: element, data.group(0), count=1, flags=re.S)
open(path, "w", encoding="utf-8").write(text[:data.start()] + block + text[data.end():])
)py";
        const RunResult r =
            test::run({"python3", "-c", script, repodata(pair) + "/repomd.xml", data_type(suffix), element});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    /// Gives the index the SHA-256 of the file whose name ends in `suffix`, as it is now.
    void fix_checksum(const std::string& pair, const std::string& suffix) const {
        // The digest is taken of the file as it is now, after whatever change was made to it.
        set_checksum(pair, suffix, "<checksum type=\"sha256\">" + digest("sha256", find(pair, suffix)) + "</checksum>");
    }

    /// The digest of a file in lower-case hex, as Python's hashlib gives it for `name`.
    static std::string digest(const std::string& name, const std::string& path) {
        // The expected digests come from Python's hashlib rather than the binary's own code; the
        // first line of its output is the hex digest.
        const RunResult r = test::run({"python3", "-c",
                                       "import hashlib, sys\n"
                                       "print(hashlib.new(sys.argv[1], open(sys.argv[2], 'rb').read()).hexdigest())",
                                       name, path});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    TempDir copy;
};

std::string data_file(const std::string& name) { return std::string(QZ_TEST_DATA_DIR) + "/metadata/" + name; }

// The x86_64 primary is removed from the copy. A file missing on the server is reported and the
// run ends with status 0, unlike malformed data.
TEST(BaselineRunFailure, AFileMissingOnTheServerStopsTheRun) {
    BrokenRepo broken;
    const std::string primary = broken.find("OS/x86_64", "-primary.xml.gz");
    std::filesystem::remove(primary);
    const std::string primary_name = std::filesystem::path(primary).filename().string();
    test::HttpServer server(broken.copy.path());

    struct Case {
        std::string folders;
        std::string message;
    };
    // In the first case the OS pair x86_64 fails on its primary. In the second, "Update" in
    // capitals is not the update folder, so its key is fetched, and the aarch64 key of a folder
    // the server lacks fails first.
    const std::vector<Case> cases = {
        {"[OS]",
         "Failed to download " + primary_name + " from url --- " + server.url() + "OS/x86_64/repodata/" + primary_name},
        // Only the folder named exactly "update" goes without a key.
        {"[Update]",
         "Failed to download RPM-GPG-KEY-Quzen from url --- " + server.url() + "Update/aarch64/RPM-GPG-KEY-Quzen"},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.entries("  main:\n    url: " + server.url() + "\n    repo: " + c.folders + "\n");
        const RunResult r = ws.run();
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = test::split_lines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "error: " + c.message);
        EXPECT_EQ(logged(ws.work.path(), "ERROR"), std::vector<std::string>{c.message});
        EXPECT_FALSE(test::exists(ws.work / archive));
        // The baseline folder is left as the run found it: not even the pair before the failure
        // has a file there, and the run's stage is gone.
        const bool os = c.folders == "[OS]";
        EXPECT_EQ(test::list_dir(ws.work / "repo_base_info"), std::vector<std::string>{".qzjudger-run-lock"});
        // The folder is emptied after every pair, so only the failed pair's downloads are left;
        // wget leaves no empty file behind.
        std::vector<std::string> left = test::list_dir(ws.download.path());
        std::sort(left.begin(), left.end());
        // The OS case stops on x86_64 after its key and index were downloaded, each named with the
        // pair's prefix "main-OS-x86_64-"; the Update case fails on its first file, so nothing is
        // left.
        const std::vector<std::string> expected_left =
            os ? std::vector<std::string>{"main-OS-x86_64-RPM-GPG-KEY-Quzen", "main-OS-x86_64-repomd.xml"}
               : std::vector<std::string>{};
        EXPECT_EQ(left, expected_left) << c.folders;
    }
}

// Each case breaks one file of the first pair before any baseline is saved; the run ends with
// status 1 and an "Unhandled exception: " line on stderr. Messages ending in ": " or a space are
// prefixes whose rest varies.
TEST(BaselineRunFailure, MalformedMetadataIsAnUnhandledError) {
    struct Case {
        std::string name;
        std::function<void(const BrokenRepo&)> breaks;
        std::string message;  // what follows "Unhandled exception: "
    };
    // OS/aarch64 is the first pair the run builds, so each break is met before anything is saved.
    const std::string pair = "OS/aarch64";
    const std::vector<Case> cases = {
        {"empty index", [&](const BrokenRepo& b) { test::write_file(b.repodata(pair) + "/repomd.xml", ""); },
         "Document is empty"},
        {"index data without type",
         [&](const BrokenRepo& b) {
             // A prepared index whose data element has no type attribute.
             std::filesystem::copy_file(data_file("repomd-no-type.xml"), b.repodata(pair) + "/repomd.xml",
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "Missing attribute: type"},
        {"version without ver",
         [&](const BrokenRepo& b) { b.replace_gz(pair, "-primary.xml.gz", data_file("primary-no-version.xml")); },
         "Missing attribute: ver"},
        {"provides entry without name",
         [&](const BrokenRepo& b) {
             b.replace_gz(pair, "-primary.xml.gz", data_file("primary-provides-without-name.xml"));
         },
         "Missing attribute: name"},
        {"package without file list",
         [&](const BrokenRepo& b) {
             b.replace_gz(pair, "-filelists.xml.gz", data_file("filelists-missing-package.xml"));
         },
         "Missing hash key: \"quzen-tools\""},
        {"file line that does not close",
         [&](const BrokenRepo& b) {
             b.replace_gz(pair, "-filelists.xml.gz", data_file("filelists-unclosed-file.xml"));
         },
         "No file in the file-list line:   <file>/usr/bin/quzen-tool"},
        {"key that gpg cannot read",
         [&](const BrokenRepo& b) { test::write_file(b.copy / (pair + "/RPM-GPG-KEY-Quzen"), "no key\n"); },
         "Index out of range: gpg printed no fingerprint line for "},
        {"primary that is not gzip data",
         [&](const BrokenRepo& b) {
             // The primary becomes plain text and its digest is recorded again, so the checksum
             // passes and the failure comes from reading it as gzip.
             test::write_file(b.find(pair, "-primary.xml.gz"), "plain text");
             b.fix_checksum(pair, "-primary.xml.gz");
         },
         "cannot open file: "},
    };
    for (const auto& c : cases) {
        BrokenRepo broken;
        c.breaks(broken);
        test::HttpServer server(broken.copy.path());
        Workspace ws;
        ws.entries("  main:\n    url: " + server.url() + "\n    repo: [OS]\n");
        const RunResult r = ws.run();
        // Malformed data ends the run with status 1, unlike a missing file.
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find("Unhandled exception: " + c.message), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_FALSE(test::exists(ws.work / "repo_base_info/baseline-main-OS-aarch64.json")) << c.name;
        EXPECT_FALSE(test::exists(ws.work / archive)) << c.name;
    }
}

/// Runs the folder OS of `broken` and checks that the pair (OS, x86_64) stopped as a failed
/// download of the file whose name ends in `suffix`, after (OS, aarch64) was built. The log
/// tells first that the file's `type` checksum `actual` differs from the index's `written`.
void expect_refused_download(const BrokenRepo& broken, const std::string& suffix, const std::string& type,
                             const std::string& actual, const std::string& written, const std::string& trace) {
    test::HttpServer server(broken.copy.path());
    Workspace ws;
    ws.entries("  main:\n    url: " + server.url() + "\n    repo: [OS]\n");
    const RunResult r = ws.run();
    EXPECT_EQ(r.status, 0) << trace << r.err;
    const std::string name = std::filesystem::path(broken.find("OS/x86_64", suffix)).filename().string();
    const std::string message =
        "Failed to download " + name + " from url --- " + server.url() + "OS/x86_64/repodata/" + name;
    const auto lines = test::split_lines(r.out);
    ASSERT_FALSE(lines.empty()) << trace;
    EXPECT_EQ(lines.back(), "error: " + message) << trace;
    // The mismatch names the type as the index writes it without blanks, the digest computed from
    // the file, then the index's digest as written.
    const std::string mismatch = name + ": " + type + " checksum " + actual + " does not match repomd.xml's " + written;
    // The mismatch is logged before the failed download, and only the failed download reaches the
    // console.
    EXPECT_EQ(logged(ws.work.path(), "ERROR"), (std::vector<std::string>{mismatch, message})) << trace;
    EXPECT_FALSE(test::contains(r.out, mismatch)) << trace << ": the mismatch is only logged";
    // (OS, aarch64) was built, but a run that fails leaves the baseline folder as it found it.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "info: Save repo info to ./repo_base_info/baseline-main-OS-aarch64.json"),
        lines.end())
        << trace;
    // Although the aarch64 baseline was reported saved, neither file is in the baseline folder
    // after the failure.
    EXPECT_FALSE(test::exists(ws.work / "repo_base_info/baseline-main-OS-aarch64.json")) << trace;
    EXPECT_FALSE(test::exists(ws.work / "repo_base_info/baseline-main-OS-x86_64.json")) << trace;
    EXPECT_FALSE(test::exists(ws.work / archive)) << trace;
}

const std::string checksum_pair = "OS/x86_64";
const std::string primary_suffix = "-primary.xml.gz";
const std::string filelists_suffix = "-filelists.xml.gz";

// The attributes carry their own leading blank: (" type=\"sha256\"", "ab") gives <checksum
// type="sha256">ab</checksum>, and empty attributes give an element with no type.
std::string checksum_element(const std::string& attributes, const std::string& hex) {
    return "<checksum" + attributes + ">" + hex + "</checksum>";
}

// A checksum type of the index and the digest it names. Each case is a test of its own, since
// each is a whole baseline run.
class BaselineRunChecksumType : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// The primary with its right digest passes, the file list with a digest one digit off is refused.
// An index that writes its type in capitals writes the digest so too, between blanks; the log
// names the type without the blanks around it.
TEST_P(BaselineRunChecksumType, TheRightDigestPassesAndOneDigitOffIsRefused) {
    const auto& [type, hash] = GetParam();
    // The type without its surrounding blanks, as the log names it: for " SHA256 " begin is 1 and
    // the last non-blank is 6, so the substring of length 6 from position 1 is "SHA256".
    const std::size_t begin = type.find_first_not_of(' ');
    const std::string bare = type.substr(begin, type.find_last_not_of(' ') + 1 - begin);
    // A type with no lower-case letter counts as capitals, so " SHA256 " does and "Sha256" does
    // not; written() then upper-cases the digest that goes into the index.
    const bool capitals = upper(type) == type;
    const auto written = [&](const std::string& hex) { return capitals ? upper(hex) : hex; };
    BrokenRepo broken;
    const std::string attribute = " type=\"" + type + "\"";
    broken.set_checksum(
        checksum_pair, primary_suffix,
        checksum_element(attribute, written(BrokenRepo::digest(hash, broken.find(checksum_pair, primary_suffix)))));
    const std::string actual = BrokenRepo::digest(hash, broken.find(checksum_pair, filelists_suffix));
    std::string wrong = actual;
    // Changing the first digit to '1' when it is '0' and to '0' otherwise always gives a different
    // digest that is still hex of the right length.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // The wrong digest is written with blanks and newlines around it, which the run must strip
    // before it compares.
    broken.set_checksum(checksum_pair, filelists_suffix, checksum_element(attribute, " \n" + written(wrong) + "\n "));
    // The log must show the digest computed from the file in lower case and the index's digest in
    // its written case, without the blanks.
    expect_refused_download(broken, filelists_suffix, bare, actual, written(wrong), type);
}

// "sha" is read as SHA-1; each type appears in lower case and in capitals, with one mixed spelling
// and one padded with blanks.
INSTANTIATE_TEST_SUITE_P(KnownTypes, BaselineRunChecksumType,
                         ::testing::Values(std::pair{"sha", "sha1"}, std::pair{"sha1", "sha1"},
                                           std::pair{"sha224", "sha224"}, std::pair{"sha256", "sha256"},
                                           std::pair{"sha384", "sha384"}, std::pair{"sha512", "sha512"},
                                           std::pair{"md5", "md5"}, std::pair{"SHA", "sha1"}, std::pair{"SHA1", "sha1"},
                                           std::pair{"SHA224", "sha224"}, std::pair{"SHA256", "sha256"},
                                           std::pair{"SHA384", "sha384"}, std::pair{"SHA512", "sha512"},
                                           std::pair{"MD5", "md5"}, std::pair{"Sha256", "sha256"},
                                           std::pair{" SHA256 ", "sha256"}),
                         [](const auto& info) {
                             std::string name = info.param.first;
                             // Test names may hold no blanks: " SHA256 " becomes "_SHA256_".
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Checksums the run takes: the right digest in capitals between blanks, and elements it has
// nothing to compare with, a type it does not know or no type (both with the digest "00") or no
// checksum at all.
TEST(BaselineRunChecksum, AChecksumInCapitalsOfAnUnknownTypeWithoutATypeOrMissingIsTaken) {
    const std::string pair = checksum_pair;
    struct Case {
        std::string name;
        std::function<std::string(const std::string& path)> element;
    };
    const std::vector<Case> taken = {
        {"capitals between blanks",
         [&](const std::string& path) {
             return checksum_element(" type=\"sha256\"", " \n\t" + upper(BrokenRepo::digest("sha256", path)) + " \n");
         }},
        {"unknown type", [&](const std::string&) { return checksum_element(" type=\"crc32\"", "00"); }},
        {"no type", [&](const std::string&) { return checksum_element("", "00"); }},
        {"no checksum", [](const std::string&) { return std::string(); }},
    };
    for (const auto& c : taken) {
        BrokenRepo broken;
        // Both the primary and the file list get the case's element.
        for (const std::string& suffix : {primary_suffix, filelists_suffix}) {
            broken.set_checksum(pair, suffix, c.element(broken.find(pair, suffix)));
        }
        test::HttpServer server(broken.copy.path());
        Workspace ws;
        ws.entries("  main:\n    url: " + server.url() + "\n    repo: [OS]\n");
        const RunResult r = ws.run();
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        // No error is logged and the baseline is the usual one, with the archive made.
        EXPECT_TRUE(logged(ws.work.path(), "ERROR").empty()) << c.name;
        EXPECT_EQ(ws.baseline("main-OS-x86_64"), expected_os("x86_64", key_id(test::rpm_repo().fingerprint("A"))))
            << c.name;
        EXPECT_TRUE(test::exists(ws.work / archive)) << c.name;
    }
}

// Each case keeps whole gzip files, but not those the index describes, and must be refused by its
// digest.
TEST(BaselineRunChecksum, ACompleteFileThatTheIndexDoesNotDescribeIsAFailedDownload) {
    struct Case {
        std::string name;
        std::function<void(const BrokenRepo&)> breaks;
        std::string suffix;
    };
    const std::vector<Case> cases = {
        // A mirror caught mid-sync: whole gzip files, but not the ones of this index.
        {"primary of the other architecture",
         [](const BrokenRepo& b) {
             // The aarch64 primary in place of the x86_64 one: a valid file with another digest.
             std::filesystem::copy_file(b.find("OS/aarch64", "-primary.xml.gz"), b.find("OS/x86_64", "-primary.xml.gz"),
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "-primary.xml.gz"},
        {"file list recompressed without a package",
         [](const BrokenRepo& b) {
             const RunResult r =
                 test::run({"sh", "-c", "gzip -c \"$0\" > \"$1\"", data_file("filelists-missing-package.xml"),
                            b.find("OS/x86_64", "-filelists.xml.gz")});
             ASSERT_EQ(r.status, 0) << r.err;
         },
         "-filelists.xml.gz"},
    };
    for (const auto& c : cases) {
        BrokenRepo broken;
        // The digest the unchanged index holds, taken before the file is replaced.
        const std::string index_digest = BrokenRepo::digest("sha256", broken.find("OS/x86_64", c.suffix));
        c.breaks(broken);
        expect_refused_download(broken, c.suffix, "sha256",
                                BrokenRepo::digest("sha256", broken.find("OS/x86_64", c.suffix)), index_digest, c.name);
    }
}

TEST(BaselineRun, FileNamesThatAreNoUtf8AreRecordedByteForByte) {
    BrokenRepo broken;
    const std::string pair = "OS/x86_64";
    // Latin-1 names as older packages carry them, next to a byte that no encoding of UTF-8 has.
    const std::string script = R"py(
import gzip, sys
path = sys.argv[1]
with gzip.open(path) as f:
    text = f.read()
line = b"<file>/usr/bin/quzen-tool</file>\n"
at = text.index(line) + len(line)
added = b'  <file>/usr/share/quzen-tools/caf\xe9 cr\xe8me</file>\n  <file type="dir">/usr/share/quzen-tools/\xff</file>\n'
with gzip.open(path, "wb") as f:
    f.write(text[:at] + added + text[at:])
)py";
    // The script inserts two new file lines after quzen-tool's in the gzipped file list and writes
    // it back compressed.
    const RunResult edit = test::run({"python3", "-c", script, broken.find(pair, "-filelists.xml.gz")});
    ASSERT_EQ(edit.status, 0) << edit.err;
    // The index gets the edited file's digest, so the run downloads and reads it.
    broken.fix_checksum(pair, "-filelists.xml.gz");
    test::HttpServer server(broken.copy.path());
    Workspace ws;
    ws.entries("  main:\n    url: " + server.url() + "\n    repo: [OS]\n");

    const RunResult r = ws.run();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = expected_os("x86_64", key_id(test::rpm_repo().fingerprint("A")));
    const std::string before = R"("/usr/bin/quzen-tool",)";
    // The new names appear right after "/usr/bin/quzen-tool", in the order the script put them
    // into the file list, their bytes unchanged.
    expected.insert(expected.find(before) + before.size(),
                    "\"/usr/share/quzen-tools/caf\xe9 cr\xe8me\",\"/usr/share/quzen-tools/\xff\",");
    const std::string text = ws.baseline("main-OS-x86_64");
    EXPECT_EQ(text, expected);
    // The judge's read-back keeps the bytes as well.
    const json::value back = BaseLine("test-passwd").read_data(ws.work / "repo_base_info/baseline-main-OS-x86_64.json");
    // Reading the file back through BaseLine and writing it as JSON text gives the same bytes.
    EXPECT_EQ(to_json_text(back), text);
}

// Null or empty url and repo values are reported per entry and the run goes on; an empty folder
// list does nothing. Entry b has no repo key, but its empty url is reported first, and "e e" is
// printed as "e-e".
TEST(BaselineRunFailure, EntriesWithoutUrlOrRepoAreReported) {
    Workspace ws;
    ws.config("repo_download_path: " + ws.download.path() +
              "\nrepo_address:\n"
              "  a:\n    url: ~\n    repo: [OS]\n"
              "  b:\n    url: ''\n"
              "  c:\n    url: http://127.0.0.1:9/\n    repo: ~\n"
              "  d:\n    url: http://127.0.0.1:9/\n    repo: ''\n"
              "  e e:\n    url: http://127.0.0.1:9/\n    repo: []\n");
    const RunResult r = ws.run();
    const std::vector<std::string> expected = {
        "info: >>> Start to get a repo info <<<",
        "error: a's url is not input",
        "info: >>> Start to get b repo info <<<",
        "error: b's url is not input",
        "info: >>> Start to get c repo info <<<",
        "error: c's repo is not input",
        "info: >>> Start to get d repo info <<<",
        "error: d's repo is not input",
        "info: >>> Start to get e-e repo info <<<",
        "info: >>> Finsh to get e-e repo info <<<",
        "",
        "info: The baselined tools has packaged in: baselined_qzjudger.zip",
    };
    EXPECT_EQ(test::split_lines(r.out), expected) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The log holds each "error: " line without its prefix.
    EXPECT_EQ(logged(ws.work.path(), "ERROR"), unprefixed(expected, "error: "));
    // Without "repo_base_info_path" the baseline folder is "./repo_base_info".
    EXPECT_TRUE(std::filesystem::is_directory(ws.work / "repo_base_info"));
}

// A missing url or repo key, a repo that is no list, or a file that is no mapping stop the run
// with status 1 and exactly one line on stderr, and no archive is made.
TEST(BaselineRunFailure, BrokenConfigurationIsAnUnhandledError) {
    struct Case {
        std::string yaml;
        std::string message;
        bool folders_made;
    };
    const std::vector<Case> cases = {
        {"repo_base_info_path: out\n", "./config/project.yml: \"repo_address\" is missing or not a mapping", true},
        {"repo_address: [a]\n", "./config/project.yml: \"repo_address\" is missing or not a mapping", true},
        {"repo_address:\n  main:\n    repo: [OS]\n", "repo_address: the entry \"main\" has no \"url\"", true},
        {"repo_address:\n  main:\n    url: http://127.0.0.1:9/\n", "repo_address: the entry \"main\" has no \"repo\"",
         true},
        {"repo_address:\n  main:\n    url: http://127.0.0.1:9/\n    repo: OS\n",
         "repo_address: the \"repo\" of the entry \"main\" is not a list of folders", true},
        {"repo_address:\n  main: [1]\n", "repo_address: the entry \"main\" is not a mapping", true},
        {"- a\n", "./config/project.yml: the top level is not a mapping", false},
    };
    for (const auto& c : cases) {
        Workspace ws;
        // The download folder is set to a subfolder "dl" that does not exist yet, so its presence
        // afterwards shows whether the run made its folders before it failed: only a top level
        // that is no mapping stops before that.
        ws.config(c.folders_made ? "repo_download_path: " + ws.download.path() + "/dl\n" + c.yaml : c.yaml);
        const RunResult r = ws.run();
        EXPECT_EQ(r.status, 1) << c.yaml;
        EXPECT_EQ(r.err, "Unhandled exception: " + c.message + "\n") << c.yaml;
        EXPECT_EQ(test::exists(ws.download / "dl"), c.folders_made) << c.yaml;
        EXPECT_FALSE(test::exists(ws.work / archive));
    }

    // An element of base_rpm_list.json that is not a text stops the run with its own message.
    Workspace ws;
    ws.config("repo_address: {}\n");
    test::write_file(ws.work / "config/base_rpm_list.json", R"(["a", 1])");
    const RunResult r = ws.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unhandled exception: ./config/base_rpm_list.json: an element is not a text: 1\n");
}

// Settings under which the run would empty the working directory, use one folder for both
// purposes, or download into its own stage. Each is refused with one error line and status 0, and
// no file is deleted.
TEST(BaselineRunFailure, RefusesFolderSettingsThatWouldDeleteTheToolsFiles) {
    TempDir other;
    struct Case {
        std::string settings;
        std::string message;
    };
    // An absolute folder, given once without and once with a trailing slash.
    const std::string same = other / "same";
    const std::vector<Case> cases = {
        {"repo_base_info_path: ''\n",
         "repo_base_info_path \"./\" is the working directory; give the baseline files a folder of their own"},
        {"repo_base_info_path: ~\n",
         "repo_base_info_path \"./\" is the working directory; give the baseline files a folder of their own"},
        {"repo_download_path: .\n",
         "repo_download_path \"./.\" is the working directory; give the downloads a folder of their own"},
        {"repo_base_info_path: sub/..\n",
         "repo_base_info_path \"./sub/..\" is the working directory; give the baseline files a folder of their own"},
        {"repo_base_info_path: data\nrepo_download_path: ./data/\n",
         "repo_base_info_path \"./data\" and repo_download_path \"././data/\" are the same folder; give each a folder "
         "of "
         "its own"},
        {"repo_base_info_path: data\nrepo_download_path: data/.qzjudger-new\n",
         "repo_download_path \"./data/.qzjudger-new\" is the folder where the run keeps its new baseline files; give "
         "the downloads a folder of their own"},
        {"repo_base_info_path: " + same + "\nrepo_download_path: " + same + "/\n",
         "repo_base_info_path \"" + same + "\" and repo_download_path \"" + same +
             "/\" are the same folder; give each a folder of its own"},
    };
    for (const auto& c : cases) {
        Workspace ws;
        // A private download folder is added unless the case sets one itself.
        const bool download_set = c.settings.find("repo_download_path") != std::string::npos;
        ws.config(c.settings + (download_set ? "" : "repo_download_path: " + ws.download.path() + "\n") +
                  "repo_address: {}\n");
        test::write_file(ws.work / "tool-file", "keep");
        test::write_file(ws.download / "downloaded", "keep");
        const RunResult r = ws.run();
        EXPECT_EQ(r.status, 0) << c.settings << r.err;
        EXPECT_EQ(r.out, "error: " + c.message + "\n") << c.settings;
        EXPECT_EQ(logged(ws.work.path(), "ERROR"), std::vector<std::string>{c.message});
        EXPECT_TRUE(test::exists(ws.work / "tool-file"));
        EXPECT_TRUE(test::exists(ws.download / "downloaded"));
        EXPECT_FALSE(test::exists(ws.work / archive));
    }
}

// --- what a run leaves of the run before it ----------------------------------------------------

/// Each name in a folder with the SHA-256 of the regular file ("<folder>" for a folder).
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& name : test::list_dir(folder)) {
        const std::string path = folder + "/" + name;
        // Folders map to "<folder>", files to the SHA-256 of their bytes, so two snapshots are
        // equal only when names and contents are.
        files[name] = std::filesystem::is_directory(path) ? "<folder>" : sha256_hex(test::read_file(path));
    }
    return files;
}

/// The entry names of a zip archive, as unzip lists them.
std::vector<std::string> archive_names(const std::string& path) {
    // unzip -Z1 prints one entry name per line.
    const RunResult r = test::run({"unzip", "-Z1", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return test::split_lines(r.out);
}

// A good run is followed by one that stops on a missing file (status 0) and one that fails on a
// primary that is not gzip data (status 1); neither may change the baseline folder or the archive.
TEST(BaselineRunFailure, ARunThatFailsKeepsTheBaselinesOfTheLastGoodRun) {
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer good(repo.www);
    BrokenRepo missing;  // one primary is not on the server: the run stops with status 0
    const std::string missing_primary = missing.find("OS/x86_64", "-primary.xml.gz");
    std::filesystem::remove(missing_primary);
    test::HttpServer missing_server(missing.copy.path());
    BrokenRepo garbled;  // one primary is not gzip data: an unhandled error, status 1
    test::write_file(garbled.find("OS/x86_64", "-primary.xml.gz"), "plain text");
    garbled.fix_checksum("OS/x86_64", "-primary.xml.gz");
    test::HttpServer garbled_server(garbled.copy.path());
    const auto entries = [](const std::string& url) {
        return "  epol:\n    url: " + url + "\n    repo: [EPOL]\n  main:\n    url: " + url +
               "\n    repo: [update, OS]\n";
    };

    Workspace ws;
    ws.entries(entries(good.url()));
    test::make_dirs(ws.work / "repo_base_info/keep");
    test::write_file(ws.work / "repo_base_info/keep/file", "kept");
    ASSERT_EQ(ws.run().status, 0);
    const auto first = snapshot(ws.work / "repo_base_info");
    ASSERT_EQ(first.size(), 8u);  // six baselines, the subfolder and the run lock
    const std::string first_archive = test::read_file(ws.work / archive);

    const std::string stage = ws.work / "repo_base_info/.qzjudger-new";
    TempDir outside;
    test::write_file(outside / "target", "outside");
    // Each failed run starts with a stale stage from a killed run, a file and a link to a file
    // outside, which must be removed without the link being followed.
    for (const auto& [server, status] : {std::pair{&missing_server, 0}, std::pair{&garbled_server, 1}}) {
        // What a run that was killed left in its stage: a file and a link.
        test::make_dirs(stage);
        test::write_file(stage + "/baseline-ghost-OS-x86_64.json", "ghost");
        std::filesystem::create_symlink(outside / "target", stage + "/link");
        ws.entries(entries(server->url()));
        const RunResult r = ws.run();
        EXPECT_EQ(r.status, status) << r.err;
        const auto lines = test::split_lines(r.out);
        // The lines are those of the run that failed, the messages naming the baseline folder.
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "info: Save repo info to ./repo_base_info/baseline-main-OS-aarch64.json"),
                  lines.end())
            << r.out;
        // Only the run with a missing file ends its console output with an error line; the other's
        // error goes to stderr.
        if (status == 0) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "error: Failed to download " +
                                        std::filesystem::path(missing_primary).filename().string() + " from url --- " +
                                        server->url() + "OS/x86_64/repodata/" +
                                        std::filesystem::path(missing_primary).filename().string());
        } else {
            EXPECT_TRUE(test::contains(r.err, "Unhandled exception: cannot open file: ")) << r.err;
        }
        // Every file of the good run, byte for byte, and no stage.
        EXPECT_EQ(snapshot(ws.work / "repo_base_info"), first) << "status " << status;
        EXPECT_TRUE(test::read_file(ws.work / archive) == first_archive) << "the archive changed";
        // The file the stale link pointed to still holds its text.
        EXPECT_EQ(test::read_file(outside / "target"), "outside");
    }

    // A complete run puts its files in the place of the old ones: the stale ones go, the
    // subfolder stays. A link standing where the stage goes is removed, not followed.
    std::filesystem::create_directory_symlink(outside.path(), stage);
    // Only quzen-tools and only the update folder, so the new baselines differ from the old, and
    // gpg_id is empty since update comes first.
    test::write_file(ws.work / "config/base_rpm_list.json", R"(["quzen-tools"])");
    ws.entries("  main:\n    url: " + good.url() + "\n    repo: [update]\n");
    const RunResult r = ws.run();
    ASSERT_EQ(r.status, 0) << r.err;
    // The old baselines are gone; the subfolder and the lock stay.
    EXPECT_EQ(test::list_dir(ws.work / "repo_base_info"),
              (std::vector<std::string>{".qzjudger-run-lock", "baseline-main-update-aarch64.json",
                                        "baseline-main-update-x86_64.json", "keep"}));
    for (const std::string arch : {"aarch64", "x86_64"}) {
        EXPECT_EQ(ws.baseline("main-update-" + arch), expected_update(arch, ""));
    }
    EXPECT_EQ(test::read_file(ws.work / "repo_base_info/keep/file"), "kept");
    // Nothing was written through the link that stood where the stage goes.
    EXPECT_EQ(test::list_dir(outside.path()), std::vector<std::string>{"target"});
    const auto names = archive_names(ws.work / archive);
    EXPECT_NE(std::find(names.begin(), names.end(), ".//repo_base_info/baseline-main-update-x86_64.json"), names.end());
    // The archive holds the new baselines and none of the old ones.
    EXPECT_EQ(std::find(names.begin(), names.end(), ".//repo_base_info/baseline-epol-EPOL-x86_64.json"), names.end());
}

// A temporary archive left by a killed run is removed, and neither it nor the old archive is
// packed into the new one; with no entries the run still packs.
TEST(BaselineRun, ATemporaryArchiveLeftByAKilledRunGoes) {
    Workspace ws;
    ws.config("repo_download_path: " + ws.download.path() + "\nrepo_address: {}\n");
    test::write_file(ws.work / ".baselined_qzjudger.zip.tmp", "left over");
    test::write_file(ws.work / archive, "the old archive");
    const RunResult r = ws.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(test::exists(ws.work / ".baselined_qzjudger.zip.tmp"));
    for (const auto& name : archive_names(ws.work / archive)) {
        EXPECT_FALSE(test::contains(name, archive)) << name;
    }
}

// A folder on a small file system of its own (a tmpfs) that a test can fill up, or that
// `flags` MS_RDONLY makes read-only, unmounted before the folder goes. Needs root with the right
// to mount.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& path, unsigned long flags = 0) : path_(path) {
        // A 4 MiB tmpfs is mounted over the folder and hides what it held; on failure errno's text
        // is kept and the folder stays as it was.
        if (::mount("qztest", path.c_str(), "tmpfs", flags, "size=4m") != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        // Unmounted only when mounted; MNT_DETACH lets it go even while a file there is still
        // open.
        if (error_.empty()) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    /// Empty when the folder stands on its own file system.
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

TEST(BaselineRunFailure, APackingFailureKeepsTheOldArchiveAndTheOldBaselines) {
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    Workspace ws;
    const SmallDisk disk(ws.work.path());
    if (!disk.error().empty()) {
        GTEST_SKIP() << "no tmpfs could be mounted for a disk that fills up: " << disk.error();
    }
    // The mount hid the files the constructor wrote, so the configuration is laid out again on the
    // small disk.
    ws.lay_out();
    ws.entries("  epol:\n    url: " + server.url() + "\n    repo: [EPOL]\n");
    ASSERT_EQ(ws.run().status, 0);
    const std::string old_archive = test::read_file(ws.work / archive);
    const std::string old_baseline = ws.baseline("epol-EPOL-x86_64");

    // A file that does not compress and takes more than half the disk cannot be packed; the new
    // run records no package.
    std::string filler(2560 * 1024, '\0');
    // 2.5 MiB of pseudo-random bytes from a fixed seed, the same on every run: they do not
    // compress, so an archive holding them needs more room than the rest of the 4 MiB disk.
    std::mt19937 random(7);
    for (char& c : filler) {
        c = static_cast<char>(random());
    }
    test::write_file(ws.work / "filler", filler);
    // A base list with only a package that is not there, so a new run would record none.
    test::write_file(ws.work / "config/base_rpm_list.json", R"(["quzen-absent"])");
    const RunResult r = ws.run();
    EXPECT_EQ(r.status, 1);
    // The run fails with the write error of the full disk.
    EXPECT_TRUE(test::contains(r.err, "Unhandled exception: ") && test::contains(r.err, "No space left on device"))
        << r.err;
    EXPECT_TRUE(test::read_file(ws.work / archive) == old_archive) << "the old archive changed";
    // The temporary archive is removed after the failure.
    EXPECT_FALSE(test::exists(ws.work / ".baselined_qzjudger.zip.tmp"));
    EXPECT_EQ(test::list_dir(ws.work / "repo_base_info"),
              (std::vector<std::string>{".qzjudger-run-lock", "baseline-epol-EPOL-aarch64.json",
                                        "baseline-epol-EPOL-x86_64.json"}));
    // The archive is written before the baselines are replaced: they are those of the last run.
    EXPECT_EQ(ws.baseline("epol-EPOL-x86_64"), old_baseline);
    EXPECT_TRUE(test::contains(old_baseline, "quzen-epol-app")) << old_baseline;
}

// --- the download folder and the names of the baseline files ---------------------------------

/// In a folder that everyone may write to (such as /tmp), a link that another user (nobody, uid
/// 65534) owns to a folder of this user's, and a folder of that other user, both holding `files`
/// with the text "keep". Giving them away needs root: `error` says why it failed.
struct ForeignFolders {
    // The files go into the target and the folder while both are still this user's; then lchown
    // hands over the link itself, not the folder it points to, and chown the folder. The first
    // failing call's errno text is kept.
    explicit ForeignFolders(const std::vector<std::string>& files) {
        const uid_t other = 65534;
        for (const auto& name : files) {
            test::write_file(target / name, "keep");
        }
        test::make_dirs(folder);
        for (const auto& name : files) {
            test::write_file(folder + "/" + name, "keep");
        }
        if (::symlink(target.path().c_str(), link.c_str()) != 0 ||
            ::lchown(link.c_str(), other, static_cast<gid_t>(-1)) != 0 ||
            ::chown(folder.c_str(), other, static_cast<gid_t>(-1)) != 0) {
            error = std::strerror(errno);
        }
    }

    TempDir place;
    TempDir target;
    std::string link = place / "link";
    std::string folder = place / "folder";
    std::string error;
};

// A link of another user, even with a trailing slash, is refused as a link; a folder of another
// user as a folder, also when reached through a link of this user's own.
TEST(BaselineRunFailure, RefusesADownloadFolderThatAnotherUserOwns) {
    const ForeignFolders foreign({"precious"});
    if (!foreign.error.empty()) {
        GTEST_SKIP() << "cannot give a link and a folder to another user (needs root): " << foreign.error;
    }
    const TempDir& place = foreign.place;
    const std::string& link = foreign.link;
    const std::string& folder = foreign.folder;
    const std::string own_link = place / "own-link";
    ASSERT_EQ(::symlink(folder.c_str(), own_link.c_str()), 0);

    struct Case {
        std::string setting;
        std::string message;
        std::string kept;
    };
    const std::string tail = " owned by another user (uid 65534); give the downloads a folder of your own";
    const std::vector<Case> cases = {
        {link + "/", "repo_download_path \"" + link + "/\" is a link" + tail, foreign.target / "precious"},
        {folder, "repo_download_path \"" + folder + "\" is a folder" + tail, folder + "/precious"},
        {own_link, "repo_download_path \"" + own_link + "\" is a folder" + tail, folder + "/precious"},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.config("repo_download_path: " + c.setting + "\nrepo_address:\n  main:\n    url: http://127.0.0.1:9/\n" +
                  "    repo: [OS]\n");
        const RunResult r = ws.run();
        EXPECT_EQ(r.status, 0) << c.setting << r.err;
        EXPECT_EQ(r.out, "error: " + c.message + "\n") << c.setting;
        EXPECT_EQ(logged(ws.work.path(), "ERROR"), std::vector<std::string>{c.message});
        // The file in the folder that would have been emptied still reads "keep".
        EXPECT_EQ(test::read_file(c.kept), "keep") << c.setting;
        EXPECT_FALSE(test::exists(ws.work / archive));
    }

    // A link of the user's own to a folder of the user's own (a bigger disk) works as before.
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    Workspace ws;
    const std::string mine = place / "mine";
    // A link of this user's own to this user's download folder: the stale file in the folder is
    // removed and the link stays.
    ASSERT_EQ(::symlink(ws.download.path().c_str(), mine.c_str()), 0);
    test::write_file(ws.download / "stale", "old");
    ws.config("repo_download_path: " + mine + "/\nrepo_address:\n  epol:\n    url: " + server.url() +
              "\n    repo: [EPOL]\n");
    const RunResult r = ws.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::contains(r.out, "info: The baselined tools has packaged in: baselined_qzjudger.zip")) << r.out;
    EXPECT_TRUE(test::list_dir(ws.download.path()).empty());
    EXPECT_TRUE(std::filesystem::is_symlink(mine));
}

// Entry names become file names as printed: "a b" becomes "a-b", "\"a\"" becomes "a", and "a-b"
// with "c" joins to the same name as "a" with "b-c". Each clash stops the run before it touches
// either folder.
TEST(BaselineRunFailure, EntriesWhoseBaselineFilesShareANameStopTheRun) {
    struct Case {
        std::string entries;
        std::string message;
    };
    const std::string url = "    url: http://127.0.0.1:9/\n";
    // Each message names the first file of the clash, the aarch64 one.
    const std::vector<Case> cases = {
        {"  a b:\n" + url + "    repo: [OS]\n  a-b:\n" + url + "    repo: [OS]\n",
         "repo_address: the entry \"a b\" with the folder \"OS\" and the entry \"a-b\" with the folder \"OS\" both "
         "give the baseline file baseline-a-b-OS-aarch64.json; rename one of them"},
        {"  '\"a\"':\n" + url + "    repo: [OS]\n  a:\n" + url + "    repo: [OS]\n",
         "repo_address: the entry \"\"a\"\" with the folder \"OS\" and the entry \"a\" with the folder \"OS\" both "
         "give the baseline file baseline-a-OS-aarch64.json; rename one of them"},
        {"  a-b:\n" + url + "    repo: [c]\n  a:\n" + url + "    repo: [x, b-c]\n",
         "repo_address: the entry \"a-b\" with the folder \"c\" and the entry \"a\" with the folder \"b-c\" both "
         "give the baseline file baseline-a-b-c-aarch64.json; rename one of them"},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.entries(c.entries);
        test::write_file(ws.download / "downloaded", "keep");
        test::make_dirs(ws.work / "repo_base_info");
        test::write_file(ws.work / "repo_base_info/baseline-old-OS-x86_64.json", "keep");
        const RunResult r = ws.run();
        EXPECT_EQ(r.status, 0) << c.entries << r.err;
        EXPECT_EQ(r.out, "error: " + c.message + "\n") << c.entries;
        EXPECT_EQ(logged(ws.work.path(), "ERROR"), std::vector<std::string>{c.message});
        EXPECT_EQ(test::list_dir(ws.download.path()), std::vector<std::string>{"downloaded"});
        // The baseline folder gains not even a run lock, so the clash is found before the lock is
        // taken.
        EXPECT_EQ(test::list_dir(ws.work / "repo_base_info"), std::vector<std::string>{"baseline-old-OS-x86_64.json"});
        EXPECT_FALSE(test::exists(ws.work / archive));
    }

    // A folder listed twice in one entry gives one file twice, and an entry that is passed over
    // builds nothing that could clash.
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    Workspace ws;
    // The entry "a b" is passed over for its null url, so it makes no file to clash with "a-b"; a
    // folder listed twice builds its files twice without an error.
    ws.entries("  a b:\n    url: ~\n    repo: [EPOL]\n  a-b:\n    url: " + server.url() + "\n    repo: [EPOL, EPOL]\n");
    const RunResult r = ws.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::split_lines(r.out), (std::vector<std::string>{
                                            "info: >>> Start to get a-b repo info <<<",
                                            "error: a-b's url is not input",
                                            "info: >>> Start to get a-b repo info <<<",
                                            "info: Save repo info to ./repo_base_info/baseline-a-b-EPOL-aarch64.json",
                                            "info: Save repo info to ./repo_base_info/baseline-a-b-EPOL-x86_64.json",
                                            "info: Save repo info to ./repo_base_info/baseline-a-b-EPOL-aarch64.json",
                                            "info: Save repo info to ./repo_base_info/baseline-a-b-EPOL-x86_64.json",
                                            "info: >>> Finsh to get a-b repo info <<<",
                                            "",
                                            "info: The baselined tools has packaged in: baselined_qzjudger.zip",
                                        }));
    EXPECT_EQ(ws.baseline("a-b-EPOL-x86_64"), expected_epol("x86_64", key_id(repo.fingerprint("B"))));
}

// --- the commit ----------------------------------------------------------------------------

/// Waits until `condition` holds, looking again every few milliseconds; false when it still does
/// not after `limit`.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(300)) {
    // Polls every 5 ms (5000 microseconds), with a default limit of 300 seconds.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        ::usleep(5000);
    }
    return true;
}

/// The text of the file at `path`, empty while there is none.
std::string text_of(const std::string& path) { return test::exists(path) ? test::read_file(path) : std::string(); }

/// A child program of a test, in a process group of its own that goes with the object.
class Child {
public:
    // The child runs in a process group of its own, so a kill of the group reaches strace and the
    // binary it traces; stdout and stderr share one output file.
    Child(const std::vector<std::string>& argv, const Workspace& ws, const std::string& output) {
        test::ChildSetup setup;
        setup.cwd = ws.work.path();
        setup.env["GNUPGHOME"] = ws.gnupg.path();
        setup.env["QZJUDGER_PASSWD"] = "test-passwd";
        setup.own_group = true;
        out_.reset(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        setup.stdout_fd = out_.get();
        setup.stderr_fd = out_.get();
        pid_ = test::start_child(argv, setup);
    }
    ~Child() {
        // A child not yet reaped is killed with its whole group and waited for, so no test leaves
        // a process behind.
        if (pid_ > 0 && !ended_) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() {
        if (!ended_) {
            int status = 0;
            // Reaps the child without blocking when it has ended, keeping its status.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = test::exit_status(status);
            }
        }
        return !ended_;
    }
    void kill() const { ::kill(-pid_, SIGKILL); }
    int wait() {
        if (!ended_) {
            int status = 0;
            // Retries a wait that a signal interrupts.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            ended_ = test::exit_status(status);
        }
        // After a wait the destructor does nothing more; the status kept is returned, which the
        // tests expect as 128 plus the signal for a killed child.
        pid_ = -1;
        return *ended_;
    }

private:
    Fd out_;
    pid_t pid_ = -1;
    std::optional<int> ended_;  // the exit status, once reaped
};

/// The decrypted baselines that an export_baseline archive holds, by name.
std::map<std::string, std::string> exported_baselines(const std::string& export_path) {
    std::map<std::string, std::string> files;
    // The export folder must hold exactly one archive; otherwise an empty map comes back.
    const std::vector<std::string> archives = test::list_dir(export_path);
    EXPECT_EQ(archives.size(), 1u);
    if (archives.size() != 1) {
        return files;
    }
    const TempDir unpacked;
    // The archive is a gzipped tar; its files are gathered from each top-level folder and keyed by
    // name alone.
    const RunResult r = test::run({"tar", "-xzf", export_path + "/" + archives[0], "-C", unpacked.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& top : test::list_dir(unpacked.path())) {
        for (const auto& name : test::list_dir(unpacked / top)) {
            files[name] = test::read_file(unpacked / (top + "/" + name));
        }
    }
    return files;
}

// The first run builds epol's and main's OS baselines; a second, with other packages and folders,
// is held in its commit and killed, and the third run completes the commit.
TEST(BaselineRunCommit, ARunKilledInItsCommitIsFinishedByTheNextAndReadersTakeTheNewBaselinesMeanwhile) {
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    Workspace ws;
    ws.entries("  epol:\n    url: " + server.url() + "\n    repo: [EPOL]\n  main:\n    url: " + server.url() +
               "\n    repo: [OS]\n");
    ASSERT_EQ(ws.run().status, 0);
    const std::string base = ws.work / "repo_base_info";
    const std::string stage = base + "/.qzjudger-new";

    // The second run records other packages, in other files, and is held at the rename that puts
    // one of its files in place, inside its commit (strace matches the path as the run writes it,
    // and of a rename only its first).
    test::write_file(ws.work / "config/base_rpm_list.json", R"(["quzen-tools"])");
    ws.entries("  main:\n    url: " + server.url() + "\n    repo: [update, OS]\n");
    const TempDir out;
    const std::string held_file = "./repo_base_info/.qzjudger-new/baseline-main-OS-x86_64.json";
    // strace delays the first matching rename on entry, which holds the run at that point; -f
    // follows its children.
    Child held(
        {"strace", "-f", "-o", out / "held-trace", "-P", held_file, "-e", "trace=rename,renameat,renameat2", "-e",
         "inject=rename,renameat,renameat2:delay_enter=1000000000:when=1", QZ_BINARY, "--action", "baseline"},
        ws, out / "held-output");
    // Once the trace shows the rename, the run is inside its commit and its commit mark is already
    // in the stage.
    ASSERT_TRUE(wait_until([&] { return test::contains(text_of(out / "held-trace"), "rename"); }))
        << text_of(out / "held-output");
    ASSERT_TRUE(test::exists(stage + "/.qzjudger-commit")) << text_of(out / "held-output");

    // While it commits, it holds the folder's lock: a reader waits for it.
    const Fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // A shared, non-blocking lock on the baseline folder fails with EWOULDBLOCK while the held run
    // holds it.
    EXPECT_NE(::flock(folder.get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    const auto folder_before = snapshot(base);
    const auto stage_before = snapshot(stage);
    Child reader({"strace", "-f", "-o", out / "export-trace", "-e", "trace=flock", QZ_BINARY, "--action",
                  "export_baseline", "--export_path", out / "export"},
                 ws, out / "export-output");
    // The export has asked for its shared lock and waits; it has not written its archive yet.
    ASSERT_TRUE(wait_until([&] { return test::contains(text_of(out / "export-trace"), "LOCK_SH"); }));
    EXPECT_TRUE(reader.running());
    EXPECT_FALSE(test::exists(out / "export"));

    // Killed there, the run leaves its commit decided; the export then takes its baselines and
    // writes nothing in the folder.
    held.kill();
    // A killed child ends with 128 + SIGKILL.
    EXPECT_EQ(held.wait(), 128 + SIGKILL);
    EXPECT_EQ(reader.wait(), 0) << text_of(out / "export-output");
    // The export changed neither the folder nor the stage.
    EXPECT_EQ(snapshot(base), folder_before);
    EXPECT_EQ(snapshot(stage), stage_before);
    const std::map<std::string, std::string> exported = exported_baselines(out / "export");

    // The next run finishes the commit before anything else, even though it fails itself.
    const TempDir empty;
    // An empty server, so the third run fails on its first download, after it has finished the
    // commit.
    test::HttpServer nothing(empty.path());
    ws.entries("  main:\n    url: " + nothing.url() + "\n    repo: [OS]\n");
    const RunResult r = ws.run();
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = test::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    // The message about the earlier commit is the run's first line.
    EXPECT_EQ(lines.front(), "info: Finished the commit of an earlier baseline run") << r.out;
    EXPECT_TRUE(lines.back().starts_with("error: Failed to download RPM-GPG-KEY-Quzen")) << r.out;
    const auto infos = logged(ws.work.path(), "INFO");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Finished the commit of an earlier baseline run"), infos.end());

    const std::vector<std::string> names{"baseline-main-OS-aarch64.json", "baseline-main-OS-x86_64.json",
                                         "baseline-main-update-aarch64.json", "baseline-main-update-x86_64.json"};
    std::vector<std::string> in_folder{".qzjudger-run-lock"};
    in_folder.insert(in_folder.end(), names.begin(), names.end());
    // The four new baselines and the lock; the first run's files are gone.
    EXPECT_EQ(test::list_dir(base), in_folder);
    EXPECT_FALSE(test::exists(ws.work / ".baselined_qzjudger.zip.tmp"));
    EXPECT_EQ(test::list_dir(out / "export").size(), 1u);
    std::vector<std::string> exported_names;
    for (const auto& [name, text] : exported) {
        exported_names.push_back(name);
    }
    EXPECT_EQ(exported_names, names);
    for (const auto& name : names) {
        const std::string text = test::openssl_decrypt(base + "/" + name, "test-passwd");
        // "quzen-base" is only in the first run's OS baselines, so its absence shows each file is
        // new.
        EXPECT_FALSE(test::contains(text, "quzen-base")) << name << ": " << text;  // of the first run
        // The export already took the new baselines, though the commit was only decided.
        EXPECT_EQ(exported.count(name) ? exported.at(name) : "", text) << name;
        // The archive holds the same files.
        const RunResult entry = test::run({"unzip", "-p", ws.work / archive, ".//repo_base_info/" + name});
        // unzip -p prints the packed entry, compared with the encrypted file on disk.
        EXPECT_TRUE(entry.out == test::read_file(base + "/" + name)) << name;
    }
    for (const auto& name : archive_names(ws.work / archive)) {
        EXPECT_FALSE(test::contains(name, ".qzjudger-") || test::contains(name, "epol")) << name;
    }
}

/// The index of the first line after `from` that holds every one of `parts`, or lines.size().
std::size_t line_after(const std::vector<std::string>& lines, std::size_t from, const std::vector<std::string>& parts) {
    // from + 1 is the first line looked at; passing size_t(-1) starts at 0, since -1 + 1 wraps to
    // 0.
    for (std::size_t i = from + 1; i < lines.size(); ++i) {
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& part) { return test::contains(lines[i], part); })) {
            return i;
        }
    }
    return lines.size();
}

// Checks the order of flushes in a strace of the run: staged files and the temporary archive, then
// their folders, the commit point, the renames and the folders again.
TEST(BaselineRunCommit, NewFilesAreFlushedBeforeTheCommitPointAndTheFoldersAfterTheRenames) {
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    Workspace ws;
    ws.entries("  main:\n    url: " + server.url() + "\n    repo: [OS]\n");
    // A name of the tool's own in the baseline folder is neither deleted nor packed.
    test::make_dirs(ws.work / "repo_base_info");
    // An empty run lock put in place beforehand, which must survive the run and stay out of the
    // archive.
    test::write_file(ws.work / "repo_base_info/.qzjudger-run-lock", "");
    const TempDir out;
    // -y prints each descriptor with its path in angle brackets, which the searches below match.
    const RunResult r =
        ws.run({"strace", "-f", "-y", "-o", out / "trace", "-e", "trace=fdatasync,fsync,rename,renameat,renameat2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = test::split_lines(test::read_file(out / "trace"));
    // Resolved, because strace prints the resolved path of a descriptor and the temporary folder
    // may sit behind a link.
    const std::string work = std::filesystem::canonical(ws.work.path()).string();
    const std::string stage = work + "/repo_base_info/.qzjudger-new";
    const std::size_t none = lines.size();
    const auto first = [&](const std::vector<std::string>& parts) {
        return line_after(lines, static_cast<std::size_t>(-1), parts);
    };

    // Each staged file and the temporary archive, then the stage and the working directory.
    std::size_t flushed = 0;
    for (const std::string arch : {"aarch64", "x86_64"}) {
        // Each staged baseline is flushed with fdatasync.
        const std::size_t at = first({"fdatasync(", "<" + stage + "/baseline-main-OS-" + arch + ".json>"});
        ASSERT_NE(at, none) << arch;
        flushed = std::max(flushed, at);
    }
    const std::size_t archive_flush = first({"fdatasync(", "<" + work + "/.baselined_qzjudger.zip.tmp>"});
    ASSERT_NE(archive_flush, none);
    flushed = std::max(flushed, archive_flush);
    // The stage's fsync must follow the last file flush, so its entries reach the disk with them;
    // the working directory's follows it.
    const std::size_t stage_flush = line_after(lines, flushed, {"fsync(", "<" + stage + ">)"});
    const std::size_t work_flush = line_after(lines, stage_flush, {"fsync(", "<" + work + ">)"});
    // The commit point, made and flushed.
    const std::size_t point = line_after(lines, work_flush, {"rename", ".qzjudger-commit-part", ".qzjudger-commit\""});
    // The stage is flushed again after the rename that makes the commit mark; that rename is
    // matched by the closing quote after ".qzjudger-commit", so the part file's name alone does
    // not count.
    const std::size_t point_flush = line_after(lines, point, {"fsync(", "<" + stage + ">)"});
    ASSERT_LT(point_flush, none) << test::read_file(out / "trace");
    // The renames, none before the commit point.
    std::vector<std::size_t> renames;
    for (const std::string arch : {"aarch64", "x86_64"}) {
        // The leading quote matches only the target, since the source in the stage has
        // ".qzjudger-new" after "repo_base_info/".
        renames.push_back(first({"rename", "\"./repo_base_info/baseline-main-OS-" + arch + ".json\""}));
    }
    renames.push_back(first({"rename", "\".baselined_qzjudger.zip.tmp\"", "\"baselined_qzjudger.zip\""}));
    for (const std::size_t at : renames) {
        // Each rename must be found, and come after the commit point is flushed.
        EXPECT_GT(at, point_flush);
        EXPECT_LT(at, none);
    }
    // Then the baseline folder and the working directory; the stage is gone at the end.
    const std::size_t base_flush = line_after(lines, *std::max_element(renames.begin(), renames.end()),
                                              {"fsync(", "<" + work + "/repo_base_info>)"});
    // After the last rename the baseline folder is flushed, then the working directory.
    EXPECT_LT(line_after(lines, base_flush, {"fsync(", "<" + work + ">)"}), none) << test::read_file(out / "trace");
    EXPECT_FALSE(test::exists(ws.work / "repo_base_info/.qzjudger-new"));
    EXPECT_TRUE(test::exists(ws.work / "repo_base_info/.qzjudger-run-lock"));
    for (const auto& name : archive_names(ws.work / archive)) {
        EXPECT_FALSE(test::contains(name, ".qzjudger-")) << name;
    }
}

// --- whose baseline folder ---------------------------------------------------------------------

TEST(BaselineRunFailure, RefusesABaselineFolderThatAnotherUserOwns) {
    // An older baseline and a file of the other user's, which a run that went ahead would delete.
    const std::vector<std::string> kept = {"baseline-old-OS-x86_64.json", "important.txt"};
    // An older baseline and another file in the foreign folder, which a run that went ahead would
    // delete.
    const ForeignFolders foreign(kept);
    if (!foreign.error.empty()) {
        GTEST_SKIP() << "cannot give a link and a folder to another user (needs root): " << foreign.error;
    }
    const std::string& link = foreign.link;
    const std::string& folder = foreign.folder;

    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    struct Case {
        std::string setting;
        std::string message;
        std::string holds;
    };
    const std::string tail = " owned by another user (uid 65534); give the baseline files a folder of your own";
    // A link owned by another user is refused as a link with or without a trailing slash; holds is
    // where the kept files really are.
    const std::vector<Case> cases = {
        {link, "repo_base_info_path \"" + link + "\" is a link" + tail, foreign.target.path()},
        {link + "/", "repo_base_info_path \"" + link + "/\" is a link" + tail, foreign.target.path()},
        {folder, "repo_base_info_path \"" + folder + "\" is a folder" + tail, folder},
    };
    for (const auto& c : cases) {
        Workspace ws;
        test::write_file(ws.download / "downloaded", "keep");
        ws.config("repo_base_info_path: " + c.setting + "\nrepo_download_path: " + ws.download.path() +
                  "\nrepo_address:\n  main:\n    url: " + server.url() + "\n    repo: [OS]\n");
        const RunResult r = ws.run();
        EXPECT_EQ(r.status, 0) << c.setting << r.err;
        EXPECT_EQ(r.out, "error: " + c.message + "\n") << c.setting;
        EXPECT_EQ(logged(ws.work.path(), "ERROR"), std::vector<std::string>{c.message});
        // The folder still holds exactly the kept files, each unchanged.
        EXPECT_EQ(test::list_dir(c.holds), kept) << c.setting;
        for (const auto& name : kept) {
            EXPECT_EQ(test::read_file(c.holds + "/" + name), "keep") << c.setting << " " << name;
        }
        // The download folder is not touched either.
        EXPECT_EQ(test::list_dir(ws.download.path()), std::vector<std::string>{"downloaded"});
        EXPECT_FALSE(test::exists(ws.work / archive));
    }
}

// --- two runs at once --------------------------------------------------------------------------

// While one run waits for its first download, a second run that would share its working
// directory or its download folder stops with a message and changes nothing; the first run then
// completes.
TEST(BaselineRunLock, ASecondRunStopsBeforeItChangesAnything) {
    const test::RpmRepo& repo = test::rpm_repo();
    // Two ways to share: the same workspace for both runs, or another workspace whose download
    // folder is the first one's path with a trailing slash.
    for (const bool one_working_directory : {true, false}) {
        const std::string trace = one_working_directory ? "one working directory" : "one download folder";
        // This server holds its first request until released, so the first run waits in its first
        // download.
        test::HttpServer server(repo.www, true);
        const std::string entries = "repo_address:\n  main:\n    url: " + server.url() + "\n    repo: [OS]\n";
        Workspace first;
        first.entries("  main:\n    url: " + server.url() + "\n    repo: [OS]\n");
        Workspace other;
        const Workspace& second = one_working_directory ? first : other;
        // The same download folder, written otherwise: the message names it as configured.
        const std::string shared_download = first.download.path() + "/";
        other.config("repo_base_info_path: repo_base_info\nrepo_download_path: " + shared_download + "\n" + entries);

        const auto running = first.start();
        // The first file the run asks for is the aarch64 key of the OS folder.
        ASSERT_EQ(server.wait_for_held_request(), "/OS/aarch64/RPM-GPG-KEY-Quzen") << trace;
        const auto baselines = snapshot(first.work / "repo_base_info");
        const auto downloads = snapshot(first.download.path());
        EXPECT_EQ(baselines.count(".qzjudger-new"), 1u) << trace << ": the first run's stage";

        const RunResult r = second.run();
        // The working directory is named resolved, the download folder as configured.
        const std::string message =
            "another baseline run is using " +
            (one_working_directory ? std::filesystem::canonical(first.work.path()).string() : shared_download);
        EXPECT_EQ(r.out, "error: " + message + "\n") << trace << r.err;
        EXPECT_EQ(r.status, 0) << trace;
        const auto errors = logged(second.work.path(), "ERROR");
        EXPECT_NE(std::find(errors.begin(), errors.end(), message), errors.end()) << trace;
        // The second run changes neither folder of the first.
        EXPECT_EQ(snapshot(first.work / "repo_base_info"), baselines) << trace;
        EXPECT_EQ(snapshot(first.download.path()), downloads) << trace;
        if (!one_working_directory) {
            // The other workspace gains no stage of its own.
            EXPECT_FALSE(test::exists(other.work / "repo_base_info/.qzjudger-new")) << trace;
        }
        EXPECT_FALSE(test::exists(second.work / ".baselined_qzjudger.zip.tmp")) << trace;
        EXPECT_FALSE(test::exists(second.work / archive)) << trace;

        server.release_held_request();
        // Released, the first run finishes with its archive and the usual baselines.
        const RunResult done = running->finish();
        EXPECT_EQ(done.status, 0) << trace << done.err;
        const auto lines = test::split_lines(done.out);
        ASSERT_FALSE(lines.empty()) << trace;
        EXPECT_EQ(lines.back(), "info: The baselined tools has packaged in: baselined_qzjudger.zip") << trace;
        for (const std::string arch : {"aarch64", "x86_64"}) {
            EXPECT_EQ(first.baseline("main-OS-" + arch), expected_os(arch, key_id(repo.fingerprint("A")))) << trace;
        }
    }
}

// The locks go with the run that held them, however it ended: a run killed in the middle of a
// download, whose downloader is still waiting, keeps nobody out.
TEST(BaselineRunLock, ARunKilledInTheMiddleOfADownloadLeavesNoLock) {
    // A server that holds the first run's download, and an ordinary one for the second run.
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer held(repo.www, true);
    test::HttpServer server(repo.www);
    Workspace ws;
    ws.entries("  main:\n    url: " + held.url() + "\n    repo: [OS]\n");
    const auto killed = ws.start();
    ASSERT_EQ(held.wait_for_held_request(), "/OS/aarch64/RPM-GPG-KEY-Quzen");
    // Only the run's own process is killed, not its downloader, which stays blocked on the held
    // request.
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);

    ws.entries("  main:\n    url: " + server.url() + "\n    repo: [OS]\n");
    // The second run completes, so the killed run's locks are gone though its downloader still
    // runs.
    const RunResult r = ws.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(test::contains(r.out, "info: The baselined tools has packaged in: baselined_qzjudger.zip")) << r.out;
    // The downloader has the killed run's output too: it ends once the downloader is answered.
    held.release_held_request();
    // The killed run reports 128 + SIGKILL once its downloader is answered.
    EXPECT_EQ(killed->finish().status, 128 + SIGKILL);
}

// A lock that cannot be taken for another reason than another run is reported as what it is.
TEST(BaselineRunLock, ABaselineFolderOnAReadOnlyDiskIsNoOtherRun) {
    // A read-only tmpfs as baseline folder: the lock file cannot be created, and the run fails
    // with that error instead of the message about another run.
    Workspace ws;
    test::make_dirs(ws.work / "read-only");
    const SmallDisk disk(ws.work / "read-only", MS_RDONLY);
    if (!disk.error().empty()) {
        GTEST_SKIP() << "no read-only tmpfs could be mounted: " << disk.error();
    }
    ws.config("repo_base_info_path: read-only\nrepo_download_path: " + ws.download.path() + "\nrepo_address: {}\n");
    const RunResult r = ws.run();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "Unhandled exception: cannot open file: ./read-only/.qzjudger-run-lock: Read-only file system\n");
    EXPECT_FALSE(test::contains(r.out, "another baseline run")) << r.out;
}

}  // namespace
}  // namespace qz
