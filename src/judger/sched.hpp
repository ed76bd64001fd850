#pragma once
// The judge server: its route table, the one judge object and its start-up.

#include <boost/asio/awaitable.hpp>

#include "common/settings.hpp"

namespace qz {

class QZJudger;
class Scheduler;

namespace servix {
class Server;
}

class Sched {
public:
    /// The one judge object, built at start-up in every run.
    static QZJudger* judger;

    /// The route table of the process, built by set_up().
    static servix::Server& server();

    /// Start-up: builds the server with `limits` (the body limit, the budgets of the bodies
    /// being received and the cap on open connections), registers GET "/", builds the judge
    /// object, registers POST "/collect_info".
    static void set_up(const InstallSettings::ServerLimits& limits);

    /// The server start-up on `port`: the request log, the judge object's loading, then serving
    /// until the process ends.
    static boost::asio::awaitable<void> run(int port);
};

/// The judge server task: "Start judge server", then the server on the collector manager's port
/// (read when the task is made). It never returns while the server runs.
boost::asio::awaitable<void> judge_server_task(Scheduler& scheduler);

}  // namespace qz
