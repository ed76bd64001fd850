// The judge server: the route table of the process, the one judge object, and the server task of
// a judge run (the request log, the judge object's loading, then HTTP served).

#include "judger/sched.hpp"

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

// The request body limit, the budget of the bodies being received and the cap on open
// connections, all of the installation settings.
servix::Config server_config() {
    servix::Config config;
    // A stop raised while a request is handled (a cipher failure) ends the process as it would
    // anywhere else, not the request with a 500.
    config.owner_exception = holds_stop;
    config.on_owner_exception = exit_on_stop;
    config.max_connections = InstallSettings::max_connections();
    config.body_limit = InstallSettings::max_body_bytes();
    config.body_budget = InstallSettings::max_receiving_bytes();
    return config;
}

}  // namespace

servix::Server& Sched::server() {
    static servix::Server server(server_config());
    return server;
}

void Sched::set_up() {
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
