// The figures the report intake benchmark prints.
#include <algorithm>
#include <cstdio>

#include "intake_load/bench.hpp"

namespace qz::bench {

namespace {

// Nearest rank, rounded down, at index floor(p × (n − 1)) of a sorted copy; the caller's vector is
// left as it was. For example, with 2000 values and p = 0.99, the index is floor(1979.01) = 1979.
// p = 1.0 gives the maximum, and no values gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

void print_floor(const Settings& settings, const Floor& floor) {
    std::printf("mean report body %.1f KiB; host classes of the floor's reports:", floor.body_bytes / 1024);
    for (const auto& [name, count] : floor.classes) {
        std::printf(" %s %zu", name.c_str(), count);
    }
    // The rate is the reciprocal of the mean time per report: 2.5 ms each gives 400 reports/s.
    std::printf(
        "\nfloor, in process (parse + encrypt + write + compare + compact + log), %zu reports: %.2f ms each = "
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
    // Flushed so these figures appear before the long judge runs that follow.
    std::fflush(stdout);
}

// Reads status and reply_body for indexes 0..reports−1. The run passes only if every reply is 200
// with an empty body, nothing was collected during the load, there are no host-info faults or
// client errors, the exit status is 0, collection matched, and the spool was emptied.
bool print_run(const RunFigures& run, const Settings& settings, const Floor& floor) {
    std::size_t ok = 0;
    std::size_t empty = 0;
    for (std::size_t i = 0; i < settings.reports; ++i) {
        ok += run.load.status[i] == 200 ? 1 : 0;
        // Empty bodies are counted only among 200 replies. The pass check needs empty == ok, so a
        // 200 reply that carries a body fails it.
        empty += run.load.status[i] == 200 && run.load.reply_body[i] == 0 ? 1 : 0;
    }
    const double server_rate = static_cast<double>(settings.reports) / run.load.seconds;
    const double floor_rate = 1.0 / floor.seconds_per_report;
    // Both resident sizes are in KiB, so this is KiB per report. For example, 614400 KiB of growth
    // over 2000 reports gives 307.2 KiB.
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
    // The last ratio compares total processor time. A floor of 8 ms × 2000 reports is 16 s; if the
    // server used 20 s over the load, it prints 80%.
    std::printf(
        "by processor time: server %.1f ms per report (%.0f%% of the load's wall clock), floor %.1f ms; "
        "server / floor %.0f%%\n",
        1e3 * run.load_cpu_seconds / static_cast<double>(settings.reports),
        100.0 * run.load_cpu_seconds / run.load.seconds, floor.cpu_seconds_per_report * 1e3,
        100.0 * floor.cpu_seconds_per_report * static_cast<double>(settings.reports) / run.load_cpu_seconds);
    std::printf("server memory: %.1f MiB resident when ready, %.1f MiB after the load, peak (VmHWM) %.1f MiB\n",
                run.rss_ready / 1024.0, run.rss_loaded / 1024.0, run.peak / 1024.0);
    // per_result_kib × 1024 turns it back into bytes before dividing by the mean body. For
    // example, 307.2 KiB against a 4 MiB body gives 7.5%.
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

bool tables_agree(const std::vector<RunFigures>& runs, const Settings& settings) {
    // The same host gives the same table whether its result waited in memory or in the
    // spool. The budget run held its first (reports - spooled) results in memory; those
    // it collected after them came from the spool.
    const RunFigures& budget = runs[1];
    // If 2000 reports left 1500 spool files, the first 500 tables in write order are taken to be
    // from memory.
    const std::size_t in_memory = settings.reports - budget.spool_files;
    std::size_t common = 0;
    std::size_t equal = 0;
    std::size_t spooled_common = 0;
    std::size_t spooled_collected = 0;
    for (std::size_t k = 0; k < budget.collection_order.size(); ++k) {
        const std::string& name = budget.collection_order[k];
        // Position k in the write-time order from read_tables decides whether the table counts as
        // spooled.
        const bool spooled = k >= in_memory;
        spooled_collected += spooled ? 1 : 0;
        const auto other = runs[0].tables.find(name);
        if (other != runs[0].tables.end()) {
            ++common;
            spooled_common += spooled ? 1 : 0;
            // read_tables puts every name in collection_order into tables as well, so at() finds
            // it.
            equal += other->second == budget.tables.at(name) ? 1 : 0;
        }
    }
    std::printf(
        "\npackage tables: %zu of the budget run's %zu also collected without a budget, %zu of them "
        "of results read back from the spool (of %zu collected from it); equal: %zu of %zu\n",
        common, budget.tables.size(), spooled_common, spooled_collected, equal, common);
    // Every table both runs wrote must match. At least half of the budget run's spooled tables
    // must also have been collected without a budget; for example, 40 spooled tables need 20 in
    // common.
    return equal == common && spooled_common * 2 >= spooled_collected;
}

}  // namespace qz::bench
