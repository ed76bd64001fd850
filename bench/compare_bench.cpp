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
#include <sstream>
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

/// The entries of a log file, to be logged again: what the logger itself costs for the
/// lines of one comparison (queueing, formatting, writing), apart from building their texts.
std::vector<std::pair<qz::Severity, std::string>> read_entries(const std::string& path) {
    std::vector<std::pair<qz::Severity, std::string>> entries;
    std::istringstream lines(qz::fs::read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        const auto bar = line.find('|');
        const auto close = bar == std::string::npos ? std::string::npos : line.find(']', bar);
        if (line.starts_with("[") && close != std::string::npos) {
            const std::string severity = line.substr(bar + 1, close - bar - 1);
            entries.emplace_back(severity == "DEBUG" ? qz::Severity::Debug : qz::Severity::Info,
                                 line.substr(close + 1));
        } else if (!entries.empty()) {
            entries.back().second += "\n" + line;
        }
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

    std::printf("%-8s %8s %9s %9s %11s %11s %11s %9s %9s %8s %8s %9s\n", "scenario", "packages", "baselines",
                "parse_ms", "compare_ms", "cmp_null_ms", "log_null_ms", "logic_ms", "logic/prs", "log_MB", "lines",
                "index_ms");
    for (const std::size_t count : counts) {
        double index_ms = 0;
        const auto table = load_baselines(".", count, index_ms);
        for (const std::string& scenario : scenarios) {
            const std::string text = qz::fs::read_file("report-" + scenario + ".json");
            const double parse_ms = best_ms(repeats, [&] {
                const auto start = Clock::now();
                qz::json::value value = qz::parse_json(text);
                const double ms = elapsed_ms(start);
                if (!value.is_object()) {
                    std::abort();
                }
                return ms;
            });

            qz::json::value report = qz::parse_json(text);
            qz::JudgeInput input;
            input.set_base_data(table);
            input.set_host_ip(std::string(report.at("host_ip").as_string()));
            input.set_host_id(std::string(report.at("host_id").as_string()));
            input.set_host_type(std::string(report.at("host_type").as_string()));
            input.set_host_arch(std::string(report.at("host_arch").as_string()));
            input.set_rpm_list(std::move(report.at("rpm_list").as_object()));

            // The input is copied and the result freed outside the timed part: the request
            // handler hands its input over and passes the result on.
            const auto compare_ms = [&](const std::string& path) {
                ::unlink(log_path.c_str());
                qz::JudgeInput copy = input;
                qz::Logger log(path);
                judger.logger = &log;
                const auto start = Clock::now();
                qz::json::object result = judger.compare_version_similar(std::move(copy));
                log.flush();
                const double ms = elapsed_ms(start);
                if (result.at("rpm_detail_list").as_object().size() != input.rpm_list.size()) {
                    std::abort();
                }
                return ms;
            };
            // As in a judge run: the log goes to a file.
            const double to_file_ms = best_ms(repeats, [&] { return compare_ms(log_path); });
            struct stat status {};
            ::stat(log_path.c_str(), &status);
            const auto entries = read_entries(log_path);
            // The comparison's own work: the run with the log sent to /dev/null, less the
            // logger's part, measured by logging the same entries again.
            const double to_null_ms = best_ms(repeats, [&] { return compare_ms("/dev/null"); });
            const double logger_ms = best_ms(repeats, [&] {
                qz::Logger log("/dev/null");
                const auto start = Clock::now();
                for (const auto& [severity, message] : entries) {
                    log.log(severity, message);
                }
                log.flush();
                return elapsed_ms(start);
            });
            const double logic_ms = to_null_ms - logger_ms;
            std::printf("%-8s %8zu %9zu %9.1f %11.1f %11.1f %11.1f %9.1f %9.2f %8.1f %8zu %9.1f\n", scenario.c_str(),
                        input.rpm_list.size(), count, parse_ms, to_file_ms, to_null_ms, logger_ms, logic_ms,
                        logic_ms / parse_ms, static_cast<double>(status.st_size) / 1e6, entries.size(), index_ms);
            std::fflush(stdout);
        }
    }
    ::unlink(log_path.c_str());
    return 0;
}
