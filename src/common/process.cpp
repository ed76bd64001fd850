// Children are started with posix_spawn, which glibc implements with clone(CLONE_VM | CLONE_VFORK):
// the child borrows this process's memory until it execs, so a start takes the same time at any
// size of this process, where a fork copies every page table first while the one thread waits.
// Each child is awaited through a pidfd on the event loop, so no SIGCHLD handler is involved.
#include "common/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include "common/c_handles.hpp"
#include "common/descriptor_limit.hpp"
#include "common/fs.hpp"

extern char** environ;

namespace qz {

namespace asio = boost::asio;

namespace {

/// The executable that `program` names: itself when it holds a "/", else the first executable
/// regular file of that name in a PATH entry; empty text when there is none.
std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    // An empty entry stands for the working folder, except a trailing one, which the lookup has
    // always passed over.
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        const std::string candidate = fs::join_path(entry, program);
        if (fs::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

/// A setting object of posix_spawn, destroyed when its owner goes.
template <typename T, int (*init)(T*), int (*destroy)(T*)>
struct SpawnSetting {
    SpawnSetting() { init(&value); }
    ~SpawnSetting() { destroy(&value); }
    SpawnSetting(const SpawnSetting&) = delete;
    SpawnSetting& operator=(const SpawnSetting&) = delete;
    T value;
};
using SpawnFileActions =
    SpawnSetting<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnSetting<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

/// While it lives, this process's soft descriptor limit is the one the process was started
/// with, so that a child started meanwhile begins with that one and not with the raised one:
/// posix_spawn has no attribute for it. The process has one thread, so nothing else opens a
/// descriptor meanwhile, and the child's own descriptors are all below the lower limit.
class StartedDescriptorLimit {
public:
    StartedDescriptorLimit() {
        const std::optional<rlim_t> started = started_descriptor_limit();
        if (!started || ::getrlimit(RLIMIT_NOFILE, &raised_) != 0 || raised_.rlim_cur == *started) {
            return;
        }
        rlimit lowered = raised_;
        lowered.rlim_cur = *started;
        restore_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~StartedDescriptorLimit() {
        if (restore_) {
            ::setrlimit(RLIMIT_NOFILE, &raised_);
        }
    }
    StartedDescriptorLimit(const StartedDescriptorLimit&) = delete;
    StartedDescriptorLimit& operator=(const StartedDescriptorLimit&) = delete;

private:
    rlimit raised_{};
    bool restore_ = false;
};

/// Starts `exe` with `args` and its standard output on `output`; the pid, or -1 when it could
/// not be started (exec failures included: glibc reports them from the child).
pid_t spawn(const std::string& exe, const std::vector<std::string>& args, int output) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // Only the standard streams reach the child: Asio's sockets are not close-on-exec, and a
    // program the child leaves running would otherwise hold the judge's port or a connection
    // open after this process has ended.
    SpawnFileActions actions;
    SpawnAttributes attributes;
    // Whatever this process ignores (SIGPIPE) or blocks, the child starts as from a shell. The
    // set is filled by hand: sigfillset leaves out the two signals glibc keeps for itself (32
    // and 33), and posix_spawn would then start the child with both ignored.
    sigset_t all_signals;
    sigset_t no_signals;
    std::memset(&all_signals, 0xff, sizeof all_signals);
    ::sigemptyset(&no_signals);
    if (::posix_spawn_file_actions_adddup2(&actions.value, output, STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1) != 0 ||
        ::posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0 ||
        ::posix_spawnattr_setsigdefault(&attributes.value, &all_signals) != 0 ||
        ::posix_spawnattr_setsigmask(&attributes.value, &no_signals) != 0) {
        return -1;
    }
    pid_t pid = -1;
    const StartedDescriptorLimit child_limit;
    if (::posix_spawn(&pid, exe.c_str(), &actions.value, &attributes.value, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

/// Reaps the child; its exit status, 128 + the signal number when a signal ended it, or -1.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

asio::awaitable<ProgramResult> run_program(std::string program, std::vector<std::string> args) {
    ProgramResult result;
    auto executor = co_await asio::this_coro::executor;

    const std::string exe = find_program(program);
    if (exe.empty()) {
        co_return result;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        co_return result;
    }
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);

    // Our own console text stays ahead of whatever the child writes to the shared standard error.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    const pid_t pid = spawn(exe, args, write_end.get());
    write_end.reset();
    if (pid < 0) {
        co_return result;
    }
    result.started = true;
    // The descriptor becomes readable when the child ends. Without one (no descriptor left), the
    // child is reaped after its output ends, blocking the loop until then. The system call is
    // made directly: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    Fd process_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    // A caller that cancels the wait gives up on the program: it is sent SIGTERM, once, and still
    // awaited and reaped, so that no child outlives the call.
    bool terminated = false;
    // clang-tidy 16 takes every lambda inside a coroutine for a coroutine; this one is none.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
    const auto terminate_on_cancel = [pid, &terminated](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted && !terminated) {
            ::kill(pid, SIGTERM);
            terminated = true;
        }
        return ec == asio::error::operation_aborted;
    };

    asio::readable_pipe out{executor, read_end.release()};
    auto [read_ec, read_size] =
        co_await asio::async_read(out, asio::dynamic_buffer(result.output), asio::as_tuple(asio::use_awaitable));
    terminate_on_cancel(read_ec);
    (void)read_size;
    out.close();

    if (process_fd) {
        asio::posix::stream_descriptor exit_signal{executor, process_fd.release()};
        for (;;) {
            auto [wait_ec] = co_await exit_signal.async_wait(asio::posix::descriptor_base::wait_read,
                                                             asio::as_tuple(asio::use_awaitable));
            if (!terminate_on_cancel(wait_ec)) {
                break;
            }
        }
    }
    result.exit_code = reap(pid);
    co_return result;
}

}  // namespace qz
