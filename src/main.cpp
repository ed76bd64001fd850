// qzjudger: judges how closely the RPM packages of a fleet of hosts match a distribution's
// repositories. Start-up order and the end of every run are fixed here.

#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "baseline/baseline.hpp"
#include "common/descriptor_limit.hpp"
#include "common/export.hpp"
#include "common/judger_cli.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/runtime.hpp"
#include "common/settings.hpp"
#include "common/stop.hpp"
#include "judger/sched.hpp"
#include "judger/scheduler.hpp"

namespace {

boost::asio::awaitable<void> main_task(std::vector<std::string> args) {
    qz::JudgerCli cli({
        .baseline = [](std::string passwd) -> boost::asio::awaitable<void> {
            qz::BaseLine baseline(std::move(passwd));
            co_await baseline.run();
        },
        .judge = [](std::string host_list, std::string passwd) -> boost::asio::awaitable<void> {
            qz::Scheduler* scheduler = co_await qz::Scheduler::instance();
            co_await scheduler->do_judge(std::move(host_list), std::move(passwd));
        },
    });
    cli.parser_cli();
    co_await cli.start_exec_cli(std::move(args));
    // The action returned: the process ends here, before any task still queued (a judge server
    // task that never got its turn) or running (the judge server) goes on.
    qz::exit_process(0);
}

}  // namespace

int main(int argc, char** argv) {
    // A console that goes away (a pipe into head, a closed terminal) must not end the run: with
    // SIGPIPE ignored, a write to it only fails, and the run goes on to uninstall the collectors
    // and write its reports. Child programs start with the default disposition again.
    std::signal(SIGPIPE, SIG_IGN);
    // First of all, before the log file or anything else is opened: the judge server holds a
    // descriptor per connection.
    qz::raise_descriptor_limit();
    try {
        qz::Logger& logger = qz::Logger::get_logger();
        qz::JudgerCipher::mylogger = &logger;
        qz::JudgerFile::buff.clear();
        const qz::InstallSettings::ServerLimits limits = qz::InstallSettings::load_from_environment();
        qz::Sched::set_up(limits);
        qz::Export::mylogger = &logger;
    } catch (const std::exception& e) {
        qz::exit_unhandled(e.what());
    }

    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        // A stop of the main task ends the process at the task's top; other errors come here.
        boost::asio::co_spawn(qz::io(), qz::ending_on_stop(main_task(std::move(args))), [](std::exception_ptr failure) {
            if (failure) {
                qz::exit_unhandled(qz::failure_message(failure));
            }
            qz::exit_process(0);
        });
        qz::io().run();
    } catch (const qz::Stop& stop) {
        // Raised by a handler outside any task (the server's interrupt): it leaves the loop at
        // once, before anything else runs.
        qz::exit_process(stop);
    } catch (const std::exception& e) {
        // An error outside any task (the loop's own) ends the run as one that escapes a task does.
        qz::exit_unhandled(e.what());
    }
    qz::exit_process(0);
}
