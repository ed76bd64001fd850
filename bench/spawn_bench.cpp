// Starting a child program while the tool holds much memory: the launch-to-exit time of /bin/true
// through run_program, next to fork + exec done the same way (output pipe read to its end, then
// the exit awaited), at 0.1, 1, 4 and 8 GiB resident in this process (every page touched). Also
// the part of it that holds the one thread: for run_program until the launch first waits, for
// fork + exec until fork returns in the parent. The last column is the floor of the machine: a
// bare posix_spawn of /bin/true and its exit.
//
//   cmake -S . -B build-bench -G Ninja -DQZ_BENCH=ON && ninja -C build-bench spawn_bench
//   build-bench/bench/spawn_bench [launches per size] [GiB ...]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/runtime.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// Memory held and touched, grown in steps of 64 MiB.
class Ballast {
public:
    void grow_to(std::size_t bytes) {
        while (held_ < bytes) {
            const std::size_t step = std::min<std::size_t>(chunk, bytes - held_);
            auto block = std::make_unique<char[]>(step);
            std::memset(block.get(), 1, step);
            blocks_.push_back(std::move(block));
            held_ += step;
        }
    }

private:
    static constexpr std::size_t chunk = 64u << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t held_ = 0;
};

double resident_gib() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1u << 30);
}

/// One launch: from its start to the child's exit, and how long the one thread was held by it.
struct Sample {
    double to_exit = 0;
    double held = 0;
};

boost::asio::awaitable<void> launch_true(Clock::time_point start, Sample& sample) {
    const qz::ProgramResult result = co_await qz::run_program("/bin/true", {});
    sample.to_exit = millis_since(start);
    if (!result.started || result.exit_code != 0) {
        std::fprintf(stderr, "/bin/true failed through the launcher\n");
        std::exit(1);
    }
}

// Runs as soon as the launch gives way, which is when the loop is free again.
boost::asio::awaitable<void> mark_loop_free(Clock::time_point start, Sample& sample) {
    sample.held = millis_since(start);
    co_return;
}

Sample launcher_once() {
    Sample sample;
    qz::run_task([&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        const auto start = Clock::now();
        // Spawned tasks start in order: the launch, then the mark once the launch waits.
        boost::asio::co_spawn(executor, launch_true(start, sample), boost::asio::detached);
        boost::asio::co_spawn(executor, mark_loop_free(start, sample), boost::asio::detached);
    }());
    return sample;
}

Sample fork_exec_once() {
    Sample sample;
    const auto start = Clock::now();
    int ends[2];
    if (::pipe(ends) != 0) {
        std::exit(1);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        ::execl("/bin/true", "/bin/true", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    sample.held = millis_since(start);
    ::close(ends[1]);
    char buffer[256];
    while (::read(ends[0], buffer, sizeof buffer) > 0) {
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "fork + exec of /bin/true failed\n");
        std::exit(1);
    }
    sample.to_exit = millis_since(start);
    return sample;
}

/// The floor of this machine: posix_spawn of /bin/true and its exit, nothing around it.
double bare_spawn_once() {
    const auto start = Clock::now();
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid) {
        std::fprintf(stderr, "posix_spawn of /bin/true failed\n");
        std::exit(1);
    }
    return millis_since(start);
}

struct Figures {
    double median_to_exit;
    double max_to_exit;
    double median_held;
    double max_held;
};

Figures figures_of(std::vector<Sample> samples) {
    auto median = [&](double Sample::*field) {
        std::sort(samples.begin(), samples.end(),
                  [&](const Sample& a, const Sample& b) { return a.*field < b.*field; });
        return samples[samples.size() / 2].*field;
    };
    Figures figures{};
    figures.median_held = median(&Sample::held);
    figures.max_held = samples.back().held;
    figures.median_to_exit = median(&Sample::to_exit);
    figures.max_to_exit = samples.back().to_exit;
    return figures;
}

struct Measurement {
    Figures launcher;
    Figures fork_exec;
    double floor_median;
};

/// The launcher and the floor first, fork + exec last: a fork leaves every page of this process
/// copy-on-write behind it, and the faults that follow would be counted against the next launch.
Measurement measure(int launches) {
    std::vector<Sample> launcher;
    std::vector<Sample> fork_exec;
    std::vector<double> floor;
    for (int i = 0; i < launches; ++i) {
        launcher.push_back(launcher_once());
    }
    for (int i = 0; i < launches; ++i) {
        floor.push_back(bare_spawn_once());
    }
    for (int i = 0; i < launches; ++i) {
        fork_exec.push_back(fork_exec_once());
    }
    std::sort(floor.begin(), floor.end());
    return {figures_of(launcher), figures_of(fork_exec), floor[floor.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::vector<double> sizes;
    for (int i = 2; i < argc; ++i) {
        sizes.push_back(std::atof(argv[i]));
    }
    if (sizes.empty()) {
        sizes = {0.1, 1, 4, 8};
    }
    std::sort(sizes.begin(), sizes.end());

    // The first launches pay for loading the programs; they are not counted.
    measure(3);
    std::printf("/bin/true, %d launches per size, ms: launch to exit and loop held by the launch (median, max)\n\n",
                launches);
    std::printf(
        "| resident GiB | run_program to exit | max | loop held | max "
        "| fork+exec to exit | max | loop held | max | bare posix_spawn to exit |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    Ballast ballast;
    for (const double gib : sizes) {
        ballast.grow_to(static_cast<std::size_t>(gib * static_cast<double>(1u << 30)));
        // Nor the first ones after the memory grew: the very first launch then took 50 to 150 ms
        // here, the next ones about a millisecond.
        measure(2);
        const Measurement m = measure(launches);
        std::printf("| %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", resident_gib(),
                    m.launcher.median_to_exit, m.launcher.max_to_exit, m.launcher.median_held, m.launcher.max_held,
                    m.fork_exec.median_to_exit, m.fork_exec.max_to_exit, m.fork_exec.median_held, m.fork_exec.max_held,
                    m.floor_median);
        std::fflush(stdout);
    }
    return 0;
}
