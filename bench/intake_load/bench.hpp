#pragma once
// The parts of the report intake benchmark (intake_load.cpp): its settings, the data it makes,
// the in-process floor, the judge runs and the figures it prints.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/intake_load.hpp"

namespace qz::bench {

inline const std::string baseline_passwd = "bench-baseline-passwd";
inline const std::string run_passwd = "bench-run-passwd";
inline const std::string gpg_id = "8934369e9bdb25e3";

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

/// The baseline files of every working folder, by file name, and the base list.
struct Baselines {
    std::map<std::string, json::object> files;
    json::array base_list;
};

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

struct RunFigures {
    std::string label;
    std::size_t budget_mib = 0;
    test::LoadResult load;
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

// ---- data.cpp

/// A distribution of 6,000 packages with file lists shaped like real ones in `repo`, its base
/// list of 300 names in repo/base_rpm_list.json, and the generated hosts in `report_dir`.
void generate_data(const Settings& settings, const std::string& repo, const std::string& report_dir);
/// The baseline of the generated repository, read with the baseline builder's own readers.
json::object read_generated_baseline(const std::string& repo, const json::array& names);

// ---- floor.cpp

/// The floor over reports 0..count-1, in this process; `log_folder` holds the process's logs.
Floor measure_floor(const test::ReportSet& reports, std::size_t count, const std::string& log_folder);

// ---- judge_run.cpp

/// Runs the calling thread, and what it starts, on processor `cpu` only; nothing when < 0.
void pin_to(int cpu);
/// Empties the program logs of a judge run in `log_folder`, which nobody reads here.
void empty_program_logs(const std::string& log_folder);
/// The judge runs, in the order they print: without a budget, then with one when asked for.
std::vector<RunFigures> judge_runs(const Settings& settings, const std::string& scratch, const Baselines& baselines,
                                   const test::ReportSet& reports, int server_cpu, int client_cpu);

// ---- figures.cpp

void print_floor(const Settings& settings, const Floor& floor);
/// Prints the figures of one run; whether everything in it was right.
bool print_run(const RunFigures& run, const Settings& settings, const Floor& floor);
/// Prints how the package tables of the budget run (runs[1]) compare with those of the run
/// without one (runs[0]); whether they agree.
bool tables_agree(const std::vector<RunFigures>& runs, const Settings& settings);

}  // namespace qz::bench
