// Stack use of deeply nested reports: the parser, the writer, the log text and the freeing of a
// tree each recurse per level of nesting, on the stack of the thread that runs them (in the
// judge, the one thread, which also runs the request handlers' coroutines). Each step runs on a
// stack of its own, filled with a pattern beforehand; the deepest byte that changed tells how
// much of it the step used. Build it in a sanitized tree as well: the figures differ.
//
//   cmake -S . -B build-bench -G Ninja -DQZ_BENCH=ON && ninja -C build-bench json_depth_bench
//   build-bench/bench/json_depth_bench [LEVELS]   (default 500; figures for LEVELS and 2 x LEVELS)

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/json.hpp"
#include "judger/qzjudger.hpp"

namespace {

constexpr std::size_t stack_size = std::size_t{256} << 20;
constexpr unsigned char paint = 0xa5;

void* run_step(void* step) {
    (*static_cast<std::function<void()>*>(step))();
    return nullptr;
}

// Bytes of stack that `step` used, measured on a painted stack of its own.
std::size_t stack_used(std::function<void()> step) {
    void* memory = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    std::memset(memory, paint, stack_size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, memory, stack_size);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, run_step, &step) != 0) {
        std::fprintf(stderr, "pthread_create failed\n");
        std::exit(1);
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    const auto* bytes = static_cast<const unsigned char*>(memory);
    std::size_t untouched = 0;
    while (untouched < stack_size && bytes[untouched] == paint) {
        ++untouched;
    }
    ::munmap(memory, stack_size);
    return stack_size - untouched;
}

// A report whose "host_info" holds `levels` nested objects (or arrays), the innermost holding
// one number.
std::string deep_report(std::size_t levels, bool arrays) {
    std::string text = R"({"host_ip":"10.0.0.1","host_info":)";
    for (std::size_t i = 0; i < levels; ++i) {
        text += arrays ? "[" : R"({"k":)";
    }
    text += "2.5";
    for (std::size_t i = 0; i < levels; ++i) {
        text += arrays ? "]" : "}";
    }
    return text + "}";
}

struct Steps {
    std::size_t parse = 0;
    std::size_t write = 0;
    std::size_t log_text = 0;
    std::size_t copy = 0;
    std::size_t destroy = 0;
};

Steps measure(std::size_t levels, bool arrays) {
    const std::string body = deep_report(levels, arrays);
    Steps steps;
    qz::json::value tree;
    steps.parse = stack_used([&] { tree = qz::parse_json(body); });
    std::string written;
    steps.write = stack_used([&] { written = qz::to_json_text(tree); });
    if (written != body) {
        std::fprintf(stderr, "the written text differs from the parsed one\n");
        std::exit(1);
    }
    steps.log_text = stack_used([&] { written = qz::map_text(tree.get_object()); });
    qz::json::value copy;
    steps.copy = stack_used([&] { copy = tree; });
    steps.destroy = stack_used([&] { tree = nullptr; });
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t levels = argc > 1 ? std::stoul(argv[1]) : 500;
    std::printf("levels %zu and %zu; bytes of stack per level (whole use at %zu levels)\n", levels, 2 * levels,
                2 * levels);
    std::printf("%-8s %-10s %12s %12s\n", "nesting", "step", "per_level", "total");
    for (const bool arrays : {false, true}) {
        const Steps low = measure(levels, arrays);
        const Steps high = measure(2 * levels, arrays);
        const auto row = [&](const char* name, std::size_t a, std::size_t b) {
            std::printf("%-8s %-10s %12.1f %12zu\n", arrays ? "arrays" : "objects", name,
                        static_cast<double>(b - a) / static_cast<double>(levels), b);
        };
        row("parse", low.parse, high.parse);
        row("write", low.write, high.write);
        row("log_text", low.log_text, high.log_text);
        row("copy", low.copy, high.copy);
        row("destroy", low.destroy, high.destroy);
    }
    std::printf("depth limit of parse_json: %zu\n", qz::json_max_depth);
    return 0;
}
