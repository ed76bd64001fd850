// The launcher of child programs: exit codes, captured and inherited streams, programs that cannot
// start, children awaited side by side on the loop, and what a child gets of this process (no
// descriptor beyond the standard streams, default signal dispositions, an empty signal mask).

#include "common/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

namespace asio = boost::asio;
using test::read_file;
using test::TempDir;
using test::write_file;

struct Launch {
    std::string program;
    std::vector<std::string> args;
};

asio::awaitable<void> launch_into(ProgramResult& slot, Launch launch) {
    slot = co_await run_program(std::move(launch.program), std::move(launch.args));
}

/// Starts every launch at once on the loop and waits for all of them.
std::vector<ProgramResult> run_together(const std::vector<Launch>& launches) {
    std::vector<ProgramResult> results(launches.size());
    run_task([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (std::size_t i = 0; i < launches.size(); ++i) {
            asio::co_spawn(executor, launch_into(results[i], launches[i]), [](std::exception_ptr failure) {
                if (failure) {
                    ADD_FAILURE() << "the launch raised";
                }
            });
        }
    }());
    return results;
}

ProgramResult run_one(const std::string& program, const std::vector<std::string>& args) {
    return run_together({{program, args}}).front();
}

ProgramResult run_shell(const std::string& script) { return run_one("sh", {"-c", script}); }

TEST(RunProgram, ExitCodesAndSignalsThatEndedTheChild) {
    struct Case {
        std::string script;
        int exit_code;
    };
    const std::vector<Case> table = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -PIPE $$", 128 + SIGPIPE},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.script);
        const auto result = run_shell(row.script);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exit_code, row.exit_code);
    }
}

TEST(RunProgram, CapturesStandardOutputWholeAndArgumentsOneByOne) {
    // More than a pipe holds, so the output is read while the child still runs.
    const auto big = run_shell("head -c 1000000 /dev/zero | tr '\\0' x; echo end");
    EXPECT_TRUE(big.started);
    EXPECT_EQ(big.exit_code, 0);
    EXPECT_EQ(big.output, std::string(1000000, 'x') + "end\n");

    const auto args = run_one("printf", {"[%s]", "", "two words", "*", "$HOME", "-n"});
    EXPECT_EQ(args.output, "[][two words][*][$HOME][-n]");

    const auto silent = run_shell("exit 3");
    EXPECT_EQ(silent.output, "");
}

TEST(RunProgram, InheritsStandardInputAndStandardError) {
    TempDir dir;
    write_file(dir / "in.txt", "typed at the console\n");
    ProgramResult result;
    {
        test::ScopedStream in(STDIN_FILENO, dir / "in.txt", O_RDONLY);
        test::ScopedStream err(STDERR_FILENO, dir / "err.txt", O_WRONLY | O_CREAT | O_TRUNC);
        result = run_shell("read -r line; echo \"out: $line\"; echo \"err: $line\" >&2");
    }
    EXPECT_EQ(result.output, "out: typed at the console\n");
    EXPECT_EQ(read_file(dir / "err.txt"), "err: typed at the console\n");
}

TEST(RunProgram, ProgramsThatCannotStart) {
    TempDir dir;
    write_file(dir / "plain.txt", "echo not executable\n");
    write_file(dir / "garbage",
               "\x7f"
               "ELF not really");
    ::chmod((dir / "garbage").c_str(), 0755);
    const std::vector<std::string> table = {
        "qz-no-such-program-4711",  // not in PATH
        dir / "missing",
        dir / "plain.txt",  // not executable
        dir.path(),         // a folder
        dir / "garbage",    // executable, but no program the system can run
    };
    for (const auto& program : table) {
        SCOPED_TRACE(program);
        const auto result = run_one(program, {"arg"});
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.exit_code, -1);
        EXPECT_EQ(result.output, "");
    }
}

TEST(RunProgram, ChildrenAwaitedAtOnceEachGetTheirOwnResult) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader only ends once the writer, started after it, has run: waiting for one child
    // must not hold up the start of the next. The timeouts turn a stall into a failure.
    const std::string limit = std::to_string(test::event_limit_seconds);
    const auto results = run_together({
        {"timeout", {limit, "sh", "-c", "read -r x < \"$0\"; echo \"got $x\"; exit 3", fifo}},
        {"timeout", {limit, "sh", "-c", "sleep 0.2; echo hello > \"$0\"; echo wrote; exit 4", fifo}},
        {"sh", {"-c", "echo quick; exit 5"}},
        {"qz-no-such-program-4711", {}},
    });
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].output, "got hello\n");
    EXPECT_EQ(results[0].exit_code, 3);
    EXPECT_EQ(results[1].output, "wrote\n");
    EXPECT_EQ(results[1].exit_code, 4);
    EXPECT_EQ(results[2].output, "quick\n");
    EXPECT_EQ(results[2].exit_code, 5);
    EXPECT_FALSE(results[3].started);
}

// The open descriptors of a child, listed by the child itself (the one it lists them with is gone
// by then and left out).
const std::string list_own_descriptors =
    "import os\n"
    "fds = sorted(os.listdir('/proc/self/fd'), key=int)\n"
    "print(' '.join(f for f in fds if os.path.lexists('/proc/self/fd/' + f)))\n";

TEST(RunProgram, ChildHoldsNoDescriptorOfThisProcess) {
    TempDir dir;
    // A listening socket as Asio opens them and a file, both without close-on-exec.
    Fd socket_fd(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(socket_fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socket_fd.get(), 1), 0);
    Fd file_fd(::open((dir / "held.txt").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(file_fd);
    ASSERT_EQ(::fcntl(socket_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::fcntl(file_fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    const auto result = run_one("python3", {"-c", list_own_descriptors});
    const auto listing = run_one("ls", {"-l", "/proc/self/fd/"});
    socket_fd.reset();
    file_fd.reset();

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "0 1 2\n");
    EXPECT_EQ(listing.output.find("socket:"), std::string::npos) << listing.output;
    EXPECT_EQ(listing.output.find("held.txt"), std::string::npos) << listing.output;
}

TEST(RunProgram, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    TempDir dir;
    // As the tool does with SIGPIPE; a blocked signal would be inherited just the same.
    const auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
    const auto previous_usr1 = std::signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigset_t previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, &previous_mask), 0);

    const auto result = run_one("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    const auto pipeline = run_one("sh", {"-c", "{ yes; echo $? > \"$0\"; } | head -c 3", dir / "status"});

    ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    std::signal(SIGUSR1, previous_usr1);
    std::signal(SIGPIPE, previous_pipe);

    EXPECT_EQ(result.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    // A pipeline in a child behaves as from a shell: yes ends by SIGPIPE once head has gone.
    EXPECT_EQ(pipeline.output, "y\ny");
    EXPECT_EQ(read_file(dir / "status"), std::to_string(128 + SIGPIPE) + "\n");
}

}  // namespace
}  // namespace qz
