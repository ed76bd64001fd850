// Cost of judging one collector report against the loaded baselines, next to the cost of
// parsing the same report's JSON text. Data: make_compare_data.py (see README.md).
//
// compare_bench DATA_DIR [REPEATS [BASELINES [SCENARIO]]]
//   BASELINES: how many baselines to load (1 to 4; default: 1, 2 and 4 in turn)
//   SCENARIO: "rebuilt" or "signed" (default: both)

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "judger/qzjudger.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// The best of `repeats` runs of `run`, which returns the milliseconds of its timed part: the
/// machine's other load only ever adds time.
double best_ms(int repeats, const std::function<double()>& run) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        best = std::min(best, run());
    }
    return best;
}

/// The entries of a log file, to be logged again: what the logger itself costs for the lines of
/// one comparison (queueing, formatting, writing), apart from building their texts.
std::vector<std::pair<qz::Severity, std::string>> read_entries(const std::string& path) {
    std::vector<std::pair<qz::Severity, std::string>> entries;
    const std::string text = qz::fs::read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line = std::string_view(text).substr(start, end - start);
        const auto bar = line.find('|');
        const auto close = bar == std::string_view::npos ? std::string_view::npos : line.find(']', bar);
        if (line.starts_with("[") && close != std::string_view::npos) {
            const std::string_view severity = line.substr(bar + 1, close - bar - 1);
            entries.emplace_back(severity == "DEBUG" ? qz::Severity::Debug : qz::Severity::Info,
                                 std::string(line.substr(close + 1)));
        } else if (!entries.empty()) {
            entries.back().second.append("\n").append(line);
        }
        start = end + 1;
    }
    return entries;
}

const std::vector<std::string> folders = {"OS", "update", "everything", "extras"};

std::shared_ptr<const qz::BaselinesTable> load_baselines(const std::string& dir, std::size_t count, double& index_ms) {
    auto table = std::make_shared<qz::BaselinesTable>();
    index_ms = 0;
    for (std::size_t i = 0; i < count; ++i) {
        qz::json::object data =
            qz::parse_json(qz::fs::read_file(dir + "/baseline-bench-" + folders[i] + "-x86_64.json")).as_object();
        const auto start = Clock::now();
        table->set(" bench " + folders[i] + " x86_64", std::move(data));
        index_ms += elapsed_ms(start);
    }
    return table;
}

struct Timing {
    double returned_ms = 0;  // the call, until it returns
    double written_ms = 0;   // the call and the writing of the lines still queued then
};

double best_parse_ms(const std::string& text, int repeats) {
    return best_ms(repeats, [&] {
        const auto start = Clock::now();
        qz::json::value value = qz::parse_json(text);
        const double ms = elapsed_ms(start);
        if (!value.is_object()) {
            std::abort();
        }
        return ms;
    });
}

qz::JudgeInput judge_input(const std::string& text, const std::shared_ptr<const qz::BaselinesTable>& table) {
    qz::json::value report = qz::parse_json(text);
    qz::JudgeInput input;
    input.set_base_data(table);
    input.set_host_ip(std::string(report.at("host_ip").as_string()));
    input.set_host_id(std::string(report.at("host_id").as_string()));
    input.set_host_type(std::string(report.at("host_type").as_string()));
    input.set_host_arch(std::string(report.at("host_arch").as_string()));
    input.set_rpm_list(std::move(report.at("rpm_list").as_object()));
    return input;
}

/// The best of `repeats` runs of `judge` with the log going to the file `log_path`, emptied
/// before each run.
Timing best_file_timing(int repeats, const std::string& log_path, const std::function<Timing()>& judge) {
    Timing best{1e300, 1e300};
    for (int i = 0; i < repeats; ++i) {
        if (::truncate(log_path.c_str(), 0) != 0) {
            std::abort();
        }
        const Timing timing = judge();
        best.returned_ms = std::min(best.returned_ms, timing.returned_ms);
        best.written_ms = std::min(best.written_ms, timing.written_ms);
    }
    return best;
}

/// The logger's share of own_ms: the same entries, their texts made beforehand, logged again to
/// `null_log`.
double relog_ms(int repeats, const std::vector<std::pair<qz::Severity, std::string>>& entries, qz::Logger& null_log) {
    return best_ms(repeats, [&] {
        std::vector<std::string> messages;
        messages.reserve(entries.size());
        for (const auto& entry : entries) {
            messages.push_back(entry.second);
        }
        const auto start = Clock::now();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            null_log.log(entries[i].first, std::move(messages[i]));
        }
        null_log.flush();
        return elapsed_ms(start);
    });
}

/// One line of figures: the report of `scenario` judged against the `count` baselines of `table`.
void bench_scenario(qz::QZJudger& judger, const std::shared_ptr<const qz::BaselinesTable>& table, std::size_t count,
                    double index_ms, const std::string& scenario, int repeats, const std::string& log_path) {
    const std::string text = qz::fs::read_file("report-" + scenario + ".json");
    const double parse_ms = best_parse_ms(text, repeats);
    const qz::JudgeInput input = judge_input(text, table);

    // One logger for all runs of a kind, as the judge has one for the whole run. The input is
    // copied and the result freed outside the timed part: the request handler hands its input
    // over and passes the result on.
    const auto judge = [&](qz::Logger& log) {
        qz::JudgeInput copy = input;
        judger.logger = &log;
        Timing timing;
        const auto start = Clock::now();
        qz::json::object result = judger.compare_version_similar(std::move(copy));
        timing.returned_ms = elapsed_ms(start);
        log.flush();
        timing.written_ms = elapsed_ms(start);
        if (result.at("rpm_detail_list").as_object().size() != input.rpm_list.size()) {
            std::abort();
        }
        return timing;
    };

    // The comparison's own cost: the log goes to /dev/null, which takes the bytes without copying
    // them; everything else, the logger's queueing, line heads and write calls included, is
    // timed. The first run has no room of an earlier result line to reuse.
    qz::Logger null_log("/dev/null");
    const double first_ms = judge(null_log).written_ms;
    const double own_ms = best_ms(repeats, [&] { return judge(null_log).written_ms; });

    // As in a judge run: the log goes to a file, emptied before each run.
    ::unlink(log_path.c_str());
    qz::Logger file_log(log_path);
    judge(file_log);
    const Timing file = best_file_timing(repeats, log_path, [&] { return judge(file_log); });
    struct stat status {};
    ::stat(log_path.c_str(), &status);

    const auto entries = read_entries(log_path);
    const double log_ms = relog_ms(repeats, entries, null_log);

    std::printf("%-8s %8zu %9zu %9.1f %8.1f %8.2f %8.1f %8.1f %8.1f %8.1f %8.1f %9zu %9.1f\n", scenario.c_str(),
                input.rpm_list.size(), count, parse_ms, own_ms, own_ms / parse_ms, first_ms, log_ms, file.returned_ms,
                file.written_ms, static_cast<double>(status.st_size) / 1e6, entries.size(), index_ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: compare_bench DATA_DIR [REPEATS [BASELINES [SCENARIO]]]\n";
        return 2;
    }
    const std::string dir = argv[1];
    const int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
    std::vector<std::size_t> counts = {1, 2, 4};
    if (argc > 3) {
        counts = {std::stoul(argv[3])};
    }
    std::vector<std::string> scenarios = {"rebuilt", "signed"};
    if (argc > 4) {
        scenarios = {argv[4]};
    }
    // The judge object opens the process log in the working folder; keep it with the data.
    if (::chdir(dir.c_str()) != 0) {
        std::cerr << "cannot enter " << dir << "\n";
        return 2;
    }

    qz::QZJudger judger;
    judger.base_rpm_list = qz::parse_json(qz::fs::read_file("base_rpm_list.json")).as_array();
    judger.similarity_ratio = 0.9;
    const std::string log_path = "compare_bench.log";

    std::printf("%-8s %8s %9s %9s %8s %8s %9s %8s %8s %8s %8s %9s %9s\n", "scenario", "packages", "baselines",
                "parse_ms", "own_ms", "own/prs", "first_ms", "log_ms", "ret_ms", "file_ms", "log_MB", "lines",
                "index_ms");
    for (const std::size_t count : counts) {
        double index_ms = 0;
        const auto table = load_baselines(".", count, index_ms);
        for (const std::string& scenario : scenarios) {
            bench_scenario(judger, table, count, index_ms, scenario, repeats, log_path);
        }
    }
    ::unlink(log_path.c_str());
    return 0;
}
