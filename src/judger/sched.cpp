// The judge server: the route table of the process, the one judge object, and the server task of
// a judge run (the request log, the judge object's loading, then HTTP served).

#include "judger/sched.hpp"

#include <stdexcept>
#include <string>

#include "common/fs.hpp"
#include "common/logger.hpp"
#include "common/settings.hpp"
#include "common/stop.hpp"
#include "judger/collector_manager.hpp"
#include "judger/qzjudger.hpp"
#include "judger/scheduler.hpp"
#include "judger/servix/servix.hpp"

namespace qz {

QZJudger* Sched::judger = nullptr;

namespace {

servix::Config server_config(const InstallSettings::ServerLimits& limits) {
    servix::Config config;
    // A stop raised while a request is handled (a cipher failure) ends the process as it would
    // anywhere else, not the request with a 500.
    config.owner_exception = holds_stop;
    config.on_owner_exception = exit_on_stop;
    config.max_connections = limits.max_connections;
    config.body_limit = limits.max_body_bytes;
    config.body_budget = limits.max_receiving_bytes;
    config.body_disk_budget = limits.max_receiving_disk_bytes;
    return config;
}

// Lives until the process ends, as every request task may use it.
servix::Server* the_server = nullptr;

}  // namespace

servix::Server& Sched::server() {
    if (the_server == nullptr) {
        throw std::logic_error("the judge server is used before it is set up");
    }
    return *the_server;
}

void Sched::set_up(const InstallSettings::ServerLimits& limits) {
    the_server = new servix::Server(server_config(limits));
    server().get("/", [](const servix::Request&) { return std::string("qzjudger is alive!"); });
    judger = new QZJudger();  // lives until the process ends, as every request task may use it
    server().post("/collect_info", [](servix::Request& request) { judger->parse(request); });
}

boost::asio::awaitable<void> Sched::run(int port) {
    server().set_request_log(servix::RequestLog::open_new());
    judger->init();
    co_await server().run(port, process_args());
}

namespace {

// The task holds what it needs by value, no reference to the scheduler that made it.
boost::asio::awaitable<void> serve_judge(Logger* logger, int port) {
    logger->info("Start judge server");
    co_await Sched::run(port);
}

}  // namespace

boost::asio::awaitable<void> judge_server_task(Scheduler& scheduler) {
    return serve_judge(&scheduler.logger, scheduler.collector_manager->server_port());
}

}  // namespace qz
