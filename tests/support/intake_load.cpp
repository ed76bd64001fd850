/*
 * Prepares and drives a report load against a server under test. ReportSet generates repeatable
 * report bodies and the exact records the server is expected to store for them. JudgeWorkdir
 * writes the server's working folder: config, encrypted baselines, host list and scripts.
 * ServerProcess starts the server there and reads its port from its log. post_reports sends the
 * bodies over keep-alive connections, and check_host_info compares the stored files with
 * ReportSet::record. Data flows in that order: workdir, server, ready port, reports, check, all
 * with the same ReportSet.
 */
#include "support/intake_load.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/judger_file.hpp"
#include "common/runtime.hpp"
#include "support/child_process.hpp"

namespace qz::test {

namespace {

namespace stdfs = std::filesystem;
using tcp = asio::ip::tcp;

// Serializing a JSON string value yields the quotes and every escape that is needed.
std::string json_quoted(std::string_view text) { return json::serialize(json::string(text)); }

// Gives `"name":{...}` without surrounding braces, so parts() can join members into one object
// text.
std::string member_text(std::string_view name, const json::object& package) {
    return json_quoted(name) + ":" + json::serialize(package);
}

// `texts` is taken by value, so the baseline's array stays unchanged for the other kinds.
json::array with(json::array texts, std::string extra) {
    texts.emplace_back(std::move(extra));
    return texts;
}

// An in-order pick of `k` distinct numbers below `n` (all of them when k >= n), shuffled.
std::vector<std::size_t> pick(std::size_t n, std::size_t k, std::mt19937_64& rng) {
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) {
        all[i] = i;
    }
    k = std::min(k, n);
    // This is a partial Fisher–Yates shuffle: step i swaps position i with a random one from i to
    // n - 1. Example: n = 4, k = 2 leaves two distinct numbers in the first two places. k is
    // clamped first, so n = 0 never reaches d(i, n - 1).
    for (std::size_t i = 0; i < k; ++i) {
        std::uniform_int_distribution<std::size_t> d(i, n - 1);
        std::swap(all[i], all[d(rng)]);
    }
    all.resize(k);
    return all;
}

// The file is truncated and rewritten. Failing to open or to write throws.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A file that cannot be opened yields an empty string rather than an exception. wait_ready relies
// on this while the log does not exist yet.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// ---- ReportSet

ReportSet::ReportSet(const json::object& baseline_data, Options options) : options_(std::move(options)) {
    // A missing or non-string gpg_id gives an empty key id.
    const json::value* gpg = baseline_data.if_contains("gpg_id");
    const std::string gpg_id = gpg != nullptr && gpg->is_string() ? std::string(gpg->get_string()) : "";
    std::string gpg_upper = gpg_id;
    std::transform(gpg_upper.begin(), gpg_upper.end(), gpg_upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A fixed key id used by every kind except `same`.
    const std::string other_gpg = "0123456789abcdef";

    // For each usable package, four variants of its member text are stored at the same position k,
    // so parts() can choose a kind per package by index alone.
    for (const auto& member : baseline_data) {
        const json::object* record = member.value().if_object();
        if (record == nullptr) {
            continue;  // "gpg_id"
        }
        const std::string name(member.key());
        const json::value* version = record->if_contains("version");
        const json::value* provides = record->if_contains("provides");
        const json::value* files = record->if_contains("files");
        // A record with a missing or wrongly typed version, provides or files is left out of all
        // four kinds.
        if (version == nullptr || !version->is_string() || provides == nullptr || !provides->is_array() ||
            files == nullptr || !files->is_array()) {
            continue;
        }
        const std::string v(version->get_string());
        const json::array& p = provides->get_array();
        const json::array& f = files->get_array();
        // Key ids are compared without case: every other package shows it in capitals.
        same_.push_back(member_text(name, {{"gpg_id", same_.size() % 2 == 0 ? gpg_id : gpg_upper},
                                           {"version", v},
                                           {"release", "1.qz"},
                                           {"provides", p},
                                           {"files", f}}));
        // Same version, provides and files as the baseline, but another key id and release.
        similar_version_.push_back(member_text(
            name, {{"gpg_id", other_gpg}, {"version", v}, {"release", "3.site"}, {"provides", p}, {"files", f}}));
        // Its own entries beyond the baseline's do not spoil "similar".
        similar_sets_.push_back(member_text(name, {{"gpg_id", other_gpg},
                                                   {"version", v + ".site"},
                                                   {"release", "1.site"},
                                                   {"provides", with(p, name + " = " + v + ".site")},
                                                   {"files", f}}));
        // Version, provides and files all change here, unlike the three kinds above.
        different_.push_back(member_text(name, {{"gpg_id", other_gpg},
                                                {"version", v + ".local"},
                                                {"release", "1"},
                                                {"provides", with(p, "libsite-extra.so.1()(64bit)")},
                                                {"files", with(f, "/opt/site/" + name + "/patch")}}));
    }
    // Without records, pick() over `same_` would yield no packages, so every report would list
    // only foreign ones.
    if (same_.empty()) {
        throw std::invalid_argument("the baseline has no package records to draw reports from");
    }
    // 64 packages outside the baseline, drawn for the foreign share of a report.
    for (int k = 0; k < 64; ++k) {
        const std::string name = "site-agent-" + std::to_string(k);
        const std::string version = "2." + std::to_string(k);
        foreign_.push_back(
            member_text(name, {{"gpg_id", "fedcba9876543210"},
                               {"version", version},
                               {"release", "1"},
                               {"provides", json::array{json::string(name + " = " + version)}},
                               {"files", json::array{json::string("/opt/" + name + "/bin/agent"),
                                                     json::string("/opt/" + name + "/etc/agent.conf")}}}));
    }
}

// Each template file holds a whole report. Its host_type, host_info and serialized rpm_list are
// reused for every index that maps to it. A missing member or a wrong type throws from at() or
// as_*().
ReportSet::ReportSet(const std::vector<std::string>& template_files, Options options) : options_(std::move(options)) {
    for (const std::string& file : template_files) {
        json::value report = parse_json(read_text(file));
        json::object& members = report.as_object();
        templates_.push_back({std::string(members.at("host_type").as_string()), members.at("host_info").as_object(),
                              json::serialize(members.at("rpm_list"))});
    }
    if (templates_.empty()) {
        throw std::invalid_argument("no report templates");
    }
}

// The address comes from the low 24 bits of the index. Example: 70000 gives 10.1.17.112. Indexes
// 2^24 apart share an address.
std::string ReportSet::host_ip(std::size_t index) {
    return "10." + std::to_string((index >> 16) & 255) + "." + std::to_string((index >> 8) & 255) + "." +
           std::to_string(index & 255);
}

ReportSet::Parts ReportSet::parts(std::size_t index) const {
    static const char* const host_types[] = {"container", "virtual machine", "physical machine"};
    // Templates cycle by index. Setting hostname to the host id makes each body unique even when
    // templates repeat.
    if (!templates_.empty()) {
        const Template& t = templates_[index % templates_.size()];
        Parts parts;
        parts.host_ip = host_ip(index);
        parts.host_id = "host-" + std::to_string(index);
        parts.host_type = t.host_type;
        // arches is indexed by index modulo its size, so it must hold at least one entry.
        parts.host_arch = options_.arches[index % options_.arches.size()];
        json::object host_info = t.host_info;
        host_info["hostname"] = parts.host_id;
        parts.host_info = json::serialize(host_info);
        parts.rpm_list = t.rpm_list;
        return parts;
    }
    // Shares of same, similar by version, similar by provides and files, different, foreign:
    // half the hosts close to the baseline, some customized, some far from it.
    static const double mixes[3][5] = {
        {0.98, 0.01, 0.01, 0.0, 0.0},
        {0.60, 0.20, 0.15, 0.05, 0.0},
        {0.30, 0.10, 0.10, 0.30, 0.20},
    };
    // index % 10 of 0 to 4 picks row 0, 5 to 7 row 1 and 8 to 9 row 2, which is 50%, 30% and 20%
    // of the hosts.
    const double* mix = mixes[index % 10 < 5 ? 0 : index % 10 < 8 ? 1 : 2];
    // Seeding from the seed and the index makes parts(index) repeat exactly on every call. body()
    // and record() rely on this to agree on rpm_list.
    std::mt19937_64 rng(options_.seed * 0x9E3779B97F4A7C15ULL + index);

    const std::size_t total = options_.packages_per_report;
    // Example: 200 packages in row 2 give 40 foreign ones (capped at 64) and 160 drawn from the
    // baseline.
    const std::size_t foreign = std::min(foreign_.size(), static_cast<std::size_t>(mix[4] * total));
    std::vector<const std::string*> chosen;
    for (const std::size_t k : pick(foreign_.size(), foreign, rng)) {
        chosen.push_back(&foreign_[k]);
    }
    std::uniform_real_distribution<double> share(0.0, 1.0);
    // Each picked baseline position draws one share x for its kind. Example in row 1: x below 0.60
    // gives same, below 0.80 similar by version, below 0.95 similar by sets, and otherwise
    // different. A baseline smaller than the request gives fewer packages.
    for (const std::size_t k : pick(same_.size(), total - foreign, rng)) {
        const double x = share(rng);
        const std::vector<std::string>* kind = &different_;
        if (x < mix[0]) {
            kind = &same_;
        } else if (x < mix[0] + mix[1]) {
            kind = &similar_version_;
        } else if (x < mix[0] + mix[1] + mix[2]) {
            kind = &similar_sets_;
        }
        chosen.push_back(&(*kind)[k]);
    }
    // The shuffle spreads the foreign members through the list instead of leaving them first.
    std::shuffle(chosen.begin(), chosen.end(), rng);

    Parts parts;
    // An upper bound: two braces plus each member and one separator.
    std::size_t size = 2;
    for (const std::string* member : chosen) {
        size += member->size() + 1;
    }
    parts.rpm_list.reserve(size);
    parts.rpm_list.push_back('{');
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (i != 0) {
            parts.rpm_list.push_back(',');
        }
        parts.rpm_list.append(*chosen[i]);
    }
    parts.rpm_list.push_back('}');

    parts.host_ip = host_ip(index);
    parts.host_id = "host-" + std::to_string(index);
    // Example for index 17: host type "physical machine", 5 cpus, 4096 MB of memory, kernel
    // 5.10.0-17.
    parts.host_type = host_types[index % 3];
    parts.host_arch = options_.arches[index % options_.arches.size()];
    parts.host_info = json::serialize(json::object{
        {"hostname", parts.host_id},
        {"os", "Quzen 22.03 LTS"},
        {"kernel", "5.10.0-" + std::to_string(index % 50) + ".qz." + parts.host_arch},
        {"cpus", 2 + static_cast<int>(index % 14)},
        {"memory_mb", 2048 * static_cast<int>(1 + index % 8)},
        {"disks", json::array{"vda", "vdb"}},
    });
    return parts;
}

std::string ReportSet::body(std::size_t index) const {
    const Parts p = parts(index);
    // Members in another order than the stored record's: the order of a report does not matter.
    std::string text;
    text.reserve(p.rpm_list.size() + p.host_info.size() + 200);
    text.append("{\"host_info\":").append(p.host_info);
    text.append(",\"host_arch\":").append(json_quoted(p.host_arch));
    text.append(",\"rpm_list\":").append(p.rpm_list);
    text.append(",\"host_type\":").append(json_quoted(p.host_type));
    text.append(",\"host_id\":").append(json_quoted(p.host_id));
    text.append(",\"host_ip\":").append(json_quoted(p.host_ip));
    text.push_back('}');
    return text;
}

// This fixed member order without host_arch is the text check_host_info compares byte for byte
// with what the server stored.
std::string ReportSet::record(std::size_t index) const {
    const Parts p = parts(index);
    std::string text;
    text.reserve(p.rpm_list.size() + p.host_info.size() + 200);
    text.append("{\"host_ip\":").append(json_quoted(p.host_ip));
    text.append(",\"host_id\":").append(json_quoted(p.host_id));
    text.append(",\"host_type\":").append(json_quoted(p.host_type));
    text.append(",\"host_info\":").append(p.host_info);
    text.append(",\"rpm_list\":").append(p.rpm_list);
    text.push_back('}');
    return text;
}

// ---- small baselines

json::object small_baseline(std::size_t count, SmallBaselineKind kind) {
    // Packages pkg-0 to pkg-(count-1) with version 1.k. with_escapes adds a file name with bytes
    // outside ASCII, quotes, a backslash, an ampersand, a tab and angle brackets.
    json::object data;
    for (std::size_t k = 0; k < count; ++k) {
        const std::string name = "pkg-" + std::to_string(k);
        const std::string version = "1." + std::to_string(k);
        json::array provides{json::string(name + " = " + version)};
        json::array files{json::string("/usr/bin/" + name)};
        if (kind == SmallBaselineKind::with_escapes) {
            provides.emplace_back("lib" + name + ".so.1()(64bit)");
            files.emplace_back("/usr/share/doc/" + name + "/README");
            files.emplace_back("/usr/share/" + name + "/na\xc3\xafve \"quoted\" \\ &\t<x>");
        }
        data[name] = json::object{
            {"arch", "x86_64"}, {"version", version}, {"provides", std::move(provides)}, {"files", std::move(files)}};
    }
    // Added last as a string, which ReportSet's constructor skips because it is not an object.
    data["gpg_id"] = "8934369e9bdb25e3";
    return data;
}

// The names match small_baseline's packages for the same count.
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
    // The config sets server_port to 0. The listening port is learnt later by
    // ServerProcess::wait_ready from the log.
    JudgeWorkdir dir{path, path + "/host_list.json"};
    stdfs::create_directories(path + "/config");
    stdfs::create_directories(path + "/repo_base_info");
    stdfs::create_directories(path + "/collector");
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
        // Each baseline is encrypted with `baseline_passwd` into a file named by its map key.
        if (!JudgerFile::encrypt_write_file(path + "/repo_base_info/" + name, json::serialize(data), baseline_passwd)) {
            throw std::runtime_error("cannot write the baseline " + name);
        }
    }
    const std::string hosts_key = hosts > 1 ? host_address(0) + "~" + host_address(hosts - 1) : host_address(0);
    write_text(dir.host_list,
               R"({"get_machine_info":"yes","host_list":{")" + hosts_key + R"(":{"ssh_port":22,"user_name":"root"}}})");
    write_text(path + "/collector/collector_x86_64", "stand-in collector payload (x86_64)\n");
    write_text(path + "/collector/collector_aarch64", "stand-in collector payload (aarch64)\n");
    // The start script exits 0 at once.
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
    // search_path() puts this folder first, so these scripts shadow the system tools.
    for (const char* tool : {"dos2unix", "yum"}) {
        const std::string stub = path + "/bin/" + tool;
        write_text(stub, "#!/bin/sh\nexit 0\n");
        ::chmod(stub.c_str(), 0755);
    }
    return dir;
}

std::string JudgeWorkdir::search_path() const {
    const char* inherited = std::getenv("PATH");
    // Without PATH in the environment, /usr/bin:/bin follows the stub folder.
    return path + "/bin:" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
}

// Counts up from 127.0.0.1. Example: k = 300 gives 127.0.1.45.
std::string JudgeWorkdir::host_address(std::size_t k) {
    const std::size_t n = (std::size_t{127} << 24) + 1 + k;
    return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
           "." + std::to_string(n & 255);
}

// One address per line. An empty list still ends the deploy script's wait but lets every install
// pass, because its -s test fails on an empty file.
void JudgeWorkdir::release(const std::vector<std::string>& installed) const {
    std::string text;
    for (const std::string& address : installed) {
        text.append(address).push_back('\n');
    }
    // Written whole under another name first: a deploy run must never see half the list.
    write_text(path + "/collector/release.part", text);
    stdfs::rename(path + "/collector/release.part", path + "/collector/release");
}

// ---- ServerProcess

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                             const std::map<std::string, std::string>& env, int cpu)
    : cwd_(cwd) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    // The parent's descriptors close on exec and when the constructor returns. The child keeps
    // only the copies dup2 made on its standard streams. Both output files are truncated on each
    // start.
    const Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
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
    // Each entry becomes a set value. None are unset.
    for (const auto& [name, value] : env) {
        setup.env[name] = value;
    }
    pid_ = start_child(argv, setup);
}

// kill() also reaches what the server left running in its group.
ServerProcess::~ServerProcess() { kill(); }

unsigned short ServerProcess::wait_ready(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string marker = "is ready to lead at ";
    while (std::chrono::steady_clock::now() < deadline) {
        // A negative status_ means not reaped yet. WNOHANG keeps the wait from blocking.
        if (status_ < 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = exit_status(status);
                return 0;
            }
        }
        std::error_code ec;
        // A log folder that does not exist yet sets `ec` and yields no entries, so the loop keeps
        // waiting.
        for (const auto& entry : stdfs::directory_iterator(cwd_ + "/log", ec)) {
            if (!entry.path().filename().string().starts_with("servix_")) {
                continue;
            }
            const std::string text = read_text(entry.path().string());
            const auto at = text.find(marker);
            const auto end = text.find('\n', at);
            // A marker line without its newline may still be half written, so it is read again on
            // the next round.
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

// Example: "VmRSS:   12345 kB" gives 12345, since strtol skips the spaces. The result is -1 when
// the field is absent or /proc has no entry for the process.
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

// Returns the exit status, or -1 on timeout or a waitpid error. status_ is cached, so a later call
// returns at once.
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

// The negative pid signals the whole process group created by own_group. The server is reaped at
// most once, because status_ records that it was.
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

// The files are read fresh each time, so these work while the server runs and after it ends.
std::string ServerProcess::out() const { return read_text(cwd_ + "/server.out"); }
std::string ServerProcess::err() const { return read_text(cwd_ + "/server.err"); }

// ---- post_reports

namespace {

// Failures come back as error codes instead of exceptions.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// All clients share this state on the loop thread. `next` hands each index out at most once, and
// `open` lets the watchdog close live sockets.
struct Load {
    tcp::endpoint endpoint;
    std::size_t count = 0;
    std::size_t next = 0;
    const std::function<std::string(std::size_t)>* body_of = nullptr;
    LoadResult* result = nullptr;
    std::list<tcp::socket*> open;
};

// 17 is the length of "\r\ncontent-length:". Requiring a preceding line break keeps the status
// line from matching. A missing header gives 0.
std::size_t content_length(std::string_view head) {
    // Header names are compared without case.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

// Each client posts reports over one connection until the indexes run out. It reconnects after
// "Connection: close" and ends on its first failure, recording it.
asio::awaitable<void> client(Load& load) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // The guard's destructor removes the entry on every exit, so the watchdog never reaches a
    // destroyed socket.
    const auto registered = load.open.insert(load.open.end(), &socket);
    struct Unregister {
        Load& load;
        std::list<tcp::socket*>::iterator entry;
        ~Unregister() { load.open.erase(entry); }
    } unregister{load, registered};

    bool connected = false;
    std::string in;
    while (load.next < load.count) {
        if (!connected) {
            auto [ec] = co_await socket.async_connect(load.endpoint, use_tuple);
            if (ec) {
                load.result->errors.push_back("connect: " + ec.message());
                co_return;
            }
            socket.set_option(tcp::no_delay(true));
            connected = true;
            // Bytes left from a previous connection must not be taken for a new reply.
            in.clear();
        }
        // A client that fails after this point leaves this report at status 0.
        const std::size_t index = load.next++;
        const std::string body = (*load.body_of)(index);
        const std::string head =
            "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
        const auto started = std::chrono::steady_clock::now();
        const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
        auto [write_ec, written] = co_await asio::async_write(socket, request, use_tuple);
        if (write_ec) {
            load.result->errors.push_back("report " + std::to_string(index) + ": send: " + write_ec.message());
            co_return;
        }
        load.result->bytes_sent += written;
        // The buffer may hold bytes beyond the blank line. `head_size` ends just after it.
        auto [read_ec, head_size] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", use_tuple);
        if (read_ec) {
            load.result->errors.push_back("report " + std::to_string(index) + ": reply: " + read_ec.message());
            co_return;
        }
        const std::string_view reply_head(in.data(), head_size);
        const std::size_t length = content_length(reply_head);
        // Only the missing part is read. Example: head 40, length 10 and 45 bytes in hand means 5
        // more are read.
        if (in.size() < head_size + length) {
            auto [body_ec, got] = co_await asio::async_read(
                socket, asio::dynamic_buffer(in), asio::transfer_exactly(head_size + length - in.size()), use_tuple);
            if (body_ec) {
                load.result->errors.push_back("report " + std::to_string(index) + ": reply body: " + body_ec.message());
                co_return;
            }
        }
        // The size check of at least 12 guarantees the three status characters read below.
        if (!reply_head.starts_with("HTTP/1.1 ") || reply_head.size() < 12) {
            load.result->errors.push_back("report " + std::to_string(index) + ": not an HTTP reply");
            co_return;
        }
        load.result->status[index] = std::atoi(std::string(reply_head.substr(9, 3)).c_str());
        load.result->reply_body[index] = length;
        load.result->latency_ms[index] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::string lower(reply_head);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Bytes beyond this reply stay for the next one.
        in.erase(0, head_size + length);
        if (lower.find("\r\nconnection: close") != std::string::npos) {
            boost::system::error_code ignored;
            socket.close(ignored);
            // The same object is replaced, so its entry in `open` stays valid.
            socket = tcp::socket(co_await asio::this_coro::executor);
            connected = false;
        }
    }
}

}  // namespace

LoadResult post_reports(unsigned short port, std::size_t count, std::size_t clients,
                        const std::function<std::string(std::size_t)>& body_of, std::chrono::seconds limit) {
    LoadResult result;
    // Sized up front for writes by index. An unanswered report keeps status 0.
    result.status.assign(count, 0);
    result.reply_body.assign(count, 0);
    result.latency_ms.assign(count, 0);
    Load load;
    load.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    load.count = count;
    load.body_of = &body_of;
    load.result = &result;

    const auto started = std::chrono::steady_clock::now();
    run_task([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer watchdog(executor);
        watchdog.expires_after(limit);
        // Closing the sockets fails their pending operations and so ends each client. A cancelled
        // wait returns without doing anything.
        watchdog.async_wait([&load, &result](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            result.errors.push_back("time limit reached; open connections closed");
            for (tcp::socket* socket : load.open) {
                boost::system::error_code ignored;
                socket->close(ignored);
            }
        });
        std::size_t running = clients;
        for (std::size_t i = 0; i < clients; ++i) {
            asio::co_spawn(executor, client(load), [&](std::exception_ptr failure) {
                if (failure) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                        result.errors.push_back(std::string("client: ") + e.what());
                    }
                }
                // The last client to finish cancels the watchdog, so it adds no error.
                if (--running == 0) {
                    watchdog.cancel();
                }
            });
        }
        // The clients and the watchdog keep the loop running until the last reply.
        while (running > 0) {
            // The handlers reference `running` and `watchdog` in this frame. Ticking until the
            // count reaches zero keeps the frame alive for them.
            asio::steady_timer tick(executor);
            tick.expires_after(std::chrono::milliseconds(50));
            co_await tick.async_wait(use_tuple);
        }
    }());
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

// ---- check_host_info

std::vector<std::string> check_host_info(const std::string& folder, const ReportSet& reports, std::size_t count,
                                         const std::string& passwd, std::size_t max_faults) {
    // Faults beyond `max_faults` are dropped, but every file is still checked.
    std::vector<std::string> faults;
    auto fault = [&](std::string text) {
        if (faults.size() < max_faults) {
            faults.push_back(std::move(text));
        }
    };
    std::set<std::string> present;
    std::error_code ec;
    // If listing fails, `ec` is set, and the check stops with that single fault.
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
        present.insert(entry.path().filename().string());
    }
    if (ec) {
        fault("cannot list " + folder + ": " + ec.message());
        return faults;
    }
    for (std::size_t index = 0; index < count; ++index) {
        const std::string name = ReportSet::host_ip(index);
        // The expected names are erased, leaving only files that no report produced.
        if (present.erase(name) == 0) {
            fault(name + ": missing");
            continue;
        }
        if (!JudgerFile::decrypt_read_file(folder + "/" + name, passwd)) {
            fault(name + ": the check value does not verify");
            continue;
        }
        const std::string expected = reports.record(index);
        const std::string& stored = JudgerFile::get_buff();
        if (stored != expected) {
            // Example: a stored "ab" against an expected "abc" reports byte 2.
            const auto mismatch = std::mismatch(stored.begin(), stored.end(), expected.begin(), expected.end());
            fault(name + ": differs from its report's record at byte " +
                  std::to_string(mismatch.first - stored.begin()) + " (" + std::to_string(stored.size()) + " bytes, " +
                  std::to_string(expected.size()) + " expected)");
        }
    }
    // Each leftover name is a file whose address matches no index below `count`.
    for (const std::string& name : present) {
        fault(name + ": no report has this host_ip");
    }
    return faults;
}

}  // namespace qz::test
