/*
 * Runs one judge run: it reads the typed judge settings, installs the collectors, takes in the
 * judge results they post back, files them, uninstalls the collectors and writes the report.
 * Results come in through add_result, which counts their held bytes against a budget, spools them
 * to encrypted files past it, and queues them on result_channel through a short detached task.
 * process_judge_result polls that channel until every successfully installed host has been counted
 * or collect_timeout seconds pass, and gather_result files each accepted result. The one Scheduler
 * is built by instance() and never freed. do_judge must call get_config_info before the server
 * task is made, since that task reads the server port it sets.
 */
#include "judger/scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/logger.hpp"
#include "common/runtime.hpp"
#include "common/stop.hpp"
#include "common/utils.hpp"
#include "common/workdir.hpp"
#include "judger/collector_manager.hpp"
#include "judger/judge_labels.hpp"
#include "judger/progress_printer.hpp"
#include "judger/report_dumper.hpp"
#include "judger/sched.hpp"

namespace qz {

namespace asio = boost::asio;

// Set once by instance() and never deleted, so request tasks can reach it until the process ends.
Scheduler* Scheduler::instance_ = nullptr;

namespace {

// Every host type starts with an empty object for every class in table_class_order, so the .at()
// lookups in gather_result find both keys for any result that passed the label check.
json::object empty_match_table() {
    json::object table;
    for (const std::string_view type : labels::host_types) {
        json::object classes;
        for (const std::string_view host_class : labels::table_class_order) {
            classes[host_class] = json::object();
        }
        table[type] = std::move(classes);
    }
    return table;
}

// A judge setting: the default when absent, else a value of the one YAML type it must have.
std::int32_t integer_setting(const json::object& config, const char* key, std::int32_t fallback) {
    const json::value* value = config.if_contains(key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_int64() && value->get_int64() >= std::numeric_limits<std::int32_t>::min() &&
        value->get_int64() <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(value->get_int64());
    }
    throw std::runtime_error(std::string("Invalid type of ") + key + ": a 32-bit integer is expected, not " +
                             to_json_text(*value));
}

// A number or a boolean is rejected even when its text would serve.
std::string text_setting(const json::object& config, const char* key, const std::string& fallback) {
    const json::value* value = config.if_contains(key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_string()) {
        return std::string(value->get_string());
    }
    throw std::runtime_error(std::string("Invalid type of ") + key + ": a text is expected, not " +
                             to_json_text(*value));
}

// A description of the first member of a received result that fails the check, or nothing.
std::optional<std::string> result_fault(const json::value& result) {
    // Checks run in a fixed order (the object, the four texts, then rpm_detail_list), and only the
    // first failure is described.
    if (!result.is_object()) {
        return "judge result is not a JSON object";
    }
    const json::object& object = result.get_object();
    for (const char* key : {"host_id", "host_ip", "judge_result", "host_type"}) {
        const json::value* member = object.if_contains(key);
        if (member == nullptr) {
            return std::string("judge result has no ") + key;
        }
        if (!member->is_string()) {
            return std::string("judge result member ") + key + " is not a text";
        }
    }
    const json::value* details = object.if_contains("rpm_detail_list");
    if (details == nullptr) {
        return "judge result has no rpm_detail_list";
    }
    if (!details->is_object()) {
        return "judge result member rpm_detail_list is not an object";
    }
    return std::nullopt;
}

}  // namespace

// The channel holds at most result_channel_capacity results; a sender beyond that waits in its own
// task.
Scheduler::Scheduler(std::unique_ptr<CollectorManager> manager, std::unique_ptr<ReportDumper> dumper)
    : logger(Logger::get_logger()),
      collector_manager(std::move(manager)),
      report_dumper(std::move(dumper)),
      result_channel(io(), result_channel_capacity),
      host_match_table(empty_match_table()),
      server_task(judge_server_task) {}

Scheduler::~Scheduler() = default;

asio::awaitable<Scheduler*> Scheduler::instance() {
    if (instance_ == nullptr) {
        // The logger is obtained before the collector manager and the dumper are made; the
        // dumper's constructor empties and recreates report_cache.
        Logger::get_logger();
        auto manager = co_await CollectorManager::create();
        auto dumper = std::make_unique<ReportDumper>();
        // Lives until the process ends: request tasks reach it to the very end.
        instance_ = new Scheduler(std::move(manager), std::move(dumper));
    }
    co_return instance_;
}

void Scheduler::get_config_info() {
    // The settings are typed: the numbers must be integers, the address and path texts.
    const json::object root = read_project_config(YamlNumbers::typed);
    const json::value* judger_config = root.if_contains("judger_config");
    if (judger_config == nullptr || !judger_config->is_object()) {
        throw std::runtime_error("Invalid judge config");
    }
    const json::object& config = judger_config->get_object();

    // collect_timeout is in seconds, 60 when absent, and must lie in 1..18000.
    collect_timeout = integer_setting(config, "collect_timeout", 60);
    if (collect_timeout < 1 || collect_timeout > 18000) {
        throw std::runtime_error("Invalid timeout config " + std::to_string(collect_timeout));
    }
    collector_manager->set_server_ip(text_setting(config, "server_ip", ""));
    if (!Utils::is_valid_ip(collector_manager->server_ip())) {
        throw std::runtime_error("Invalid server_ip " + collector_manager->server_ip());
    }
    collector_manager->set_server_port(integer_setting(config, "server_port", -1));
    if (!Utils::is_valid_port(collector_manager->server_port())) {
        throw std::runtime_error("Invalid server_port " + std::to_string(collector_manager->server_port()));
    }
    collector_manager->set_collector_install_path(text_setting(config, "collector_install_path", "/home"));
    if (!Utils::is_valid_absolute_path(collector_manager->collector_install_path())) {
        throw std::runtime_error("Invalid collector_install_path " + collector_manager->collector_install_path());
    }
    // max_host_num is 5000 when absent, and any value outside 1..5000 ends the run.
    collector_manager->set_max_host_num(integer_setting(config, "max_host_num", 5000));
    if (collector_manager->max_host_num() < 1 || collector_manager->max_host_num() > 5000) {
        throw std::runtime_error("Invalid max_host_num " + std::to_string(collector_manager->max_host_num()));
    }
    logger.info("get config info succeed");
}

asio::awaitable<bool> Scheduler::do_judge(std::string host_list_path, std::string passwd) {
    get_config_info();
    // Before anything is installed: out of descriptors mid-way, the run would leave collectors
    // behind that no uninstall pass reaches.
    InstallSettings::require_descriptor_floor();
    report_dumper->set_encrypt_passwd(std::move(passwd));
    // Spool files of an earlier run are never read: they would only fill the disk.
    fs::remove_all(paths::result_spool);
    // Read again for each run, after the descriptor check.
    max_waiting_bytes = InstallSettings::max_waiting_bytes();

    // Queued, not run: the server task first runs when this task first waits, and it loads the
    // baselines and listens before this task goes on. co_spawn alone would start it at once
    // (it dispatches), before the install banner and the first deploy run. An error ends that
    // task alone; a stop (a baseline that cannot be read back, a cipher failure, "-h") ends the
    // process at the task's top.
    asio::post(io(), [this] {
        // ending_on_stop turns a stop into the end of the process; any other failure only prints
        // its message here.
        asio::co_spawn(io(), ending_on_stop(server_task(*this)), [](std::exception_ptr failure) {
            if (failure) {
                std::cout.flush();
                std::cerr << "Unhandled exception in spawn: " << failure_message(failure) << std::endl;
            }
        });
    });

    logger.info("Deploy collector");
    co_await collector_manager->deploy_collector(host_list_path, "install");
    logger.info("Process judge result");
    co_await process_judge_result();
    logger.info("Remove collector");
    co_await collector_manager->deploy_collector(host_list_path, "uninstall");
    const HostLists hosts{collector_manager->install_succeed_hosts(), collector_manager->install_failed_hosts(),
                          collector_manager->uninstall_succeed_hosts(), collector_manager->uninstall_failed_hosts()};
    // The report is written even when hosts failed; the return value says only whether the summary
    // file was written.
    const bool written = report_dumper->gen_result_report(hosts, judged_hosts, identical_hosts, host_match_table);
    // Results still waiting are never read now.
    fs::remove_all(paths::result_spool);
    co_return written;
}

// Not a coroutine: clang-tidy 16 takes the coroutine lambda inside for the function itself.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
void Scheduler::add_result(const json::value& result) {
    // Example: with a budget of 100 and 90 bytes waiting, a result holding 20 gives 110 and is
    // spooled. The bytes added at the end are read after spool, so a spooled result adds only what
    // it still holds in memory.
    WaitingResult waiting(result);
    if (waiting_bytes + waiting.held_bytes() > max_waiting_bytes) {
        // Past the budget the compact form waits on disk; memory keeps only its place in line.
        const std::string path = std::string(paths::result_spool) + "/" + std::to_string(spooled_results++);
        try {
            if (!fs::is_directory(paths::result_spool)) {
                fs::make_dirs(paths::result_spool);
            }
            waiting.spool(path, report_dumper->encrypt_passwd());
        } catch (const std::exception& e) {
            const json::value* host_ip = result.is_object() ? result.get_object().if_contains("host_ip") : nullptr;
            logger.error("Cannot spool the judge result of " + (host_ip != nullptr ? json_to_text(*host_ip) : "") +
                         ", the result is lost: " + e.what());
            // The lost result is neither queued nor counted in waiting_bytes, so the loop keeps
            // waiting for that host until the deadline.
            return;
        }
    }
    waiting_bytes += waiting.held_bytes();
    // One short task per result: the reply to the collector never waits for room in the channel.
    asio::co_spawn(
        io(),
        [this, waiting = std::move(waiting)]() mutable -> asio::awaitable<void> {
            // The task owns the result and stays suspended while the channel is full.
            co_await result_channel.async_send(boost::system::error_code{}, std::move(waiting), asio::use_awaitable);
        },
        asio::detached);
}

asio::awaitable<void> Scheduler::process_judge_result() {
    // Example: collect_timeout 60 at second 1000 gives deadline 1060.
    std::int64_t now = unix_seconds();
    const std::int64_t deadline = now + collect_timeout;
    std::cout << "\n=============== Analyze hosts start... ===============\n";
    const std::size_t awaited = collector_manager->install_succeed_hosts().size();
    ProgressPrinter bar(collect_timeout);

    // judged_hosts keeps duplicates, so a host that reports twice counts twice towards awaited.
    while (now < deadline && judged_hosts.size() < awaited) {
        std::optional<WaitingResult> waiting;
        // try_receive never waits: the handler runs only when a result is already queued.
        result_channel.try_receive([&waiting](boost::system::error_code ec, WaitingResult value) {
            if (!ec) {
                waiting.emplace(std::move(value));
            }
        });
        std::optional<json::value> received;
        if (waiting) {
            // Subtracted before the read-back, so a result that cannot be restored still frees its
            // share of the budget.
            waiting_bytes -= waiting->held_bytes();
            try {
                received = waiting->restore(report_dumper->encrypt_passwd());
            } catch (const std::exception& e) {
                // A spool file gone or damaged loses that result only, as a rejected one.
                logger.error(std::string("Cannot read back a spooled judge result, the result is lost: ") + e.what());
                // continue skips both pauses and the progress tick, so the next cycle starts at
                // once.
                continue;
            }
        }
        if (received) {
            // A rejected result is not counted, so its host stays awaited.
            if (const auto fault = result_fault(*received)) {
                std::cout << *fault << std::endl;
                logger.error(
                    "judge ret has invalid key of host_id, host_ip, judger_result, host_type, rpm_detail_list.");
                continue;
            }
            json::object& result = received->get_object();
            const std::string host_id(result.at("host_id").get_string());
            const std::string host_ip(result.at("host_ip").get_string());
            const std::string host_type(result.at("host_type").get_string());
            const std::string judge_result(result.at("judge_result").get_string());
            // A label outside the known sets would make the .at() lookups in gather_result throw,
            // so such a result is dropped here.
            if (!labels::is_one_of(judge_result, labels::table_class_order) ||
                !labels::is_one_of(host_type, labels::host_types)) {
                logger.error(escape_controls("Invalid judge_result " + judge_result + " or host_type " + host_type +
                                             " of " + host_ip + "."));
                continue;
            }
            judged_hosts.push_back(host_ip);
            gather_result(std::move(result), host_id, host_ip, host_type, judge_result);
        } else {
            // With nothing received a cycle pauses twice, with a result once.
            co_await sleep_for(cycle_pause);
        }
        co_await sleep_for(cycle_pause);
        now = unix_seconds();
        bar.tick(1);
    }
    if (!bar.is_done()) {
        bar.done();
    }
    // The loop stops as soon as succeed equals awaited, so succeed never exceeds awaited and the
    // subtraction below cannot wrap.
    const std::size_t succeed = judged_hosts.size();
    std::printf("\n--------------- succeed: %zu, failed:%zu ---------------", succeed, awaited - succeed);
    std::fflush(stdout);
    std::cout << "\n=============== Analyze hosts complete ===============\n";
    std::cout.flush();
}

void Scheduler::gather_result(json::object result, const std::string& host_id, const std::string& host_ip,
                              const std::string& host_type, const std::string& judge_result) {
    // A copy, because the CSV is written from it after rpm_detail_list has been put to use.
    json::object details = result.at("rpm_detail_list").get_object();
    json::object summary;
    for (const std::string_view result : labels::match_results) {
        summary[result] = json::array();
    }
    // An entry whose match_result is missing, not a text, or not among labels::match_results is
    // logged and left out of every summary list.
    for (const auto& [name, entry] : details) {
        const json::value* match = entry.is_object() ? entry.get_object().if_contains("match_result") : nullptr;
        const std::string value = (match != nullptr && match->is_string()) ? std::string(match->get_string()) : "";
        if (labels::is_one_of(value, labels::match_results)) {
            summary[value].get_array().push_back(json::string(name));
        } else {
            logger.error(
                escape_controls("match_result " + value + " of " + std::string(name) + " " + host_ip + " is invalid."));
        }
    }
    // rpm_summary has one array per match result, each holding package names, for example a
    // package "a" whose match_result is one of those labels lands in that label's array.
    result["rpm_summary"] = std::move(summary);
    report_dumper->gen_rpm_detail_csv(host_ip, details);
    result.stable_erase("rpm_detail_list");  // the other members keep their order

    // operator[] makes a null value for a new host id, which is replaced with an empty array. An
    // address that reports twice is listed twice.
    json::value& addresses = identical_hosts[host_id];
    if (!addresses.is_array()) {
        addresses = json::array();
    }
    addresses.get_array().push_back(json::string(host_ip));

    // A second result with the same host id, type and class replaces the first; one with another
    // class is kept beside it.
    host_match_table.at(host_type).get_object().at(judge_result).get_object()[host_id] = std::move(result);
}

}  // namespace qz
