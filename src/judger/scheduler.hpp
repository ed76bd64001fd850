#pragma once
// The one object of a judge run: collector manager, report writer and the collection state.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/settings.hpp"
#include "judger/waiting_result.hpp"

namespace qz {

class CollectorManager;
class Logger;
class ReportDumper;

class Scheduler {
public:
    /// Carries each result in its compact form; collection turns it back into the JSON value.
    using ResultChannel = boost::asio::experimental::channel<void(boost::system::error_code, WaitingResult)>;
    static constexpr std::size_t result_channel_capacity = 10;

    /// The one Scheduler, built on the first call: the collector manager is prepared (the deploy
    /// script must exist) and "report_cache" is emptied.
    static boost::asio::awaitable<Scheduler*> instance();
    /// The Scheduler once built, else nullptr; for the request handlers, which run only after.
    static Scheduler* existing() { return instance_; }

    /// The action "judge"; returns whether "summary_report.txt" was written.
    boost::asio::awaitable<bool> do_judge(std::string host_list_path, std::string passwd);
    /// Reads and checks "judger_config" of "./config/project.yml".
    void get_config_info();
    /// Starts one task that sends `result` into result_channel, in its compact form; the caller
    /// never waits. Past max_waiting_bytes the compact form waits in a spool file; a result that
    /// cannot be spooled is logged and lost.
    void add_result(const json::value& result);
    /// Takes results from result_channel until as many are accepted as hosts were installed, or
    /// collect_timeout seconds have passed.
    boost::asio::awaitable<void> process_judge_result();
    /// Files one accepted result.
    void gather_result(json::object result, const std::string& host_id, const std::string& host_ip,
                       const std::string& host_type, const std::string& judge_result);

    Logger& logger;
    std::unique_ptr<CollectorManager> collector_manager;
    std::unique_ptr<ReportDumper> report_dumper;
    std::int32_t collect_timeout = 60;
    std::vector<std::string> judged_hosts;
    ResultChannel result_channel;
    /// host type -> host class -> host id -> stored result.
    json::object host_match_table;
    /// host id -> array of the addresses that reported it.
    json::object identical_hosts;

    /// Memory that waiting results may hold (QZJUDGER_MAX_WAITING_MIB, read when the run starts),
    /// and what they hold now: the compact forms in sender tasks and in the channel.
    std::size_t max_waiting_bytes = InstallSettings::default_max_waiting_mib << 20;
    std::size_t waiting_bytes = 0;
    /// Results spooled so far; the next one's file name.
    std::size_t spooled_results = 0;

    /// The pause of one collection cycle (one second; tests shorten it).
    std::chrono::steady_clock::duration cycle_pause = std::chrono::seconds(1);
    /// The judge server task started by do_judge; tests may put a stand-in here.
    std::function<boost::asio::awaitable<void>(Scheduler&)> server_task;

    ~Scheduler();

private:
    Scheduler(std::unique_ptr<CollectorManager> manager, std::unique_ptr<ReportDumper> dumper);
    static Scheduler* instance_;
};

}  // namespace qz
