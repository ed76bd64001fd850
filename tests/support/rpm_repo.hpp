#pragma once
// The signed test RPM repository (built by make_repo.sh from tests/data/rpm) and a local HTTP
// server for it.

#include <sys/types.h>

#include <string>

#include "common/fd.hpp"

namespace qz::test {

/// The built repository: `www` holds <folder>/<arch>/ for the folders OS, update and EPOL.
struct RpmRepo {
    std::string root;
    std::string www;
    /// The fingerprint of test key "A" (OS, update) or "B" (EPOL), as gpg prints it unspaced.
    std::string fingerprint(const std::string& key) const;
};

/// Builds the repository on first use and keeps it under the build folder, keyed by the
/// content of the builder script and the spec files, so that later test runs reuse it.
/// Parallel test processes wait for one another's build.
const RpmRepo& rpm_repo();

/// Serves a folder on 127.0.0.1 at a free port for the life of the object.
class HttpServer {
public:
    /// With `hold_first_request`, the first request waits for release_held_request(), so that
    /// a test can keep a client in the middle of its work.
    explicit HttpServer(const std::string& folder, bool hold_first_request = false);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    /// "http://127.0.0.1:<port>/"
    std::string url() const;

    /// The path of the first request once it has arrived and is held (within two minutes), or
    /// empty text.
    std::string wait_for_held_request();
    /// Answers the held request, or lets the first request through at once when it has not come.
    void release_held_request();

private:
    void stop();
    /// The next line the server prints, within `seconds`; empty text when none came.
    std::string read_line(int seconds);

    pid_t pid_ = -1;
    Fd stdin_;
    Fd stdout_;
    std::string pending_;  // what the server printed beyond the lines read
    int port_ = 0;
};

}  // namespace qz::test
