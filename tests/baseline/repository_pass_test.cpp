// Pieces of one repository pass: the key id as gpg prints it and the download of one file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "baseline/baseline.hpp"
#include "common/stop.hpp"
#include "support/rpm_repo.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

using test::await;
using test::TempDir;

/// gpg needs a home of its own in every test, or parallel runs would share ~/.gnupg.
class GpgHome {
public:
    // The destructor body unsets GNUPGHOME before the home member is destroyed, so the variable
    // never names a removed folder. The variable is deleted, not reset to any earlier value.
    GpgHome() { ::setenv("GNUPGHOME", home.path().c_str(), 1); }
    ~GpgHome() { ::unsetenv("GNUPGHOME"); }
    TempDir home;
};

// The OS and EPOL folders hold keys A and B, so each id is checked against its own key's
// fingerprint, and a mix-up between the two keys would fail.
TEST(GetGpgKeyId, IsTheLastSixteenDigitsOfTheFingerprint) {
    GpgHome gpg;
    const test::RpmRepo& repo = test::rpm_repo();
    BaseLine baseline("pw");
    for (const auto& [folder, key] : std::vector<std::pair<std::string, std::string>>{{"OS", "A"}, {"EPOL", "B"}}) {
        const std::string fingerprint = repo.fingerprint(key);
        EXPECT_EQ(await(baseline.get_gpg_key_id(repo.www + "/" + folder + "/x86_64/RPM-GPG-KEY-Quzen")),
                  fingerprint.substr(fingerprint.size() - 16));
    }
}

// gpg output with no fingerprint line is refused with a message that names the key file.
TEST(GetGpgKeyId, RefusesOutputWithoutAFingerprintLine) {
    GpgHome gpg;
    TempDir dir;
    test::write_file(dir / "RPM-GPG-KEY-Quzen", "not a key\n");
    BaseLine baseline("pw");
    try {
        await(baseline.get_gpg_key_id(dir / "RPM-GPG-KEY-Quzen"));
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Index out of range: gpg printed no fingerprint line for " + (dir / "RPM-GPG-KEY-Quzen"));
    }
}

// The copy lands at <repo_download_path>/<prefix>-<name>, replacing the older file there. The base
// URL here ends in "/" while the next test's does not, and both reach files under repodata.
TEST(DownloadFile, FetchesIntoTheDownloadFolderUnderThePrefix) {
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    TempDir download;
    BaseLine baseline("pw");
    baseline.repo_download_path = download.path();
    test::write_file(download / "main-OS-x86_64-repomd.xml", "an old copy");
    const std::string local =
        await(baseline.download_file(server.url() + "OS/x86_64/repodata/", "main-OS-x86_64", "repomd.xml"));
    EXPECT_EQ(local, download / "main-OS-x86_64-repomd.xml");
    EXPECT_EQ(test::read_file(local), test::read_file(repo.www + "/OS/x86_64/repodata/repomd.xml"));
}

// A failed fetch stops with the message on standard output and in the log at Error, and the old
// copy of the same name is gone afterwards.
TEST(DownloadFile, AnOldCopyNeverMasksAFailedDownload) {
    const test::RpmRepo& repo = test::rpm_repo();
    test::HttpServer server(repo.www);
    TempDir download;
    const std::string stale = download / "main-OS-x86_64-missing.xml";
    test::write_file(stale, "an old copy");
    BaseLine baseline("pw");
    baseline.repo_download_path = download.path();
    const std::string message =
        "Failed to download missing.xml from url --- " + server.url() + "OS/x86_64/repodata/missing.xml";
    EXPECT_EQ(test::stop_of([&] {
                  await(baseline.download_file(server.url() + "OS/x86_64/repodata", "main-OS-x86_64", "missing.xml"));
              }),
              (Stop{.text = "error: " + message + "\n", .log_severity = Severity::Error, .log_message = message}));
    EXPECT_FALSE(test::exists(stale));
}

}  // namespace
}  // namespace qz
