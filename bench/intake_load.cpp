// Report intake under load: a real judge run held in its install pass by a sleeping stand-in
// deploy script takes thousands of realistic collector reports (bench/gen_repo.py --reports:
// hosts of a few hundred to 1,500 packages with their whole file lists, 2 to 10 MB each) from
// many concurrent clients on loopback. Prints the server's reports per second and memory next to
// the in-process floor for one report (parse + encrypt + write + compare + log), and the memory
// held per waiting result; then lets the run collect by its own rules.
//
// Usage: intake_load [--reports N] [--clients C] [--templates T] [--report-packages LO:HI]
//                    [--floor K] [--budget-mib M] [--hosts H] [--collect R] [--gen-repo PATH]
//                    [--qzjudger PATH] [--keep]
//   N reports (2000) posted by C clients (200), made from T generated reports (24) of LO to HI
//   packages (400:1100, about 4 MB on average), each with its own host_ip, host_id and host
//   name. The floor is taken over the first K reports (100). With M > 0 (256) a second run has
//   QZJUDGER_MAX_WAITING_MIB=M; it runs first, and both runs then collect the results of R
//   installed hosts out of H listed (1000): by default those held in memory in the budget run
//   and 40 spooled ones (60 more without a budget), so that the package tables of both runs can
//   be compared. With M = 0 one run collects R results (1). PATH of gen_repo.py (default bench/gen_repo.py of the
//   source tree) and of the built binary (default: qzjudger beside bench/). --keep leaves the
//   scratch folder in place.
#include "support/intake_load.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "baseline/baseline.hpp"
#include "baseline/primary_reader.hpp"
#include "common/base.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/runtime.hpp"
#include "common/settings.hpp"
#include "judger/qzjudger.hpp"
#include "judger/report_dumper.hpp"
#include "judger/scheduler.hpp"
#include "judger/waiting_result.hpp"

namespace stdfs = std::filesystem;
namespace json = qz::json;

namespace {

using Clock = std::chrono::steady_clock;

const std::string baseline_passwd = "bench-baseline-passwd";
const std::string run_passwd = "bench-run-passwd";
const std::string gpg_id = "8934369e9bdb25e3";

struct Settings {
    std::size_t reports = 2000;
    std::size_t clients = 200;
    std::size_t templates = 24;
    std::string report_packages = "400:1100";
    std::size_t floor = 100;
    std::size_t budget_mib = 256;
    std::size_t hosts = 1000;
    std::size_t collect = 0;  // 0: chosen by the budget run (or 1 without one)
    std::string gen_repo;
    std::string qzjudger;
    bool keep = false;
};

void run_checked(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed");
    }
}

std::string find_file(const std::string& folder, const std::string& suffix) {
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        if (entry.path().filename().string().ends_with(suffix)) {
            return entry.path().string();
        }
    }
    throw std::runtime_error("no *" + suffix + " in " + folder);
}

void pin_to(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// Bytes the allocator has handed out and not taken back (heap and mapped blocks).
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

// The program logs of a judge run hold every report's text several times over (gigabytes for a
// load of realistic reports): they are written as the run writes them and emptied as they come,
// so the disk does not fill up with what nobody reads here.
void empty_program_logs(const std::string& log_folder) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(log_folder, ec)) {
        if (entry.path().filename().string().starts_with("qzjudger_")) {
            ::truncate(entry.path().c_str(), 0);
        }
    }
}

class LogEmptier {
public:
    explicit LogEmptier(std::string folder)
        : thread_([this, folder = std::move(folder)] {
              while (!stop_) {
                  empty_program_logs(folder);
                  std::this_thread::sleep_for(std::chrono::milliseconds(500));
              }
          }) {}
    ~LogEmptier() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The baseline of the generated repository, read with the baseline builder's own readers.
json::object read_generated_baseline(const std::string& repo, const json::array& names) {
    const std::string download = stdfs::current_path().string() + "/download";
    stdfs::create_directories(download);
    const std::string primary = download + "/primary.xml.gz";
    const std::string filelists = download + "/filelists.xml.gz";
    stdfs::copy_file(find_file(repo + "/repodata", "-primary.xml.gz"), primary);
    stdfs::copy_file(find_file(repo + "/repodata", "-filelists.xml.gz"), filelists);
    std::vector<std::string> wanted;
    for (const auto& name : names) {
        wanted.emplace_back(name.as_string());
    }
    json::object packages;
    qz::run_task([&]() -> boost::asio::awaitable<void> {
        qz::PrimaryReader primary_reader(wanted);
        packages = co_await primary_reader.read_primary_xml(primary);
        std::vector<std::string> recorded;
        for (const auto& member : packages) {
            recorded.emplace_back(member.key());
        }
        qz::FilelistsReader filelists_reader(recorded);
        qz::FileLists files = co_await filelists_reader.read_filelists_xml(filelists);
        qz::BaseLine::merge_packages_info(packages, files);
    }());
    packages["gpg_id"] = gpg_id;
    stdfs::remove_all(download);
    return packages;
}

struct Floor {
    double seconds_per_report = 0;
    double cpu_seconds_per_report = 0;  // the processor time of the same work
    double result_text_bytes = 0;       // mean JSON text of one result
    double result_memory_bytes = 0;     // mean heap of one result as a JSON tree
    double held_bytes = 0;              // mean heap per result waiting in a sender task
    double body_bytes = 0;
    std::map<std::string, std::size_t> classes;  // host class -> reports
    // What holding a waiting result costs, per report: making its compact form, writing that to
    // a spool file, and turning it back into the result from memory and from the spool file.
    double compact_seconds = 0;
    double compact_bytes = 0;
    double spool_seconds = 0;
    double spool_file_bytes = 0;
    double restore_seconds = 0;
    double restore_spooled_seconds = 0;
};

// The work of one report without the HTTP layer, on the same judge object code the server runs:
// read the body, store the host information, compare, write the log. Then the result goes to
// add_result as in the server, where its sender waits (nobody reads the channel), to see what a
// waiting result holds.
// Processor time of the calling thread: on a machine shared with other work, the floor's wall
// clock and the server's count time in which others ran too.
double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Processor time of a process (user and system) from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Floor measure_floor(const qz::test::ReportSet& reports, std::size_t count, const std::string& log_folder) {
    const std::string spool_folder = stdfs::current_path().string() + "/spool-trial";
    stdfs::create_directories(spool_folder);
    qz::QZJudger judger;
    judger.init();
    qz::Scheduler* scheduler = nullptr;
    qz::run_task([&]() -> boost::asio::awaitable<void> { scheduler = co_await qz::Scheduler::instance(); }());
    scheduler->report_dumper->set_encrypt_passwd(run_passwd);

    Floor floor;
    double timed = 0;
    double cpu_timed = 0;
    double text = 0;
    double memory = 0;
    double body_bytes = 0;
    long long held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string body = reports.body(i);
        body_bytes += static_cast<double>(body.size());
        const auto before = static_cast<long long>(heap_in_use());
        const auto started = Clock::now();
        const double cpu_started = thread_cpu_seconds();
        json::object result;
        {
            qz::JudgeInput input = judger.read_report(body);
            judger.encrypt_store_info(input, run_passwd, body.size());
            result = judger.compare_version_similar(std::move(input));
        }
        // The report's log lines are part of its handling: the server's log writer writes them
        // while the request task waits for the next body.
        qz::Logger::get_logger().flush();
        timed += std::chrono::duration<double>(Clock::now() - started).count();
        cpu_timed += thread_cpu_seconds() - cpu_started;
        empty_program_logs(log_folder);
        text += static_cast<double>(json::serialize(result).size());
        ++floor.classes[std::string(result.at("judge_result").as_string())];
        {
            const std::size_t without_copy = heap_in_use();
            const json::value copy(result);
            memory += static_cast<double>(heap_in_use() - without_copy);
        }
        {
            const json::value value(result);
            auto at = Clock::now();
            qz::WaitingResult in_memory(value);
            floor.compact_seconds += seconds_since(at);
            floor.compact_bytes += static_cast<double>(in_memory.compact_size());
            qz::WaitingResult spooled(value);
            const std::string path = spool_folder + "/" + std::to_string(i);
            at = Clock::now();
            spooled.spool(path, run_passwd);
            floor.spool_seconds += seconds_since(at);
            floor.spool_file_bytes += static_cast<double>(stdfs::file_size(path));
            at = Clock::now();
            const json::value back = in_memory.restore(run_passwd);
            floor.restore_seconds += seconds_since(at);
            at = Clock::now();
            const json::value back_from_disk = spooled.restore(run_passwd);
            floor.restore_spooled_seconds += seconds_since(at);
            if (back != value || back_from_disk != value) {
                throw std::runtime_error("a compact form did not give its result back");
            }
        }
        scheduler->add_result(std::move(result));
        qz::io().restart();
        qz::io().poll();  // the sender starts and waits; the log writer empties its queue
        held += static_cast<long long>(heap_in_use()) - before;
        std::string().swap(body);
    }
    floor.seconds_per_report = timed / static_cast<double>(count);
    floor.cpu_seconds_per_report = cpu_timed / static_cast<double>(count);
    floor.result_text_bytes = text / static_cast<double>(count);
    floor.result_memory_bytes = memory / static_cast<double>(count);
    floor.held_bytes = static_cast<double>(held) / static_cast<double>(count);
    floor.body_bytes = body_bytes / static_cast<double>(count);
    for (double* figure : {&floor.compact_seconds, &floor.compact_bytes, &floor.spool_seconds, &floor.spool_file_bytes,
                           &floor.restore_seconds, &floor.restore_spooled_seconds}) {
        *figure /= static_cast<double>(count);
    }

    // Let every sender finish, so the benchmark does not carry the results into the load.
    bool taken = true;
    while (taken) {
        taken = scheduler->result_channel.try_receive([](boost::system::error_code, auto&&) {});
        qz::io().restart();
        qz::io().poll();
    }
    return floor;
}

std::pair<std::size_t, std::uintmax_t> folder_files(const std::string& folder) {
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
        ++files;
        bytes += entry.file_size();
    }
    return {files, bytes};
}

struct RunFigures {
    std::string label;
    std::size_t budget_mib = 0;
    qz::test::LoadResult load;
    long rss_ready = 0;
    double load_cpu_seconds = 0;  // the server's processor time over the load
    long rss_loaded = 0;
    long peak = 0;
    bool nothing_collected = false;
    std::size_t spool_files = 0;
    std::uintmax_t spool_bytes = 0;
    std::size_t host_info_good = 0;
    std::vector<std::string> faults;
    int status = -1;
    bool collected = false;
    bool spool_emptied = false;
    std::map<std::string, std::string> tables;  // "<host_ip>_rpm_list.csv" -> plaintext
    std::vector<std::string> collection_order;  // the tables by the time they were written
};

struct Baselines {
    std::map<std::string, json::object> files;
    json::array base_list;
};

RunFigures judge_run(const Settings& settings, const std::string& run_dir, const Baselines& baselines,
                     const qz::test::ReportSet& reports, std::size_t budget_mib,
                     const std::function<std::size_t(const RunFigures&)>& installed_of, int server_cpu,
                     int client_cpu) {
    RunFigures run;
    run.budget_mib = budget_mib;
    run.label = budget_mib > 0 ? "QZJUDGER_MAX_WAITING_MIB=" + std::to_string(budget_mib) : "no budget set";
    const auto work = qz::test::JudgeWorkdir::prepare(run_dir, baselines.files, baselines.base_list, baseline_passwd,
                                                      18000, 3600, settings.hosts);
    std::map<std::string, std::string> env{{"QZJUDGER_PASSWD", baseline_passwd}, {"PATH", work.search_path()}};
    if (budget_mib > 0) {
        env["QZJUDGER_MAX_WAITING_MIB"] = std::to_string(budget_mib);
    }
    qz::test::ServerProcess server(settings.qzjudger,
                                   {"--action", "judge", "--host_list", work.host_list, "--passwd", run_passwd},
                                   run_dir, env, server_cpu);
    const unsigned short port = server.wait_ready(std::chrono::seconds(120));
    if (port == 0) {
        throw std::runtime_error("the judge server did not start:\n" + server.out() + server.err());
    }
    std::printf("\n[%s] judge server: pid %d, port %u\n", run.label.c_str(), static_cast<int>(server.pid()), port);
    std::fflush(stdout);
    ::usleep(300000);
    run.rss_ready = server.status_kib("VmRSS");
    {
        pin_to(client_cpu);  // the clients, and the thread that empties the log, not on the server's
        const LogEmptier logs(run_dir + "/log");
        const double cpu_before = process_cpu_seconds(server.pid());
        run.load = qz::test::post_reports(
            port, settings.reports, settings.clients, [&reports](std::size_t index) { return reports.body(index); },
            std::chrono::seconds(1800));
        run.load_cpu_seconds = process_cpu_seconds(server.pid()) - cpu_before;
        run.rss_loaded = server.status_kib("VmRSS");
        run.peak = server.status_kib("VmHWM");
        // Every reply came while the install pass still held the run: nothing was collected.
        run.nothing_collected = stdfs::is_empty(run_dir + "/report_cache");
        std::tie(run.spool_files, run.spool_bytes) = folder_files(run_dir + "/result_spool");
        run.faults = qz::test::check_host_info(run_dir + "/host_info_cache", reports, settings.reports, run_passwd);
        run.host_info_good = run.faults.empty() ? settings.reports : settings.reports - run.faults.size();
        stdfs::remove_all(run_dir + "/host_info_cache");  // gigabytes, checked

        // Collection now runs by its own rules over the installed hosts, then the uninstall pass
        // and the reports, and the run ends by itself.
        const std::size_t installed = installed_of(run);
        std::vector<std::string> addresses;
        for (std::size_t k = 0; k < installed; ++k) {
            addresses.push_back(qz::test::JudgeWorkdir::host_address(k));
        }
        std::printf("[%s] load done; %zu hosts installed of %zu listed, collecting\n", run.label.c_str(), installed,
                    settings.hosts);
        std::fflush(stdout);
        work.release(addresses);
        run.status = server.wait(std::chrono::seconds(static_cast<long>(3 * installed + 900)));
        const std::string expected = "succeed: " + std::to_string(installed) + ", failed:0";
        const std::string out = server.out();
        run.collected =
            out.find(expected) != std::string::npos && out.find("Analyze hosts complete") != std::string::npos;
    }
    run.spool_emptied = folder_files(run_dir + "/result_spool").first == 0;
    // Collection writes each accepted result's table at once: their times give the order.
    std::vector<std::pair<stdfs::file_time_type, std::string>> written;
    for (const auto& entry : stdfs::directory_iterator(run_dir + "/report_cache")) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("_rpm_list.csv") && qz::JudgerFile::decrypt_read_file(entry.path().string(), run_passwd)) {
            run.tables[name] = qz::JudgerFile::get_buff();
            written.emplace_back(entry.last_write_time(), name);
        }
    }
    std::sort(written.begin(), written.end());
    for (const auto& [time, name] : written) {
        run.collection_order.push_back(name);
    }
    if (!settings.keep) {
        stdfs::remove_all(run_dir);
    }
    return run;
}

bool print_run(const RunFigures& run, const Settings& settings, const Floor& floor) {
    std::size_t ok = 0;
    std::size_t empty = 0;
    for (std::size_t i = 0; i < settings.reports; ++i) {
        ok += run.load.status[i] == 200 ? 1 : 0;
        empty += run.load.status[i] == 200 && run.load.reply_body[i] == 0 ? 1 : 0;
    }
    const double server_rate = static_cast<double>(settings.reports) / run.load.seconds;
    const double floor_rate = 1.0 / floor.seconds_per_report;
    const double per_result_kib =
        static_cast<double>(run.rss_loaded - run.rss_ready) / static_cast<double>(settings.reports);
    std::printf("\n== run with %s\n", run.label.c_str());
    std::printf("replies: %zu of %zu with status 200 (%zu with an empty body); %zu client errors\n", ok,
                settings.reports, empty, run.load.errors.size());
    for (const auto& e : run.load.errors) {
        std::printf("  %s\n", e.c_str());
    }
    std::printf("all replies came before collection began: %s\n", run.nothing_collected ? "yes" : "NO");
    std::printf("reply time: median %.1f ms, 99th percentile %.1f ms, max %.1f ms\n",
                percentile(run.load.latency_ms, 0.5), percentile(run.load.latency_ms, 0.99),
                percentile(run.load.latency_ms, 1.0));
    std::printf(
        "server: %.2f s for %zu reports = %.1f reports/s (%.1f MiB/s); floor %.1f reports/s; "
        "server / floor %.0f%% (target >= 60%%)\n",
        run.load.seconds, settings.reports, server_rate,
        static_cast<double>(run.load.bytes_sent) / 1048576.0 / run.load.seconds, floor_rate,
        100.0 * server_rate / floor_rate);
    std::printf(
        "by processor time: server %.1f ms per report (%.0f%% of the load's wall clock), floor %.1f ms; "
        "server / floor %.0f%%\n",
        1e3 * run.load_cpu_seconds / static_cast<double>(settings.reports),
        100.0 * run.load_cpu_seconds / run.load.seconds, floor.cpu_seconds_per_report * 1e3,
        100.0 * floor.cpu_seconds_per_report * static_cast<double>(settings.reports) / run.load_cpu_seconds);
    std::printf("server memory: %.1f MiB resident when ready, %.1f MiB after the load, peak (VmHWM) %.1f MiB\n",
                run.rss_ready / 1024.0, run.rss_loaded / 1024.0, run.peak / 1024.0);
    std::printf(
        "memory per waiting result: %.1f KiB (resident growth / %zu) for a mean body of %.1f KiB = %.1f%% "
        "(target <= 25%%)\n",
        per_result_kib, settings.reports, floor.body_bytes / 1024, 100.0 * per_result_kib * 1024 / floor.body_bytes);
    std::printf("spool after the load: %zu files, %.1f MiB on disk\n", run.spool_files,
                static_cast<double>(run.spool_bytes) / 1048576.0);
    std::printf("host information files: %zu of %zu decrypt to their own report's record\n", run.host_info_good,
                settings.reports);
    for (const auto& f : run.faults) {
        std::printf("  %s\n", f.c_str());
    }
    std::printf("judge run after release: exit status %d, %s; %zu package tables; spool folder emptied: %s\n",
                run.status,
                run.collected ? "collected as many results as hosts installed" : "collection NOT as expected",
                run.tables.size(), run.spool_emptied ? "yes" : "NO");
    return ok == settings.reports && empty == ok && run.nothing_collected && run.faults.empty() &&
           run.load.errors.empty() && run.status == 0 && run.collected && run.spool_emptied;
}

Settings parse_settings(int argc, char** argv) {
    Settings s;
    s.gen_repo = (stdfs::path(QZ_SOURCE_DIR) / "bench/gen_repo.py").string();
    s.qzjudger = (stdfs::absolute(argv[0]).parent_path().parent_path() / "qzjudger").string();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument("missing value for " + arg);
            }
            return argv[++i];
        };
        if (arg == "--reports") {
            s.reports = std::stoul(value());
        } else if (arg == "--clients") {
            s.clients = std::stoul(value());
        } else if (arg == "--templates") {
            s.templates = std::stoul(value());
        } else if (arg == "--report-packages") {
            s.report_packages = value();
        } else if (arg == "--floor") {
            s.floor = std::stoul(value());
        } else if (arg == "--budget-mib") {
            s.budget_mib = std::stoul(value());
        } else if (arg == "--hosts") {
            s.hosts = std::stoul(value());
        } else if (arg == "--collect") {
            s.collect = std::stoul(value());
        } else if (arg == "--gen-repo") {
            s.gen_repo = stdfs::absolute(value()).string();
        } else if (arg == "--qzjudger") {
            s.qzjudger = stdfs::absolute(value()).string();
        } else if (arg == "--keep") {
            s.keep = true;
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    s.floor = std::min(s.floor, s.reports);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Settings settings = parse_settings(argc, argv);
        char pattern[] = "/tmp/qz-intake-load-XXXXXX";
        const std::string scratch = ::mkdtemp(pattern);

        // The floor and the server share one processor; the clients run on another.
        cpu_set_t allowed;
        ::sched_getaffinity(0, sizeof allowed, &allowed);
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                cpus.push_back(cpu);
            }
        }
        const int server_cpu = cpus.size() >= 2 ? cpus[cpus.size() - 1] : -1;
        const int client_cpu = cpus.size() >= 2 ? cpus[cpus.size() - 2] : -1;

        // A distribution of 6,000 packages with file lists shaped like real ones; its base list of
        // 300 names, which every host carries, is the baseline; and the generated hosts.
        const std::string repo = scratch + "/repo";
        const std::string report_dir = scratch + "/reports";
        run_checked({"python3",
                     settings.gen_repo,
                     "--packages",
                     "6000",
                     "--files-per-package",
                     "90",
                     "--max-files",
                     "5000",
                     "--seed",
                     "1",
                     "--out",
                     repo,
                     "--base-list",
                     repo + "/base_rpm_list.json",
                     "--base-list-count",
                     "300",
                     "--reports",
                     report_dir,
                     "--report-count",
                     std::to_string(settings.templates),
                     "--report-packages",
                     settings.report_packages,
                     "--gpg-id",
                     gpg_id,
                     "-q"});
        const std::string floor_dir = scratch + "/floor";
        stdfs::create_directories(floor_dir);
        stdfs::current_path(floor_dir);  // the in-process logger writes here
        ::setenv("QZJUDGER_PASSWD", baseline_passwd.c_str(), 1);
        qz::InstallSettings::load_from_environment();
        Baselines baselines;
        baselines.base_list = qz::Base::read_json(repo + "/base_rpm_list.json").as_array();
        const json::object baseline = read_generated_baseline(repo, baselines.base_list);
        baselines.files = {
            {"baseline-bench-OS-x86_64.json", baseline},
            {"baseline-bench-update-x86_64.json", baseline},
            {"baseline-bench-OS-aarch64.json", baseline},
        };
        std::vector<std::string> templates;
        for (std::size_t k = 0; k < settings.templates; ++k) {
            templates.push_back(report_dir + "/report-" + std::to_string(k) + ".json");
        }
        const qz::test::ReportSet reports(templates, {.arches = {"x86_64", "x86_64", "aarch64", "x86_64"}});

        std::printf(
            "reports: %zu by %zu clients, made from %zu generated hosts of %s packages; baseline %zu "
            "packages, 3 baseline files\n",
            settings.reports, settings.clients, settings.templates, settings.report_packages.c_str(),
            baseline.size() - 1);

        // The floor, in this process, on the server's processor.
        const auto floor_work =
            qz::test::JudgeWorkdir::prepare(floor_dir, baselines.files, baselines.base_list, baseline_passwd, 30, 0);
        ::setenv("PATH", floor_work.search_path().c_str(), 1);
        pin_to(server_cpu);
        const Floor floor = measure_floor(reports, settings.floor, floor_dir + "/log");
        std::printf("mean report body %.1f KiB; host classes of the floor's reports:", floor.body_bytes / 1024);
        for (const auto& [name, count] : floor.classes) {
            std::printf(" %s %zu", name.c_str(), count);
        }
        std::printf(
            "\nfloor, in process (parse + encrypt + write + compare + log), %zu reports: %.2f ms each = "
            "%.1f reports/s (%.2f ms of processor time)\n",
            settings.floor, floor.seconds_per_report * 1e3, 1.0 / floor.seconds_per_report,
            floor.cpu_seconds_per_report * 1e3);
        std::printf(
            "one result: %.1f KiB as JSON text, %.1f KiB as a JSON tree; held per waiting result in "
            "process %.1f KiB (heap)\n",
            floor.result_text_bytes / 1024, floor.result_memory_bytes / 1024, floor.held_bytes / 1024);
        std::printf(
            "compact form per report: %.2f ms to make, %.1f KiB (%.1f%% of the body); spool file %.1f KiB, "
            "%.2f ms to write; back into the result %.2f ms from memory, %.2f ms from the spool file\n",
            floor.compact_seconds * 1e3, floor.compact_bytes / 1024, 100.0 * floor.compact_bytes / floor.body_bytes,
            floor.spool_file_bytes / 1024, floor.spool_seconds * 1e3, floor.restore_seconds * 1e3,
            floor.restore_spooled_seconds * 1e3);
        std::fflush(stdout);

        // The runs. With a budget, its run goes first: the results it holds in memory and the
        // first spooled ones are those both runs collect.
        std::vector<RunFigures> runs;
        std::size_t installed = settings.collect != 0 ? settings.collect : 1;
        if (settings.budget_mib > 0) {
            runs.push_back(judge_run(
                settings, scratch + "/run-budget", baselines, reports, settings.budget_mib,
                [&](const RunFigures& run) {
                    if (settings.collect == 0) {
                        installed = std::min(settings.hosts, settings.reports - run.spool_files + 40);
                    }
                    return installed;
                },
                server_cpu, client_cpu));
        }
        // The order in which results reach the channel follows the order in which bodies arrive,
        // which differs a little from run to run: this run collects a few more.
        const std::size_t plain_installed = runs.empty() ? installed : std::min(settings.hosts, installed + 60);
        runs.push_back(judge_run(
            settings, scratch + "/run", baselines, reports, 0, [&](const RunFigures&) { return plain_installed; },
            server_cpu, client_cpu));
        std::reverse(runs.begin(), runs.end());

        bool passed = true;
        for (const RunFigures& run : runs) {
            passed = print_run(run, settings, floor) && passed;
        }
        if (runs.size() == 2) {
            // The same host gives the same table whether its result waited in memory or in the
            // spool. The budget run held its first (reports - spooled) results in memory; those
            // it collected after them came from the spool.
            const RunFigures& budget = runs[1];
            const std::size_t in_memory = settings.reports - budget.spool_files;
            std::size_t common = 0;
            std::size_t equal = 0;
            std::size_t spooled_common = 0;
            std::size_t spooled_collected = 0;
            for (std::size_t k = 0; k < budget.collection_order.size(); ++k) {
                const std::string& name = budget.collection_order[k];
                const bool spooled = k >= in_memory;
                spooled_collected += spooled ? 1 : 0;
                const auto other = runs[0].tables.find(name);
                if (other != runs[0].tables.end()) {
                    ++common;
                    spooled_common += spooled ? 1 : 0;
                    equal += other->second == budget.tables.at(name) ? 1 : 0;
                }
            }
            std::printf(
                "\npackage tables: %zu of the budget run's %zu also collected without a budget, %zu of them "
                "of results read back from the spool (of %zu collected from it); equal: %zu of %zu\n",
                common, budget.tables.size(), spooled_common, spooled_collected, equal, common);
            passed = passed && equal == common && spooled_common * 2 >= spooled_collected;
        }
        std::printf("\ncorrectness: %s\n", passed ? "passed" : "FAILED");
        stdfs::current_path("/");
        if (!settings.keep) {
            stdfs::remove_all(scratch);
        } else {
            std::printf("scratch folder kept: %s\n", scratch.c_str());
        }
        return passed ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "intake_load: " << e.what() << "\n";
        return 1;
    }
}
