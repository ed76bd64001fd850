// Kept in its own translation unit: the Process v2 headers are heavy to compile.
#include "common/process.hpp"

#include <boost/optional.hpp>
#include <boost/type_traits/remove_pointer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sys/wait.h>

namespace qz {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

asio::awaitable<ProgramResult> run_program(std::string program, std::vector<std::string> args) {
    ProgramResult result;
    auto executor = co_await asio::this_coro::executor;

    std::filesystem::path exe;
    if (program.find('/') != std::string::npos) {
        exe = program;
    } else {
        exe = bp::environment::find_executable(program);
    }
    if (exe.empty()) {
        co_return result;
    }

    // A failed exec in the child could otherwise flush our buffered output a second time.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    asio::readable_pipe out{executor};
    boost::system::error_code ec;
    auto process = bp::default_process_launcher()(executor, ec, exe, args, bp::process_stdio{{}, out, {}});
    if (ec) {
        co_return result;
    }
    result.started = true;

    auto [read_ec, read_size] =
        co_await asio::async_read(out, asio::dynamic_buffer(result.output), asio::as_tuple(asio::use_awaitable));
    (void)read_ec;
    (void)read_size;
    out.close();

    auto [wait_ec, code] = co_await process.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)code;
    if (wait_ec) {
        result.exit_code = -1;
        co_return result;
    }
    // Tell an exit status from a signal: the native status keeps both apart.
    const int status = process.native_exit_code();
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_code = 128 + WTERMSIG(status);
    } else {
        result.exit_code = code;
    }
    co_return result;
}

}  // namespace qz
