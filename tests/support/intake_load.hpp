#pragma once
// Report load on the judge server: generated collector reports, a judge run held in its install
// pass by a sleeping stand-in deploy script, many concurrent keep-alive clients on loopback, and
// the check of every stored host information file. Shared by the load test and the load
// benchmark; nothing here depends on GoogleTest.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace qz::test {

/// Deterministic collector reports drawn from one `BaselineData`: every report names its own host
/// (a distinct "host_ip" per index) and a few hundred packages of the baseline, each the same as
/// the baseline's (its key id), similar (its version, or its provides and files), or different,
/// plus packages the baseline does not know. The mix changes from report to report, so hosts of
/// every class come out.
class ReportSet {
public:
    struct Options {
        std::size_t packages_per_report = 300;
        std::uint64_t seed = 1;
        /// Architectures handed out in turn; a host is compared with the baselines of its own.
        std::vector<std::string> arches = {"x86_64"};
    };

    ReportSet(const json::object& baseline_data, Options options);
    /// Reports made from whole collector reports (JSON files, as bench/gen_repo.py --reports
    /// writes them), taken in turn: report `index` is template index % count with its own
    /// "host_ip", "host_id" and "hostname" in "host_info", and the architecture of
    /// `options.arches`; its package list is the template's.
    ReportSet(const std::vector<std::string>& template_files, Options options);

    /// The "host_ip" of report `index`: 10.x.y.z, distinct for every index below 2^24.
    static std::string host_ip(std::size_t index);
    /// The request body of report `index`.
    std::string body(std::size_t index) const;
    /// The host information record that report `index` must leave in "host_info_cache".
    std::string record(std::size_t index) const;

private:
    struct Parts {
        std::string host_ip, host_id, host_type, host_arch, host_info, rpm_list;
    };
    Parts parts(std::size_t index) const;
    // The package members of drawn report `index`, in the order the report lists them.
    std::vector<const std::string*> drawn_packages(std::size_t index) const;

    Options options_;
    // Compact JSON members ("name":{...}), one per package and kind of match.
    std::vector<std::string> same_, similar_version_, similar_sets_, different_, foreign_;
    struct Template {
        std::string host_type;
        json::object host_info;
        std::string rpm_list;  // compact JSON, as the server writes it back
    };
    std::vector<Template> templates_;
};

/// What the packages of small_baseline hold.
enum class SmallBaselineKind {
    plain,         ///< one provide and one file each
    with_escapes,  ///< two provides and three files each, one file named with characters that need escapes in JSON
};

/// A small `BaselineData` in the shape the baseline builder writes: the packages "pkg-0" to
/// "pkg-<count - 1>", package k of architecture x86_64 and version "1.k", providing itself at
/// that version and owning /usr/bin/<name>, and the key id 8934369e9bdb25e3. With
/// `with_escapes` each also provides "lib<name>.so.1()(64bit)" and owns its README and a file
/// whose name holds quotes, a backslash, a tab and non-ASCII, so the stored records go through
/// JSON's escapes.
json::object small_baseline(std::size_t count, SmallBaselineKind kind = SmallBaselineKind::plain);
/// The names of the packages of small_baseline(count), as a base package list.
json::array small_base_list(std::size_t count);

/// A working folder for one judge run: config/project.yml (server_ip 127.0.0.1, server_port 0 so
/// the system picks a free port, the given collect_timeout), config/base_rpm_list.json, one
/// encrypted baseline file per entry of `baselines` in repo_base_info/, a host list with the one
/// host 127.0.0.1, and collector/ with the payload files and a stand-in deploy script whose
/// install run sleeps until the file collector/release appears (or `hold_seconds` pass), and
/// bin/ with stubs for the tools a run prepares itself with. With `hosts` > 1 the host list is
/// the range of that many addresses from 127.0.0.1 on.
struct JudgeWorkdir {
    std::string path;
    std::string host_list;  ///< path of the host list file

    /// `baselines`: baseline file name ("baseline-...-x86_64.json") to its `BaselineData`.
    static JudgeWorkdir prepare(const std::string& path, const std::map<std::string, json::object>& baselines,
                                const json::array& base_rpm_list, const std::string& baseline_passwd,
                                int collect_timeout, int hold_seconds, std::size_t hosts = 1);
    /// The address of host `k` (0-based) of the host list.
    static std::string host_address(std::size_t k);
    /// PATH with the folder's bin/ first, where stubs stand in for "dos2unix" and "yum".
    std::string search_path() const;
    /// Lets the held install run end. Every install run succeeds, or with `installed` given only
    /// those for these addresses.
    void release(const std::vector<std::string>& installed = {}) const;
};

/// A qzjudger process started in its own working folder, its output going to files there.
class ServerProcess {
public:
    /// Starts `binary` with `args` in `cwd`, with `env` added to the environment; `cpu` >= 0 pins
    /// the process (and what it starts) to that processor.
    ServerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                  const std::map<std::string, std::string>& env, int cpu = -1);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// The port of the "is ready to lead at" line of the request log; 0 when none shows within
    /// `limit` or the process ended.
    unsigned short wait_ready(std::chrono::seconds limit);
    /// A "VmRSS"/"VmHWM"-like field of /proc/<pid>/status in KiB; -1 when unreadable.
    long status_kib(const std::string& field) const;
    /// Waits for the exit; the exit status (128 + signal when killed), or -1 on timeout.
    int wait(std::chrono::seconds limit);
    /// SIGKILL when still running, then reaps.
    void kill();
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string cwd_;
};

/// What the clients saw.
struct LoadResult {
    std::vector<int> status;              ///< per report: the reply's status, 0 when no reply came
    std::vector<std::size_t> reply_body;  ///< per report: the length of the reply's body
    std::vector<double> latency_ms;       ///< per report: from the first byte sent to the whole reply
    double seconds = 0;                   ///< from the first connect to the last reply
    std::size_t bytes_sent = 0;
    std::vector<std::string> errors;  ///< connection failures and malformed replies
};

/// Posts reports 0..count-1 to POST /collect_info on 127.0.0.1:`port` over `clients` concurrent
/// keep-alive connections, each taking the next unsent report when its last one is answered.
/// The bodies come from `body_of`, made just before sending. Everything still open after `limit`
/// is closed. Runs on the process's event loop until done.
LoadResult post_reports(unsigned short port, std::size_t count, std::size_t clients,
                        const std::function<std::string(std::size_t)>& body_of, std::chrono::seconds limit);

/// What a client saw that sent a request with a part of no end in sight.
struct Answer {
    std::string reply;  ///< all the server sent until it closed the connection
    std::size_t sent = 0;
    bool sent_all = false;
    double seconds_to_reply = -1;  ///< from the connect to the reply's first byte; -1: no reply
};

/// Sends `head`, then `length` bytes of 'a', then `tail` to the judge at `port`, reading all the
/// while: once a reply begins, the client stops sending and reads until the server closes the
/// connection (or five minutes have passed).
Answer send_until_answered(unsigned short port, const std::string& head, std::size_t length, const std::string& tail);
/// The status of the HTTP/1.1 reply that `reply` begins with; 0 when it begins with none.
int status_of(const std::string& reply);

/// Compares the files of `folder` with the records of reports 0..count-1: each must decrypt
/// under `passwd` to exactly its report's record, and nothing else may be there. Returns one
/// line per fault (at most `max_faults`).
std::vector<std::string> check_host_info(const std::string& folder, const ReportSet& reports, std::size_t count,
                                         const std::string& passwd, std::size_t max_faults = 20);

}  // namespace qz::test
