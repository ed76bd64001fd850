// Report intake under load: a real judge run held in its install pass by a sleeping stand-in
// deploy script takes thousands of realistic collector reports (bench/gen_repo.py --reports:
// hosts of a few hundred to 1,500 packages with their whole file lists, 2 to 10 MB each) from
// many concurrent clients on loopback. Prints the server's reports per second and memory next to
// the in-process floor for one report (parse + encrypt + write + compare + compact + log), and the memory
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
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base.hpp"
#include "common/settings.hpp"
#include "intake_load/bench.hpp"

namespace stdfs = std::filesystem;
namespace json = qz::json;
using namespace qz::bench;

namespace {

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

// The processors of the server and of the clients; -1 each when fewer than two are allowed.
std::pair<int, int> processors() {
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
    return {server_cpu, client_cpu};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Settings settings = parse_settings(argc, argv);
        char pattern[] = "/tmp/qz-intake-load-XXXXXX";
        const std::string scratch = ::mkdtemp(pattern);
        // The floor and the server share one processor; the clients run on another.
        const auto [server_cpu, client_cpu] = processors();

        const std::string repo = scratch + "/repo";
        const std::string report_dir = scratch + "/reports";
        generate_data(settings, repo, report_dir);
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
        print_floor(settings, floor);

        const std::vector<RunFigures> runs = judge_runs(settings, scratch, baselines, reports, server_cpu, client_cpu);
        bool passed = true;
        for (const RunFigures& run : runs) {
            passed = print_run(run, settings, floor) && passed;
        }
        if (runs.size() == 2) {
            passed = tables_agree(runs, settings) && passed;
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
