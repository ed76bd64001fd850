// The judge runs of the report intake benchmark: a real judge run held in its install pass takes
// the load, then collects by its own rules.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "common/judger_file.hpp"
#include "intake_load/bench.hpp"

namespace qz::bench {

namespace {

namespace stdfs = std::filesystem;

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

// The load on the run's started server, the figures it leaves and the check of the host
// information files it stored.
void take_load(RunFigures& run, const test::ServerProcess& server, unsigned short port, const Settings& settings,
               const test::ReportSet& reports, const std::string& run_dir) {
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
}

// Collection now runs by its own rules over the `installed` first hosts, then the uninstall pass
// and the reports, and the run ends by itself.
void collect(RunFigures& run, test::ServerProcess& server, const test::JudgeWorkdir& work, std::size_t installed,
             std::size_t hosts) {
    std::vector<std::string> addresses;
    for (std::size_t k = 0; k < installed; ++k) {
        addresses.push_back(qz::test::JudgeWorkdir::host_address(k));
    }
    std::printf("[%s] load done; %zu hosts installed of %zu listed, collecting\n", run.label.c_str(), installed, hosts);
    std::fflush(stdout);
    work.release(addresses);
    run.status = server.wait(std::chrono::seconds(static_cast<long>(3 * installed + 900)));
    const std::string expected = "succeed: " + std::to_string(installed) + ", failed:0";
    const std::string out = server.out();
    run.collected = out.find(expected) != std::string::npos && out.find("Analyze hosts complete") != std::string::npos;
}

// The package tables the run wrote. Collection writes each accepted result's table at once:
// their times give the order.
void read_tables(RunFigures& run, const std::string& run_dir) {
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
}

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
        take_load(run, server, port, settings, reports, run_dir);
        collect(run, server, work, installed_of(run), settings.hosts);
    }
    run.spool_emptied = folder_files(run_dir + "/result_spool").first == 0;
    read_tables(run, run_dir);
    if (!settings.keep) {
        stdfs::remove_all(run_dir);
    }
    return run;
}

}  // namespace

void pin_to(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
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

std::vector<RunFigures> judge_runs(const Settings& settings, const std::string& scratch, const Baselines& baselines,
                                   const test::ReportSet& reports, int server_cpu, int client_cpu) {
    // With a budget, its run goes first: the results it holds in memory and the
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
    return runs;
}

}  // namespace qz::bench
