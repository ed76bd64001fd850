// Report intake under load: a real judge run held in its install pass by a sleeping stand-in
// deploy script takes thousands of generated collector reports from many concurrent clients on
// loopback. Prints the server's reports per second and memory next to the in-process floor for
// one report (parse + encrypt + write + compare), and the memory held per waiting result.
//
// Usage: intake_load [--reports N] [--clients C] [--packages P] [--floor K] [--gen-repo PATH]
//                    [--qzjudger PATH] [--keep]
//   N reports (5000) posted by C clients (200), P packages per report (300); the floor is taken
//   over the first K reports (1000). PATH of gen_repo.py (default ../shared/bench/gen_repo.py
//   beside the source tree) and of the built binary (default: qzjudger beside bench/).
//   --keep leaves the scratch folder in place.
#include "support/intake_load.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "baseline/baseline.hpp"
#include "baseline/primary_reader.hpp"
#include "common/logger.hpp"
#include "common/runtime.hpp"
#include "common/settings.hpp"
#include "judger/qzjudger.hpp"
#include "judger/report_dumper.hpp"
#include "judger/scheduler.hpp"

namespace stdfs = std::filesystem;
namespace json = qz::json;

namespace {

using Clock = std::chrono::steady_clock;

const std::string baseline_passwd = "bench-baseline-passwd";
const std::string run_passwd = "bench-run-passwd";
const std::string gpg_id = "8934369e9bdb25e3";

struct Settings {
    std::size_t reports = 5000;
    std::size_t clients = 200;
    std::size_t packages = 300;
    std::size_t floor = 1000;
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
    double result_text_bytes = 0;    // mean JSON text of one result
    double result_memory_bytes = 0;  // mean heap of one result as a JSON tree
    double held_bytes = 0;           // mean heap per result waiting in a sender task
    double body_bytes = 0;
};

// The work of one report without the HTTP layer, on the same judge object code the server runs:
// read the body, store the host information, compare. Then the result goes to add_result as in
// the server, where its sender waits (nobody reads the channel), to see what a waiting result holds.
Floor measure_floor(const qz::test::ReportSet& reports, std::size_t count) {
    qz::QZJudger judger;
    judger.init();
    qz::Scheduler* scheduler = nullptr;
    qz::run_task([&]() -> boost::asio::awaitable<void> { scheduler = co_await qz::Scheduler::instance(); }());
    scheduler->report_dumper->set_encrypt_passwd(run_passwd);

    Floor floor;
    double timed = 0;
    double text = 0;
    double memory = 0;
    double body_bytes = 0;
    long long held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto before = static_cast<long long>(heap_in_use());
        std::string body = reports.body(i);
        body_bytes += static_cast<double>(body.size());
        const auto started = Clock::now();
        json::object result;
        {
            qz::JudgeInput input = judger.read_report(body);
            judger.encrypt_store_info(input, run_passwd);
            result = judger.compare_version_similar(std::move(input));
        }
        // The report's log lines are part of its handling: the server's log writer writes them
        // while the request task waits for the next body.
        qz::Logger::get_logger().flush();
        timed += std::chrono::duration<double>(Clock::now() - started).count();
        text += static_cast<double>(json::serialize(result).size());
        {
            const std::size_t without_copy = heap_in_use();
            const json::value copy(result);
            memory += static_cast<double>(heap_in_use() - without_copy);
        }
        std::string().swap(body);
        scheduler->add_result(std::move(result));
        qz::io().restart();
        qz::io().poll();  // the sender starts and waits; the log writer empties its queue
        held += static_cast<long long>(heap_in_use()) - before;
    }
    floor.seconds_per_report = timed / static_cast<double>(count);
    floor.result_text_bytes = text / static_cast<double>(count);
    floor.result_memory_bytes = memory / static_cast<double>(count);
    floor.held_bytes = static_cast<double>(held) / static_cast<double>(count);
    floor.body_bytes = body_bytes / static_cast<double>(count);

    // Let every sender finish, so the benchmark does not carry the results into the load.
    bool taken = true;
    while (taken) {
        taken = scheduler->result_channel.try_receive([](boost::system::error_code, json::value) {});
        qz::io().restart();
        qz::io().poll();
    }
    return floor;
}

Settings parse_settings(int argc, char** argv) {
    Settings s;
    const stdfs::path source = stdfs::path(QZ_SOURCE_DIR);
    s.gen_repo = (source.parent_path() / "shared/bench/gen_repo.py").string();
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
        } else if (arg == "--packages") {
            s.packages = std::stoul(value());
        } else if (arg == "--floor") {
            s.floor = std::stoul(value());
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

        // Package names and versions from a generated repository: 320 names in the base list,
        // a few hundred of them in each report.
        const std::string repo = scratch + "/repo";
        run_checked({"python3", settings.gen_repo, "--packages", "3000", "--files-per-package", "10", "--max-files",
                     "400", "--seed", "1", "--out", repo, "--base-list", repo + "/base_rpm_list.json",
                     "--base-list-count", "320", "-q"});
        const std::string floor_dir = scratch + "/floor";
        stdfs::create_directories(floor_dir);
        stdfs::current_path(floor_dir);  // the in-process logger writes here
        ::setenv("QZJUDGER_PASSWD", baseline_passwd.c_str(), 1);
        qz::InstallSettings::load_from_environment();
        const json::array base_list = qz::Base::read_json(repo + "/base_rpm_list.json").as_array();
        const json::object baseline = read_generated_baseline(repo, base_list);
        const std::map<std::string, json::object> baselines = {
            {"baseline-bench-OS-x86_64.json", baseline},
            {"baseline-bench-update-x86_64.json", baseline},
            {"baseline-bench-OS-aarch64.json", baseline},
        };
        qz::test::ReportSet reports(
            baseline,
            {.packages_per_report = settings.packages, .seed = 1, .arches = {"x86_64", "x86_64", "aarch64", "x86_64"}});

        std::printf("reports: %zu by %zu clients, %zu packages each; baseline %zu packages, 3 baseline files\n",
                    settings.reports, settings.clients, settings.packages, baseline.size() - 1);

        // The floor, in this process, on the server's processor.
        const auto floor_work =
            qz::test::JudgeWorkdir::prepare(floor_dir, baselines, base_list, baseline_passwd, 30, 0);
        ::setenv("PATH", floor_work.search_path().c_str(), 1);
        pin_to(server_cpu);
        const Floor floor = measure_floor(reports, settings.floor);

        // The server: a judge run whose install pass the deploy script holds.
        const std::string run_dir = scratch + "/run";
        const auto work = qz::test::JudgeWorkdir::prepare(run_dir, baselines, base_list, baseline_passwd, 30, 900);
        qz::test::ServerProcess server(
            settings.qzjudger, {"--action", "judge", "--host_list", work.host_list, "--passwd", run_passwd}, run_dir,
            {{"QZJUDGER_PASSWD", baseline_passwd}, {"PATH", work.search_path()}}, server_cpu);
        const unsigned short port = server.wait_ready(std::chrono::seconds(120));
        if (port == 0) {
            throw std::runtime_error("the judge server did not start:\n" + server.out() + server.err());
        }
        std::printf("judge server: pid %d, port %u\n", static_cast<int>(server.pid()), port);
        std::fflush(stdout);
        ::usleep(300000);
        const long rss_ready = server.status_kib("VmRSS");

        pin_to(client_cpu);
        const qz::test::LoadResult load = qz::test::post_reports(
            port, settings.reports, settings.clients, [&reports](std::size_t index) { return reports.body(index); },
            std::chrono::seconds(900));
        const long rss_loaded = server.status_kib("VmRSS");
        const long peak = server.status_kib("VmHWM");
        // Every reply came while the install pass still held the run: nothing was collected.
        const bool nothing_collected = stdfs::is_empty(run_dir + "/report_cache");

        std::size_t ok = 0;
        std::size_t empty = 0;
        for (std::size_t i = 0; i < settings.reports; ++i) {
            ok += load.status[i] == 200 ? 1 : 0;
            empty += load.status[i] == 200 && load.reply_body[i] == 0 ? 1 : 0;
        }
        const auto faults =
            qz::test::check_host_info(run_dir + "/host_info_cache", reports, settings.reports, run_passwd);

        // Collection now runs by its own rules: one accepted result ends it, as one host was
        // installed; then the uninstall pass and the reports, and the run ends by itself.
        work.release();
        const int status = server.wait(std::chrono::seconds(120));
        const std::string out = server.out();
        const bool collected = out.find("succeed: 1, failed:0") != std::string::npos &&
                               out.find("Analyze hosts complete") != std::string::npos;

        const double server_rate = static_cast<double>(settings.reports) / load.seconds;
        const double floor_rate = 1.0 / floor.seconds_per_report;
        const double waiting = static_cast<double>(settings.reports);
        std::printf("\nmean report body %.1f KiB, %.1f MiB posted in all\n", floor.body_bytes / 1024,
                    static_cast<double>(load.bytes_sent) / 1048576.0);
        std::printf("replies: %zu of %zu with status 200 (%zu with an empty body); %zu client errors\n", ok,
                    settings.reports, empty, load.errors.size());
        for (const auto& e : load.errors) {
            std::printf("  %s\n", e.c_str());
        }
        std::printf("all replies came before collection began: %s\n", nothing_collected ? "yes" : "NO");
        std::printf("reply time: median %.1f ms, 99th percentile %.1f ms, max %.1f ms\n",
                    percentile(load.latency_ms, 0.5), percentile(load.latency_ms, 0.99),
                    percentile(load.latency_ms, 1.0));
        std::printf("host information files: %zu of %zu decrypt to their own report's record\n",
                    faults.empty() ? settings.reports : settings.reports - faults.size(), settings.reports);
        for (const auto& f : faults) {
            std::printf("  %s\n", f.c_str());
        }
        std::printf("judge run after release: exit status %d, %s\n", status,
                    collected ? "one result collected, run complete" : "collection NOT as expected");

        std::printf("\nserver: %.2f s for %zu reports = %.0f reports/s (%.1f MiB/s)\n", load.seconds, settings.reports,
                    server_rate, static_cast<double>(load.bytes_sent) / 1048576.0 / load.seconds);
        std::printf(
            "floor, in process (parse + encrypt + write + compare), %zu reports: %.3f ms each = %.0f "
            "reports/s\n",
            settings.floor, floor.seconds_per_report * 1e3, floor_rate);
        std::printf("server / floor: %.0f%% (target >= 70%%)\n", 100.0 * server_rate / floor_rate);
        std::printf(
            "\nserver memory: %.1f MiB resident when ready (baselines loaded), %.1f MiB after the load, "
            "peak (VmHWM) %.1f MiB\n",
            rss_ready / 1024.0, rss_loaded / 1024.0, peak / 1024.0);
        std::printf("waiting results: %zu (%zu queued in the channel, the rest in their sender tasks)\n",
                    settings.reports, std::min<std::size_t>(settings.reports, qz::Scheduler::result_channel_capacity));
        std::printf("memory per waiting result: server %.1f KiB (resident growth / %zu); in process %.1f KiB (heap)\n",
                    (rss_loaded - rss_ready) / waiting, settings.reports, floor.held_bytes / 1024);
        std::printf("one result: %.1f KiB as JSON text, %.1f KiB as a JSON tree in memory\n",
                    floor.result_text_bytes / 1024, floor.result_memory_bytes / 1024);

        const bool passed = ok == settings.reports && empty == ok && nothing_collected && faults.empty() &&
                            load.errors.empty() && status == 0 && collected;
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
