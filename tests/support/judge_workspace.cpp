/*
 * Sets up a temporary folder where tests run the judge binary, and reads back what each run left
 * there. The constructor writes the configuration, one host, the collector folder and tool stubs,
 * and records a port from free_port(). The setters rewrite single files before a run. judge() runs
 * the binary in the folder with bin/ first in PATH. deploy_calls(), request_log() and logged()
 * parse the deploy-script records, the newest request log and the program log. The helpers build
 * shell fragments, and their curl calls and wait loops are bounded by event_limit_seconds.
 */
#include "support/judge_workspace.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace qz::test {

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reports. The
// socket closes when fd leaves scope.
int free_port() {
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(addr.sin_port);
}

std::vector<std::vector<std::string>> read_deploy_calls(const std::string& path) {
    std::vector<std::vector<std::string>> calls;
    if (!exists(path)) {
        return calls;
    }
    // Each run wrote its argument count, then its arguments, each ended by a NUL byte.
    const std::string text = read_file(path);
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        fields.push_back(text.substr(start, end - start));
    }
    for (std::size_t i = 0; i < fields.size();) {
        const std::size_t count = std::stoul(fields[i++]);
        calls.emplace_back(fields.begin() + static_cast<long>(i), fields.begin() + static_cast<long>(i + count));
        i += count;
    }
    return calls;
}

// Wraps the text in single quotes and turns each ' into '\'' (close the quote, an escaped quote,
// reopen). So it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// -q comes first so curl reads no config file, and --noproxy '*' keeps loopback requests away from
// any proxy.
std::string curl_shell() { return "curl -q -s --noproxy '*' --max-time " + std::to_string(event_limit_seconds); }

// The body is discarded and only the status code is printed, then appended to http.codes in the
// shell's current folder.
std::string post_report(int port, const std::string& body) {
    return curl_shell() + " -o /dev/null -w '%{http_code}\\n' --data-binary " + shell_quote(body) +
           " http://127.0.0.1:" + std::to_string(port) + "/collect_info >>http.codes\n";
}

JudgeWorkspace::JudgeWorkspace() : port(free_port()) {
    make_dirs(dir / "config");
    make_dirs(dir / "collector");
    make_dirs(dir / "bin");
    write_file(dir / "config/base_rpm_list.json", R"(["bash","glibc"])");
    write_file(dir / "collector/deploy_collector.sh", read_file(QZ_TEST_DATA_DIR "/collector/deploy_collector.sh"));
    write_file(dir / "collector/start_collector.sh", "#!/bin/sh\n");
    write_file(dir / "collector/collector_x86_64", "x86_64 collector");
    write_file(dir / "collector/collector_aarch64", "aarch64 collector");
    // The run converts its scripts and installs "expect" with these; nothing of that is wanted here.
    for (const char* tool : {"dos2unix", "yum"}) {
        const std::string stub = dir / ("bin/" + std::string(tool));
        write_file(stub, "#!/bin/sh\nexit 0\n");
        ::chmod(stub.c_str(), 0755);
    }
    // Writing the default settings and a host makes a fresh workspace ready to judge without
    // further setup.
    default_config();
    host_list(R"({"10.0.0.1":{"password":"host-password"}})");
}

void JudgeWorkspace::judger_config(const std::string& settings) {
    write_file(dir / "config/project.yml", "judger_config:\n" + settings);
}

void JudgeWorkspace::default_config(int collect_timeout) {
    judger_config("  server_ip: 127.0.0.1\n  server_port: " + std::to_string(port) +
                  "\n  collect_timeout: " + std::to_string(collect_timeout) + "\n");
}

void JudgeWorkspace::host_list(const std::string& host_list) {
    write_file(dir / "hosts.json", R"({"get_machine_info":true,"host_list":)" + host_list + "}");
}

void JudgeWorkspace::hook(const std::string& shell) { write_file(dir / "collector/hook.sh", shell); }

// The marker file's name carries the action and the address.
void JudgeWorkspace::fail_install(const std::string& address) {
    write_file(dir / ("collector/exit.install." + address), "1");
}

// Makes event_limit_seconds*50 tries at 0.02 s each, about event_limit_seconds in all. grep -s
// keeps quiet while no log file exists yet.
std::string JudgeWorkspace::wait_for_request_log(const std::string& text) {
    return "for _ in $(seq " + std::to_string(event_limit_seconds * 50) + "); do grep -qsF " + shell_quote(text) +
           " log/servix_*.log && break; sleep 0.02; done\n";
}

std::string JudgeWorkspace::wait_for_server() { return wait_for_request_log("is ready to lead"); }

// options arrives by value, so the cwd and PATH set here override the caller's. The expression dir
// / "bin:" yields "<dir>/bin:".
RunResult JudgeWorkspace::judge(const std::vector<std::string>& extra, RunOptions options) const {
    std::vector<std::string> args = {"--action", "judge", "--host_list", "hosts.json", "--passwd", passwd};
    args.insert(args.end(), extra.begin(), extra.end());
    options.cwd = dir.path();
    const char* path = std::getenv("PATH");
    options.env["PATH"] = dir / "bin:" + (path != nullptr ? path : "/usr/bin:/bin");
    return run_qzjudger(args, options);
}

std::vector<std::vector<std::string>> JudgeWorkspace::deploy_calls() const {
    return read_deploy_calls(dir / "collector/argv.log");
}

// Picks the last servix_ name in the order list_dir returns.
std::vector<std::string> JudgeWorkspace::request_log() const {
    if (!exists(dir / "log")) {
        return {};
    }
    std::string newest;
    for (const auto& name : list_dir(dir / "log")) {
        if (name.starts_with("servix_")) {
            newest = name;
        }
    }
    return newest.empty() ? std::vector<std::string>{} : split_lines(read_file(dir / ("log/" + newest)));
}

// For a line like "[...|ERROR]disk full" and severity "ERROR", it keeps "disk full".
std::vector<std::string> JudgeWorkspace::logged(const std::string& severity) const {
    std::vector<std::string> messages;
    const std::string tag = "|" + severity + "]";
    for (const auto& line : read_log_lines(dir.path())) {
        const auto at = line.find(tag);
        if (at != std::string::npos) {
            messages.push_back(line.substr(at + tag.size()));
        }
    }
    return messages;
}

long log_millis_between(const std::vector<std::string>& log_lines, const std::string& from, const std::string& to) {
    // "[2024-05-01T08:00:00.123+0800|INFO]message"
    auto millis_of = [&](const std::string& message) -> long {
        for (const auto& line : log_lines) {
            const auto close = line.find(']');
            if (close == std::string::npos || line.compare(close + 1, std::string::npos, message) != 0) {
                continue;
            }
            std::tm parts{};
            int millis = 0;
            if (std::sscanf(line.c_str(), "[%d-%d-%dT%d:%d:%d.%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                            &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
                return -1;
            }
            parts.tm_year -= 1900;
            parts.tm_mon -= 1;
            return static_cast<long>(::timegm(&parts)) * 1000 + millis;
        }
        return -1;
    };
    const long start = millis_of(from);
    const long end = millis_of(to);
    return start < 0 || end < 0 ? -1 : end - start;
}

}  // namespace qz::test
