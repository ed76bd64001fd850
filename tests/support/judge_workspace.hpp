#pragma once
// A working folder for judge runs of the built binary: the configuration, a host list, the
// recording stand-in deploy script (tests/data/collector) with the collector payloads, stubs for
// the tools a run prepares itself with, and a free port for the judge server.

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace qz::test {

/// A TCP port on 127.0.0.1 that nothing listens on (the kernel's choice, released again).
int free_port();

/// The argument lists recorded by the stand-in deploy script in `path` (its collector/argv.log),
/// in run order; none when the file is missing.
std::vector<std::vector<std::string>> read_deploy_calls(const std::string& path);

/// `text` as one word of a POSIX shell command.
std::string shell_quote(const std::string& text);

/// The start of a curl command in shell code: quiet, no proxy, and at most event_limit_seconds
/// for the whole exchange.
std::string curl_shell();

/// Shell code posting `body` to the judge at `port` and appending the reply's status and a line
/// feed to http.codes.
std::string post_report(int port, const std::string& body);

class JudgeWorkspace {
public:
    /// The base RPM list ["bash","glibc"], the stand-in collector folder, stubs for "dos2unix"
    /// and "yum" in bin/, the settings of default_config() and one host, 10.0.0.1.
    JudgeWorkspace();

    const std::string& path() const { return dir.path(); }
    std::string operator/(const std::string& name) const { return dir / name; }

    /// config/project.yml: "judger_config:" followed by `settings` (lines indented by two).
    void judger_config(const std::string& settings);
    /// Server 127.0.0.1 at port, the given collect_timeout.
    void default_config(int collect_timeout = 1);
    /// hosts.json with "get_machine_info" true and `host_list` (a JSON object) as "host_list".
    void host_list(const std::string& host_list);
    /// collector/hook.sh: shell code that every deploy-script run sources, with $action and
    /// $address set. Its standard output goes to the judge's log.
    void hook(const std::string& shell);
    /// Makes the install run for `address` fail.
    void fail_install(const std::string& address);

    /// Shell code that waits until the judge server's request log holds `text` (at most
    /// event_limit_seconds).
    static std::string wait_for_request_log(const std::string& text);
    /// Shell code that waits until the judge server has logged its ready line.
    static std::string wait_for_server();

    /// "--action judge --host_list hosts.json --passwd <passwd>" and then `extra`, run in the
    /// folder with bin/ first in PATH.
    RunResult judge(const std::vector<std::string>& extra = {}, RunOptions options = {}) const;

    /// The argument lists of the deploy-script runs, in order.
    std::vector<std::vector<std::string>> deploy_calls() const;
    /// The lines of the request log (the newest log/servix_*.log); empty when there is none.
    std::vector<std::string> request_log() const;
    /// The messages of the program log at one severity ("INFO", "ERROR", "DEBUG"), in order.
    std::vector<std::string> logged(const std::string& severity) const;

    TempDir dir;
    int port;
    std::string passwd = "run-passwd-Q7";
};

/// The milliseconds between the first program-log lines whose messages are `from` and `to`;
/// -1 when either is missing.
long log_millis_between(const std::vector<std::string>& log_lines, const std::string& from, const std::string& to);

}  // namespace qz::test
