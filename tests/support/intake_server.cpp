// The judge side of the report load: small baselines, the working folder of a judge run and the
// server process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/judger_file.hpp"
#include "support/child_process.hpp"
#include "support/intake_load.hpp"
#include "support/text_files.hpp"

namespace qz::test {

namespace stdfs = std::filesystem;

// ---- small baselines

json::object small_baseline(std::size_t count, SmallBaselineKind kind) {
    // Builds one package entry per index, named pkg-0 up to pkg-(count-1) and keyed by that name,
    // then adds a top-level gpg_id. For example, count 2 gives pkg-0 at version 1.0 and pkg-1 at
    // version 1.1. Each entry provides "name = version" and owns /usr/bin/<name>.
    json::object data;
    for (std::size_t k = 0; k < count; ++k) {
        const std::string name = "pkg-" + std::to_string(k);
        const std::string version = "1." + std::to_string(k);
        json::array provides{json::string(name + " = " + version)};
        json::array files{json::string("/usr/bin/" + name)};
        // The with_escapes form adds a soname provide and two more files. The last file name holds
        // bytes above 0x7f, double quotes, a backslash, an ampersand, a tab and angle brackets, so
        // serializing and encrypting must carry them through unchanged.
        if (kind == SmallBaselineKind::with_escapes) {
            provides.emplace_back("lib" + name + ".so.1()(64bit)");
            files.emplace_back("/usr/share/doc/" + name + "/README");
            files.emplace_back("/usr/share/" + name + "/na\xc3\xafve \"quoted\" \\ &\t<x>");
        }
        data[name] = json::object{
            {"arch", "x86_64"}, {"version", version}, {"provides", std::move(provides)}, {"files", std::move(files)}};
    }
    // Every package key starts with "pkg-", so this key never overwrites a package entry.
    data["gpg_id"] = "8934369e9bdb25e3";
    return data;
}

// Gives the same names, in the same order, as small_baseline() with the same count, so the base
// list and the baseline agree.
json::array small_base_list(std::size_t count) {
    json::array names;
    for (std::size_t k = 0; k < count; ++k) {
        names.emplace_back("pkg-" + std::to_string(k));
    }
    return names;
}

// ---- JudgeWorkdir

JudgeWorkdir JudgeWorkdir::prepare(const std::string& path, const std::map<std::string, json::object>& baselines,
                                   const json::array& base_rpm_list, const std::string& baseline_passwd,
                                   int collect_timeout, int hold_seconds, std::size_t hosts) {
    // The host list path is fixed here and kept in the returned object, so callers can pass it to
    // the run.
    JudgeWorkdir dir{path, path + "/host_list.json"};
    stdfs::create_directories(path + "/config");
    stdfs::create_directories(path + "/repo_base_info");
    stdfs::create_directories(path + "/collector");
    // Port 0 is written rather than a chosen port, so a test learns the real port only from the
    // server's ready line, which wait_ready() parses.
    write_text(path + "/config/project.yml",
               "repo_base_info_path: ./repo_base_info\n"
               "judger_config:\n"
               "  server_ip: 127.0.0.1\n"
               "  server_port: 0\n"
               "  collect_timeout: " +
                   std::to_string(collect_timeout) +
                   "\n"
                   "  similarity_ratio: 0.9\n");
    write_text(path + "/config/base_rpm_list.json", json::serialize(base_rpm_list));
    for (const auto& [name, data] : baselines) {
        // The baselines are written encrypted with baseline_passwd. A failure throws and leaves
        // the folder partly prepared.
        if (!JudgerFile::encrypt_write_file(path + "/repo_base_info/" + name, json::serialize(data), baseline_passwd)) {
            throw std::runtime_error("cannot write the baseline " + name);
        }
    }
    const std::string hosts_key = hosts > 1 ? host_address(0) + "~" + host_address(hosts - 1) : host_address(0);
    write_text(dir.host_list,
               R"({"get_machine_info":"yes","host_list":{")" + hosts_key + R"(":{"ssh_port":22,"user_name":"root"}}})");
    write_text(path + "/collector/collector_x86_64", "stand-in collector payload (x86_64)\n");
    write_text(path + "/collector/collector_aarch64", "stand-in collector payload (aarch64)\n");
    write_text(path + "/collector/start_collector.sh", "#!/bin/sh\nexit 0\n");
    // The install run holds the install pass, so nothing reads the result channel meanwhile.
    write_text(path + "/collector/deploy_collector.sh",
               "#!/bin/sh\n"
               "# Stand-in deploy script of the report load: the install run waits until\n"
               "# collector/release appears, at most " +
                   std::to_string(hold_seconds) +
                   " seconds; every run succeeds, or when\n"
                   "# collector/release lists addresses, the install runs for those.\n"
                   "if [ \"$1\" = install ]; then\n"
                   "    i=0\n"
                   "    while [ ! -e collector/release ] && [ $i -lt " +
                   std::to_string(hold_seconds * 10) +
                   " ]; do\n"
                   "        sleep 0.1\n"
                   "        i=$((i + 1))\n"
                   "    done\n"
                   "    if [ -s collector/release ] && ! grep -qxF \"$8\" collector/release; then\n"
                   "        exit 1\n"
                   "    fi\n"
                   "fi\n"
                   "exit 0\n");
    ::chmod((path + "/collector/deploy_collector.sh").c_str(), 0755);
    // The run converts its scripts and installs "expect" before it starts; not wanted here.
    stdfs::create_directories(path + "/bin");
    // search_path() puts bin/ ahead of the inherited PATH, so these always-succeeding stubs shadow
    // the real tools.
    for (const char* tool : {"dos2unix", "yum"}) {
        const std::string stub = path + "/bin/" + tool;
        write_text(stub, "#!/bin/sh\nexit 0\n");
        ::chmod(stub.c_str(), 0755);
    }
    return dir;
}

// bin/ comes first; when PATH is unset, /usr/bin:/bin stands in for it.
std::string JudgeWorkdir::search_path() const {
    const char* inherited = std::getenv("PATH");
    return path + "/bin:" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
}

std::string JudgeWorkdir::host_address(std::size_t k) {
    const std::size_t n = (std::size_t{127} << 24) + 1 + k;
    return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
           "." + std::to_string(n & 255);
}

// Writes one address per line. An empty list gives an empty file, which the deploy script's -s
// test treats as letting every install succeed.
void JudgeWorkdir::release(const std::vector<std::string>& installed) const {
    std::string text;
    for (const std::string& address : installed) {
        text.append(address).push_back('\n');
    }
    // Written whole under another name first: a deploy run must never see half the list.
    write_text(path + "/collector/release.part", text);
    // Once release exists, every install run waiting in the deploy script's loop stops waiting.
    stdfs::rename(path + "/collector/release.part", path + "/collector/release");
}

// ---- ServerProcess

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                             const std::map<std::string, std::string>& env, int cpu)
    : cwd_(cwd) {
    // argv[0] is the binary path itself, followed by the caller's arguments.
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    const Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Both files are truncated, so out() and err() return only this run's output.
    const Fd out(::open((cwd + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const Fd err(::open((cwd + "/server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!in || !out || !err) {
        throw std::runtime_error("cannot open the output files in " + cwd);
    }
    // A group of its own, so that kill() also ends a deploy script still running.
    ChildSetup setup{.cwd = cwd,
                     .stdin_fd = in.get(),
                     .stdout_fd = out.get(),
                     .stderr_fd = err.get(),
                     .own_group = true,
                     .cpu = cpu};
    for (const auto& [name, value] : env) {
        setup.env[name] = value;
    }
    // Because own_group is set, the child's pid is also its process group id, which kill() signals
    // as -pid_.
    pid_ = start_child(argv, setup);
}

ServerProcess::~ServerProcess() { kill(); }

unsigned short ServerProcess::wait_ready(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string marker = "is ready to lead at ";
    while (std::chrono::steady_clock::now() < deadline) {
        if (status_ < 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = exit_status(status);
                return 0;
            }
        }
        std::error_code ec;
        // Passing ec means a missing log folder, before the server creates it, yields no entries
        // instead of throwing.
        for (const auto& entry : stdfs::directory_iterator(cwd_ + "/log", ec)) {
            if (!entry.path().filename().string().starts_with("servix_")) {
                continue;
            }
            const std::string text = read_text(entry.path().string());
            const auto at = text.find(marker);
            // When the marker is absent, at is npos and find returns npos. Requiring the newline
            // keeps a half-written line from being parsed.
            const auto end = text.find('\n', at);
            if (at == std::string::npos || end == std::string::npos) {
                continue;
            }
            const std::string line = text.substr(at, end - at);
            return static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Returns the number after "<field>:" in /proc/<pid>/status, for example for "VmRSS". It returns
// -1 when the field is absent or the file cannot be read.
long ServerProcess::status_kib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// Returns the cached status at once when the process was already reaped, here or by wait_ready().
// It returns -1 on timeout or when waitpid fails.
int ServerProcess::wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (status_ < 0) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = exit_status(status);
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

// When not yet reaped, the whole group is killed and the server is reaped with a blocking wait.
// Otherwise only the leftover group members are signalled.
void ServerProcess::kill() {
    if (pid_ <= 0) {
        return;
    }
    if (status_ < 0) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = exit_status(status);
    } else {
        ::kill(-pid_, SIGKILL);  // a deploy script the server left behind
    }
}

// Both read the files the constructor opened in cwd_.
std::string ServerProcess::out() const { return read_text(cwd_ + "/server.out"); }
std::string ServerProcess::err() const { return read_text(cwd_ + "/server.err"); }

}  // namespace qz::test
