// The folder zip archive: JudgerFile::zip_dirs over a folder of about 200 MB next to gzip -6 of
// the same bytes.
//
//   build-bench/bench/zip_bench [MiB]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "common/judger_file.hpp"

namespace {

// Wall time of one call on the steady clock, in seconds, so changes to the system clock do not
// skew it.
double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
    // mkdtemp replaces the six Xs in place, so the name must be a writable array, not a literal.
    char folder[] = "/tmp/qzzipbench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return 1;
    }
    const std::string dir = folder;
    const std::string data = dir + "/data";
    ::mkdir(data.c_str(), 0755);

    // Files of the kinds a working directory holds: text that compresses (logs, metadata) and
    // bytes that do not (encrypted baselines).
    std::mt19937_64 random(7);
    std::size_t written = 0;
    // Each file holds 2 MiB, so the total is rounded up to a multiple of 2 MiB: 200 MiB gives
    // files 0 to 99, of which every fourth (i % 4 == 0) is random bytes.
    for (int i = 0; written < (mib << 20); ++i) {
        std::string content;
        const bool encrypted = i % 4 == 0;
        const std::size_t size = std::size_t{2} << 20;
        content.reserve(size);
        while (content.size() < size) {
            if (encrypted) {
                const std::uint64_t v = random();
                // Eight bytes per step divide 2 MiB exactly, so random files end at the size.
                content.append(reinterpret_cast<const char*>(&v), 8);
            } else {
                // Text files may overshoot 2 MiB by part of their last line, and written counts
                // what was really produced.
                content += "[2026-12-15T10:00:00.000+0800|INFO]package quzen-" + std::to_string(random() % 5000) +
                           " version " + std::to_string(random() % 100) + "." + std::to_string(random() % 10) + "\n";
            }
        }
        std::FILE* f = std::fopen((data + "/file" + std::to_string(i)).c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        written += content.size();
    }
    // Reading every file once first means the timed rounds measure compression rather than disk
    // reads.
    std::system(("cat " + data + "/* > /dev/null").c_str());  // warm the page cache

    double ours = 1e9;
    double gzip = 1e9;
    // The best of three rounds is kept for each tool.
    for (int round = 0; round < 3; ++round) {
        ::unlink((dir + "/out.zip").c_str());
        ours = std::min(ours, seconds_of([&] { qz::JudgerFile::zip_dirs(data, dir + "/out.zip"); }));
        gzip = std::min(
            gzip, seconds_of([&] { std::system(("cat " + data + "/* | gzip -6 > " + dir + "/out.gz").c_str()); }));
    }
    struct stat zip_stat {};
    struct stat gz_stat {};
    ::stat((dir + "/out.zip").c_str(), &zip_stat);
    ::stat((dir + "/out.gz").c_str(), &gz_stat);
    std::printf("input: %.0f MiB in %s\n", written / 1048576.0, data.c_str());
    std::printf("zip_dirs:  %.3f s, archive %.1f MiB\n", ours, zip_stat.st_size / 1048576.0);
    std::printf("gzip -6:   %.3f s, output %.1f MiB\n", gzip, gz_stat.st_size / 1048576.0);
    // A ratio above 1 means zip_dirs took longer than gzip -6.
    std::printf("ratio zip_dirs/gzip: %.2f\n", ours / gzip);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
