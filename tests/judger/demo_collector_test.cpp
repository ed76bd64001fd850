// The demo collector set under collector/: the deploy script starts a collector for a demo host
// made by scripts/demo-hosts.sh, the collector posts the package report read from that host's
// RPM database to a receiver standing in for the judge, and uninstall stops it.

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <memory>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "support/judge_workspace.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::free_port;
using test::read_file;
using test::run;
using test::RunResult;
using test::TempDir;

// Every deploy call passes this password, and the tests check that it never shows up in the
// script's standard output or error text.
const std::string kPassword = "pw-never-shown-7f3a";

// Two signed repository packages: qz-alpha with a release-carrying extra provide, qz-beta with an
// epoch, so both forms of versioned provides show in the report.
const char* const kBuildRpms = R"SH(
set -e
out="$1"; export GNUPGHOME="$out/gnupg"
mkdir -p -m 700 "$GNUPGHOME" "$out/rpms"
gpg --batch --passphrase '' --quick-gen-key 'Demo Repo <repo@demo.invalid>' rsa2048 sign never 2>/dev/null
spec() {
cat <<EOF
Name: qz-$1
Version: $2
Release: $3
$4
Summary: demo
License: MIT
BuildArch: noarch
Provides: lib$1.so.1()(64bit)
$5
%description
demo
%install
mkdir -p %{buildroot}/usr/share/qz-$1
echo $1 > %{buildroot}/usr/share/qz-$1/data.txt
%files
%dir /usr/share/qz-$1
/usr/share/qz-$1/data.txt
EOF
}
spec alpha 1.0 3 '' 'Provides: alpha-api = 4.1-2' > "$out/alpha.spec"
spec beta 2.5 1 'Epoch: 2' '' > "$out/beta.spec"
for s in alpha beta; do rpmbuild --define "_topdir $out/rpmbuild" -bb "$out/$s.spec" >/dev/null 2>&1; done
cp "$out"/rpmbuild/RPMS/noarch/*.rpm "$out/rpms/"
rpmsign --define "__gpg /usr/bin/gpg" --define "_gpg_path $GNUPGHOME" \
    --define "_gpg_name Demo Repo <repo@demo.invalid>" --addsign "$out"/rpms/*.rpm >/dev/null 2>&1
gpg --with-colons --list-keys | awk -F: '$1 == "fpr" { print tolower(substr($10, 25)); exit }'
gpgconf --kill gpg-agent
)SH";

// Stands in for the judge: answers one POST with 200 and an empty body, then ends.
const char* const kReceiver = R"PY(
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        open(sys.argv[2], "wb").write(body)
        print(self.command, self.path, self.headers.get("Content-Type"))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.timeout = int(sys.argv[3])
server.handle_request()
)PY";

// A process counts as running while its stat file exists and its state is not Z; the state follows
// the last ") ", found with rfind, so parentheses inside the command name cannot move it.
bool is_running(const std::string& pid) {
    if (!test::exists("/proc/" + pid + "/stat")) {
        return false;
    }
    const std::string stat = read_file("/proc/" + pid + "/stat");
    return stat.substr(stat.rfind(") ") + 2, 1) != "Z";
}

// The fixture builds everything once per suite: signed RPMs, a work folder holding a copy of
// collector/ and the base list, the receiver script, and the demo hosts. If a build tool is
// missing, dir_ stays null and SetUp skips every test.
class DemoCollectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning before dir_ is set is the signal that SetUp reads to skip the tests.
        if (run({"sh", "-c", "command -v rpmbuild && command -v rpmsign && command -v gpg"}).status != 0) {
            return;
        }
        dir_ = std::make_unique<TempDir>();
        // The script's final awk prints the last 16 hex digits of the key fingerprint in lower
        // case; the first output line is kept as the key id that qz-beta's report must carry.
        const auto built = run({"bash", "-c", kBuildRpms, "build", dir_->path()});
        ASSERT_EQ(built.status, 0) << built.err;
        key_id_ = test::split_lines(built.out).at(0);

        test::make_dirs(*dir_ / "work/config");
        // The base list names both demo packages, and its checksum is one of the install
        // arguments.
        test::write_file(*dir_ / "work/config/base_rpm_list.json", R"(["qz-alpha","qz-beta"])");
        ASSERT_EQ(run({"cp", "-a", std::string(QZ_SOURCE_DIR) + "/collector", *dir_ / "work/"}).status, 0);
        test::write_file(*dir_ / "receiver.py", kReceiver);

        // demo-hosts.sh gets the demo folder, the signed RPMs, the base list and "0.9", and it has
        // to succeed before any test can run.
        const auto hosts = run({std::string(QZ_SOURCE_DIR) + "/scripts/demo-hosts.sh", *dir_ / "demo", *dir_ / "rpms",
                                *dir_ / "work/config/base_rpm_list.json", "0.9"});
        ASSERT_EQ(hosts.status, 0) << hosts.out << hosts.err;
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        if (!dir_) {
            GTEST_SKIP() << "rpmbuild, rpmsign or gpg missing";
        }
    }

    static std::string work(const std::string& name) { return *dir_ / ("work/" + name); }

    // args is taken by value, so inserting the script path leaves the caller's vector alone; the
    // script runs from the work folder, and QZ_DEMO_DIR points it at the demo hosts.
    static RunResult deploy(std::vector<std::string> args) {
        args.insert(args.begin(), "./collector/deploy_collector.sh");
        test::RunOptions options;
        options.cwd = *dir_ / "work";
        options.env["QZ_DEMO_DIR"] = *dir_ / "demo";
        return run(args, options);
    }

    // There are eleven arguments: action, install path, the literal true, the judge address, the
    // md5 of both collector binaries and of the base list, then host, ssh port, user and password;
    // CallsThatCannotSucceedFail swaps entries by these indices.
    static std::vector<std::string> install_args(const std::string& host, int port) {
        return {"install",
                "/home",
                "true",
                "127.0.0.1:" + std::to_string(port),
                md5_file_hex(work("collector/collector_aarch64")),
                md5_file_hex(work("collector/collector_x86_64")),
                md5_file_hex(work("config/base_rpm_list.json")),
                host,
                "22",
                "root",
                kPassword};
    }

    // Uninstall takes six arguments: action, install path, host, ssh port, user and password.
    static std::vector<std::string> uninstall_args(const std::string& host) {
        return {"uninstall", "/home", host, "22", "root", kPassword};
    }

    // The collector installs under the demo host's own folder tree, so removing a host's install
    // shows as this folder disappearing.
    static std::string install_dir(const std::string& host) {
        return *dir_ / ("demo/hosts/" + host + "/home/qzcollector");
    }

    // These are shared by all tests in the suite; dir_ also tells SetUp whether setup ran.
    static inline std::unique_ptr<TempDir> dir_;
    static inline std::string key_id_;
};

TEST_F(DemoCollectorTest, DemoHostsAndHostList) {
    const auto expected = parse_json(read_file(*dir_ / "demo/expected_classes.json"));
    EXPECT_EQ(expected, parse_json(R"({"127.0.0.11":"noncustomized","127.0.0.12":"customized",
                                       "127.0.0.13":"nonmatching","127.0.0.14":"noncustomized"})"));

    const auto list = parse_json(read_file(*dir_ / "demo/host_list.json")).as_object();
    EXPECT_TRUE(list.contains("get_machine_info"));
    const auto& hosts = list.at("host_list").as_object();
    EXPECT_TRUE(hosts.contains("127.0.0.11~127.0.0.13"));
    EXPECT_TRUE(hosts.contains("127.0.0.15"));  // no host folder: its install must fail
    for (const auto& host : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
        EXPECT_TRUE(test::exists(*dir_ / ("demo/hosts/" + std::string(host) + "/var/lib/rpm"))) << host;
    }
}

TEST_F(DemoCollectorTest, InstalledCollectorPostsTheHostsPackages) {
    const int port = free_port();
    const auto installed = deploy(install_args("127.0.0.12", port));
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ((installed.out + installed.err).find(kPassword), std::string::npos);

    // Started after the collector, so its first attempts are refused and it has to retry.
    const auto received = run({"python3", *dir_ / "receiver.py", std::to_string(port), *dir_ / "body.json",
                               std::to_string(test::event_limit_seconds)});
    ASSERT_EQ(received.status, 0) << received.err;
    EXPECT_EQ(received.out, "POST /collect_info application/json\n");

    const auto report = parse_json(read_file(*dir_ / "body.json")).as_object();
    // Demo hosts run on this machine, so the reported architecture must equal uname's machine
    // field.
    utsname machine{};
    ::uname(&machine);
    EXPECT_EQ(report.at("host_ip"), "127.0.0.12");
    EXPECT_EQ(report.at("host_type"), "physical machine");
    EXPECT_EQ(report.at("host_arch"), machine.machine);
    const std::string host_id(report.at("host_id").as_string());
    // host_id must be exactly 32 lowercase hex digits.
    EXPECT_EQ(host_id.size(), 32u);
    EXPECT_EQ(host_id.find_first_not_of("0123456789abcdef"), std::string::npos) << host_id;
    EXPECT_EQ(report.at("host_info").at("hostname"), "demo-127-0-0-12");

    // The customized host carries qz-alpha re-packed without the repository's signature.
    const auto& rpms = report.at("rpm_list").as_object();
    // Only the two packages in the base list are reported.
    ASSERT_EQ(rpms.size(), 2u);
    EXPECT_EQ(rpms.at("qz-alpha"), parse_json(R"J({"gpg_id":"","version":"1.0","release":"3",
        "provides":["alpha-api = 4.1","libalpha.so.1()(64bit)","qz-alpha = 1.0"],
        "files":["/usr/share/qz-alpha","/usr/share/qz-alpha/data.txt"]})J"));
    // qz-beta keeps the repository signature, so its gpg_id equals the 16-digit key id; its own
    // provide keeps the epoch and release, as in 2:2.5-1.
    ASSERT_EQ(key_id_.size(), 16u);
    EXPECT_EQ(rpms.at("qz-beta").at("gpg_id"), json::value(key_id_));
    EXPECT_EQ(rpms.at("qz-beta").at("provides"), parse_json(R"J(["libbeta.so.1()(64bit)","qz-beta = 2:2.5-1"])J"));

    const auto removed = deploy(uninstall_args("127.0.0.12"));
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_FALSE(test::exists(install_dir("127.0.0.12")));
}

// No receiver listens on this port, so the collector keeps retrying, and uninstall still has to
// stop it and remove its folder.
TEST_F(DemoCollectorTest, UninstallStopsACollectorStillWaitingForTheServer) {
    ASSERT_EQ(deploy(install_args("127.0.0.11", free_port())).status, 0);
    // The first line of collector.pid is taken as the collector's process id.
    const std::string pid = test::split_lines(read_file(install_dir("127.0.0.11") + "/collector.pid")).at(0);
    EXPECT_TRUE(is_running(pid));
    // The judge reads the deploy script's output to its end: a collector holding that pipe
    // would stall every install run until the collector ends.
    for (const auto* fd : {"0", "1", "2"}) {
        // readlink writes no terminating NUL, so the buffer is zeroed and one byte is kept free
        // for it.
        char target[256] = {};
        ASSERT_GT(::readlink(("/proc/" + pid + "/fd/" + fd).c_str(), target, sizeof target - 1), 0);
        EXPECT_FALSE(std::string(target).starts_with("pipe:")) << fd << " " << target;
    }

    const auto removed = deploy(uninstall_args("127.0.0.11"));
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_FALSE(is_running(pid)) << removed.out << removed.err;
    EXPECT_FALSE(test::exists(install_dir("127.0.0.11")));
}

TEST_F(DemoCollectorTest, CallsThatCannotSucceedFail) {
    // The lambda edits a copy of args, and at() makes a wrong index throw instead of writing past
    // the end.
    auto with = [](std::vector<std::string> args, std::size_t index, const std::string& value) {
        args.at(index) = value;
        return args;
    };
    const auto install = install_args("127.0.0.13", free_port());
    auto short_install = install;
    // Dropping the password leaves ten install arguments, one fewer than the script needs.
    short_install.pop_back();
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"host without a folder", with(install, 7, "127.0.0.99")},
        {"host outside loopback", with(install, 7, "10.1.2.3")},
        {"host that is no address", with(install, 7, "127.0.0.1/../../x")},
        {"wrong ssh port", with(install, 8, "2222")},
        {"checksum mismatch", with(install, 5, md5_hex("other"))},
        {"install path leaving the host", with(install, 1, "/home/../..")},
        {"ten install arguments", short_install},
        {"unknown action", with(install, 0, "update")},
        {"uninstall of an unknown host", with(uninstall_args("127.0.0.13"), 2, "127.0.0.98")},
        {"uninstall with five arguments", {"uninstall", "/home", "127.0.0.13", "22", "root"}},
    };
    for (const auto& [name, args] : cases) {
        const auto result = deploy(args);
        EXPECT_NE(result.status, 0) << name;
        EXPECT_FALSE(result.out.empty()) << name;  // the judge logs why
        EXPECT_EQ((result.out + result.err).find(kPassword), std::string::npos) << name;
    }
    // Checked after all cases, so no failing call has left an install folder behind.
    EXPECT_FALSE(test::exists(install_dir("127.0.0.13")));
}

}  // namespace
}  // namespace qz
