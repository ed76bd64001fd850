// Encrypted data files: our write and read of a 256 MiB plaintext next to the same work done by the
// openssl command line (enc + dgst), with the peak memory of each of our runs, whole and less
// what the child that runs it inherits.
//
//   cmake -S . -B build-bench -G Ninja -DQZ_BENCH=ON && ninja -C build-bench crypt_bench
//   build-bench/bench/crypt_bench [MiB]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "common/digest.hpp"
#include "common/judger_file.hpp"

namespace {

struct Figure {
    double seconds;
    long peak_kib;
    long start_kib;  // resident when the child started: what it inherits, the plaintext above all
};

// This process's resident size in KiB.
long resident_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    long kib = 0;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib;
}

// Runs `work` in a child process so that its peak resident size is its own; the child tells its
// resident size before the work, so that what it inherits can be told from what the work adds.
Figure measure(const std::function<void()>& work) {
    int ends[2];
    if (::pipe(ends) != 0) {
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const long kib = resident_kib();
        if (::write(ends[1], &kib, sizeof kib) != sizeof kib) {
            std::_Exit(1);
        }
        work();
        std::_Exit(0);
    }
    ::close(ends[1]);
    long start_kib = 0;
    if (::read(ends[0], &start_kib, sizeof start_kib) != sizeof start_kib) {
        start_kib = 0;
    }
    ::close(ends[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run failed\n");
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss, start_kib};
}

double shell(const std::string& command) {
    return measure([&] { std::_Exit(std::system(command.c_str()) == 0 ? 0 : 1); }).seconds;
}

/// `mib` MiB of random bytes, written to `path` too.
std::string random_plaintext(std::size_t mib, const std::string& path) {
    std::string plain(mib << 20, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= plain.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(&plain[i], &v, 8);
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(plain.data(), 1, plain.size(), f);
    std::fclose(f);
    return plain;
}

/// The key that `passwd` gives, in hex as the openssl command line takes it.
std::string key_hex(const std::string& passwd) {
    std::string hex;
    for (const char c : qz::JudgerCipher::derive_key(passwd)) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
        hex += b;
    }
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    char folder[] = "/tmp/qzbench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return 1;
    }
    const std::string dir = folder;
    const std::string passwd = "bench-passphrase";

    const std::string plain = random_plaintext(mib, dir + "/plain");
    const std::string key = key_hex(passwd);
    const std::string iv(32, '0');

    // Warm the page cache for both sides.
    shell("cat " + dir + "/plain > /dev/null");

    // Each side runs three times, interleaved, and the best time counts: the first writes of a
    // run also pay for the page cache flushing what came before.
    Figure ours_write{1e9, 0, 0};
    Figure ours_read{1e9, 0, 0};
    double cli_write = 1e9;
    double cli_read = 1e9;
    for (int round = 0; round < 3; ++round) {
        const Figure w = measure([&] {
            if (!qz::JudgerFile::encrypt_write_file(dir + "/ours", plain, passwd)) std::_Exit(1);
        });
        if (w.seconds < ours_write.seconds) ours_write = w;
        cli_write = std::min(
            cli_write, shell("openssl enc -aes-256-cbc -K " + key + " -iv " + iv + " -in " + dir + "/plain -out " +
                             dir + "/cli && openssl dgst -sha256 " + dir + "/cli > /dev/null"));
        const Figure r = measure([&] {
            if (!qz::JudgerFile::decrypt_read_file(dir + "/ours", passwd)) std::_Exit(1);
        });
        if (r.seconds < ours_read.seconds) ours_read = r;
        // The reverse pipeline: check value over the ciphertext, then decryption.
        cli_read = std::min(cli_read, shell("openssl dgst -sha256 " + dir +
                                            "/cli > /dev/null && openssl enc -d "
                                            "-aes-256-cbc -K " +
                                            key + " -iv " + iv + " -in " + dir + "/cli -out " + dir + "/cli-plain"));
    }

    const double size_mib = static_cast<double>(mib);
    // The peak less what the child had resident when it started (the plaintext it inherits from
    // this process, and the program itself): the memory that the work itself took at its peak.
    const auto print_peak = [size_mib](const Figure& figure) {
        const double peak = static_cast<double>(figure.peak_kib) / 1024.0;
        const double own = static_cast<double>(figure.peak_kib - figure.start_kib) / 1024.0;
        std::printf("  peak RSS %.0f MiB (%.2fx the file); %.0f MiB over the child's start (%.2fx the file)\n", peak,
                    peak / size_mib, own, own / size_mib);
    };
    std::printf("plaintext: %zu MiB\n", mib);
    std::printf("encrypt_write_file: %.3f s (%.0f MiB/s)\n", ours_write.seconds, size_mib / ours_write.seconds);
    print_peak(ours_write);
    std::printf("openssl enc + dgst:  %.3f s (%.0f MiB/s)  ratio ours/cli %.2f\n", cli_write, size_mib / cli_write,
                ours_write.seconds / cli_write);
    std::printf("decrypt_read_file:  %.3f s (%.0f MiB/s)\n", ours_read.seconds, size_mib / ours_read.seconds);
    print_peak(ours_read);
    std::printf("openssl dgst + enc -d: %.3f s (%.0f MiB/s)  ratio ours/cli %.2f\n", cli_read, size_mib / cli_read,
                ours_read.seconds / cli_read);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
