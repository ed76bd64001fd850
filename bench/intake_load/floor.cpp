// The floor of the report intake benchmark: the work of one report without the HTTP layer, on
// the same judge object code the server runs: read the body, store the host information, compare,
// hand the result to add_result as the server does, where its sender waits (nobody reads the
// channel), and write the log. The heap the result holds while it waits is measured too.
#include <malloc.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "common/logger.hpp"
#include "common/runtime.hpp"
#include "intake_load/bench.hpp"
#include "judger/qzjudger.hpp"
#include "judger/report_dumper.hpp"
#include "judger/scheduler.hpp"
#include "judger/waiting_result.hpp"

namespace qz::bench {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bytes the allocator has handed out and not taken back (heap and mapped blocks).
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Processor time of the calling thread: on a machine shared with other work, the floor's wall
// clock and the server's count time in which others ran too.
double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The timed work of one report, as the request handler does it, its wall clock and processor
// time added to those of `sums`: read the body, store the host information, compare, hand the
// result to the scheduler (which makes the compact form it waits in), write the log lines. The
// copy of the result it returns, for the measures after, is made outside the timed part.
json::object handle_report(qz::QZJudger& judger, qz::Scheduler& scheduler, const std::string& body, Floor& sums) {
    auto started = Clock::now();
    double cpu_started = thread_cpu_seconds();
    const auto stop_clocks = [&] {
        sums.seconds_per_report += std::chrono::duration<double>(Clock::now() - started).count();
        sums.cpu_seconds_per_report += thread_cpu_seconds() - cpu_started;
    };
    json::object result;
    {
        qz::JudgeInput input = judger.read_report(body);
        judger.encrypt_store_info(input, run_passwd, body.size());
        result = judger.compare_version_similar(std::move(input));
    }
    stop_clocks();
    json::object copy = result;
    started = Clock::now();
    cpu_started = thread_cpu_seconds();
    scheduler.add_result(std::move(result));
    // The report's log lines are part of its handling: the server's log writer writes them
    // while the request task waits for the next body.
    qz::Logger::get_logger().flush();
    stop_clocks();
    return copy;
}

// The size of one result as text and as a JSON tree, and its class, added to `sums`.
void measure_result(const json::object& result, Floor& sums) {
    sums.result_text_bytes += static_cast<double>(json::serialize(result).size());
    ++sums.classes[std::string(result.at("judge_result").as_string())];
    const std::size_t without_copy = heap_in_use();
    const json::value copy(result);
    sums.result_memory_bytes += static_cast<double>(heap_in_use() - without_copy);
}

// What holding one result waiting costs, added to `sums`: its compact form made, written to the
// spool file `path`, and both turned back into the result.
void time_waiting_forms(const json::object& result, const std::string& path, Floor& sums) {
    const json::value value(result);
    auto at = Clock::now();
    qz::WaitingResult in_memory(value);
    sums.compact_seconds += seconds_since(at);
    sums.compact_bytes += static_cast<double>(in_memory.compact_size());
    qz::WaitingResult spooled(value);
    at = Clock::now();
    spooled.spool(path, run_passwd);
    sums.spool_seconds += seconds_since(at);
    sums.spool_file_bytes += static_cast<double>(stdfs::file_size(path));
    at = Clock::now();
    const json::value back = in_memory.restore(run_passwd);
    sums.restore_seconds += seconds_since(at);
    at = Clock::now();
    const json::value back_from_disk = spooled.restore(run_passwd);
    sums.restore_spooled_seconds += seconds_since(at);
    if (back != value || back_from_disk != value) {
        throw std::runtime_error("a compact form did not give its result back");
    }
}

// The sums of `count` reports made their means.
void average(Floor& floor, std::size_t count) {
    for (double* figure : {&floor.seconds_per_report, &floor.cpu_seconds_per_report, &floor.result_text_bytes,
                           &floor.result_memory_bytes, &floor.held_bytes, &floor.body_bytes, &floor.compact_seconds,
                           &floor.compact_bytes, &floor.spool_seconds, &floor.spool_file_bytes, &floor.restore_seconds,
                           &floor.restore_spooled_seconds}) {
        *figure /= static_cast<double>(count);
    }
}

// Lets every sender finish, so the benchmark does not carry the results into the load.
void drain_results(qz::Scheduler& scheduler) {
    bool taken = true;
    while (taken) {
        taken = scheduler.result_channel.try_receive([](boost::system::error_code, auto&&) {});
        qz::io().restart();
        qz::io().poll();
    }
}

}  // namespace

Floor measure_floor(const test::ReportSet& reports, std::size_t count, const std::string& log_folder) {
    const std::string spool_folder = stdfs::current_path().string() + "/spool-trial";
    stdfs::create_directories(spool_folder);
    qz::QZJudger judger;
    judger.init();
    qz::Scheduler* scheduler = nullptr;
    qz::run_task([&]() -> boost::asio::awaitable<void> { scheduler = co_await qz::Scheduler::instance(); }());
    scheduler->report_dumper->set_encrypt_passwd(run_passwd);

    Floor floor;  // sums until the end
    long long held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string body = reports.body(i);
        floor.body_bytes += static_cast<double>(body.size());
        const auto before = static_cast<long long>(heap_in_use());
        {
            const json::object result = handle_report(judger, *scheduler, body, floor);
            qz::io().restart();
            qz::io().poll();  // the sender starts and waits; the log writer empties its queue
            empty_program_logs(log_folder);
            measure_result(result, floor);
            time_waiting_forms(result, spool_folder + "/" + std::to_string(i), floor);
        }
        held += static_cast<long long>(heap_in_use()) - before;
        std::string().swap(body);
    }
    floor.held_bytes = static_cast<double>(held);
    average(floor, count);
    drain_results(*scheduler);
    return floor;
}

}  // namespace qz::bench
