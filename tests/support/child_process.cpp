/*
 * Starts test programs with fork and exec and runs them to their end while capturing what they
 * write. In the child, start_child applies a ChildSetup between fork and exec. StartedRun's
 * constructor makes three close-on-exec pipes, passes their child ends to start_child and keeps
 * the parent ends. finish() then polls those ends, writing the input and reading standard output
 * and error until both reach end of file or the deadline passes, and then reaps the child.
 * finish() sets pid_ to -1, so the destructor only kills and reaps a child that finish() has not
 * reaped.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace qz::test {

Pipe make_pipe() {
    int ends[2];
    // With O_CLOEXEC, a child started later does not keep a stray end open, which would hold off
    // end of file for the reader.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

pid_t start_child(const std::vector<std::string>& argv, const ChildSetup& setup) {
    // The pointers point into `argv`, which outlives the exec. execvp needs the trailing null
    // entry.
    std::vector<char*> c_argv;
    for (const auto& arg : argv) {
        c_argv.push_back(const_cast<char*>(arg.c_str()));
    }
    c_argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // The group is set in the child as well as in the parent: whichever runs first creates it.
        if (setup.own_group) {
            ::setpgid(0, 0);
        }
        if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        // dup2 leaves the standard streams open across exec; the descriptors handed in close.
        const int streams[] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd};
        // The target is the standard stream number 0, 1 or 2. A negative entry keeps the inherited
        // stream.
        for (int target = 0; target < 3; ++target) {
            if (streams[target] >= 0) {
                ::dup2(streams[target], target);
            }
        }
        for (const auto& [name, value] : setup.env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // Only processor `cpu` is set in the mask. Children of the child inherit the affinity.
        if (setup.cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(setup.cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        // The child exits with 125 before exec when the kernel refuses the limit, for example a
        // hard limit raised without privilege.
        if (setup.descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &*setup.descriptor_limit) != 0) {
            ::_exit(125);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    if (setup.own_group) {
        ::setpgid(pid, pid);  // also here, so that the group exists before the parent signals it
    }
    return pid;
}

int exit_status(int wait_status) {
    // Example: a child that called exit(3) gives 3, and one ended by SIGKILL (9) gives 137.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

StartedRun::StartedRun(const std::vector<std::string>& argv, const RunOptions& options)
    : input_(options.input),
      deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds)) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    // Dropping the only read end before the fork means the child's writes to standard output fail
    // with EPIPE, or end it by SIGPIPE, which start_child resets to its default.
    if (options.output_reader_gone) {
        out.read.reset();
    }
    ChildSetup setup{.cwd = options.cwd,
                     .env = options.env,
                     .stdin_fd = in.read.get(),
                     .stdout_fd = out.write.get(),
                     .stderr_fd = err.write.get(),
                     .descriptor_limit = options.descriptor_limit};
    pid_ = start_child(argv, setup);
    // The parent keeps the write end of standard input and the read ends of output and error. The
    // child ends stay in `in`, `out` and `err` and close when the constructor returns, so end of
    // file arrives once the child and what it started have exited.
    in_ = std::move(in.write);
    out_ = std::move(out.read);
    err_ = std::move(err.read);
    // With no input, standard input is closed at once, so the child's first read sees end of file.
    if (input_.empty()) {
        in_.reset();
    }
}

StartedRun::~StartedRun() {
    // Kill and then reap, so that no running child or zombie outlives the object.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

RunResult StartedRun::finish() {
    std::size_t input_sent = 0;
    RunResult result;
    // The loop runs while either output is still open. Input is written only when the pipe takes
    // it, so a child that writes much before reading cannot block the parent.
    while (out_ || err_) {
        // A closed end is -1, which poll passes over.
        pollfd fds[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {in_.get(), POLLOUT, 0}};
        // The 200 ms timeout lets the deadline be checked even while the child is silent.
        const int ready = ::poll(fds, 3, 200);
        // Past the deadline the child is killed and reading stops, so the status becomes 137 and
        // the output holds only what was read so far.
        if (std::chrono::steady_clock::now() > deadline_) {
            ::kill(pid_, SIGKILL);
            break;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[65536];
        Fd* readers[2] = {&out_, &err_};
        std::string* texts[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            // A hang-up with no data left makes read return 0, which closes that reader and ends
            // its part of the loop.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    readers[i]->reset();
                } else {
                    texts[i]->append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        // A partial write advances `input_sent`. An error such as EPIPE, from a child that closed
        // its input, drops the rest of the input.
        if (in_ && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(in_.get(), input_.data() + input_sent, input_.size() - input_sent);
            if (n > 0) {
                input_sent += static_cast<std::size_t>(n);
            }
            if (n <= 0 || input_sent == input_.size()) {
                in_.reset();
            }
        }
    }
    // Closing standard input first lets a child that is still reading see end of file and exit, so
    // the blocking waitpid below can return.
    in_.reset();
    out_.reset();
    err_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not signal a process ID that may have been
    // reused.
    pid_ = -1;
    result.status = exit_status(status);
    return result;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    // The temporary lives until the full expression ends, so finish() reaps the child before the
    // destructor runs.
    return StartedRun(argv, options).finish();
}

}  // namespace qz::test
