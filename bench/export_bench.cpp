// The export of host information at two sizes of the store, next to the file work it is made of
// (cp -r, tar czf and rm -rf of the same files as plaintext), timed in the same run.
//
// Usage: export_bench [--small N] [--large M] [--bytes B] [--rounds R] [--dir BASE]
//                     [--qzjudger PATH ...] [--keep]
//   Stores of N (2,000) and M (20,000) host information files of about B (1,500) bytes of
//   plaintext each, under a fresh folder in BASE (/tmp). Each round exports both stores with
//   every binary (default: qzjudger beside bench/; given more than once, each in turn: a build
//   of an older tree next to this one), then copies, archives and removes the M plaintext files
//   with the command-line tools; the best of R (3) rounds counts. --keep leaves the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/judger_file.hpp"
#include "common/logger.hpp"

namespace stdfs = std::filesystem;

namespace {

const std::string passwd = "bench-run-passwd";

struct Settings {
    std::size_t small = 2000;
    std::size_t large = 20000;
    std::size_t bytes = 1500;
    int rounds = 3;
    std::string base = "/tmp";
    std::vector<std::string> qzjudgers;
    bool keep = false;
};

// A host information record of about `bytes` bytes, as the judge stores one per host.
std::string record(std::size_t host, std::size_t bytes) {
    const std::string ip = "10." + std::to_string(host >> 16 & 255) + "." + std::to_string(host >> 8 & 255) + "." +
                           std::to_string(host & 255);
    std::string text = "{\"host_ip\":\"" + ip + "\",\"host_id\":\"host-" + std::to_string(host) +
                       "\",\"host_type\":\"virtual machine\",\"host_info\":{\"hostname\":\"node-" +
                       std::to_string(host) + "\",\"os\":\"Quzen 9\"},\"rpm_list\":{";
    for (std::size_t k = 0; text.size() + 80 < bytes; ++k) {
        text += (k == 0 ? "\"" : ",\"") + std::string("pkg-") + std::to_string(k) + "\":{\"version\":\"1." +
                std::to_string((host + k) % 89) + "\",\"release\":\"3.qz9\"}";
    }
    return text + "}}";
}

double seconds_of(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << "\n";
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A work folder whose host_info_cache holds `count` encrypted records; with `plain`, the same
// records as plaintext in that folder too.
void make_store(const std::string& work, std::size_t count, std::size_t bytes, const std::string& plain) {
    stdfs::create_directories(work + "/host_info_cache");
    if (!plain.empty()) {
        stdfs::create_directories(plain);
    }
    for (std::size_t host = 0; host < count; ++host) {
        const std::string text = record(host, bytes);
        const std::string name = "10.0." + std::to_string(host >> 8) + "." + std::to_string(host & 255);
        if (!qz::JudgerFile::encrypt_write_file(work + "/host_info_cache/" + name, text, passwd)) {
            std::cerr << "cannot write the store in " << work << "\n";
            std::exit(1);
        }
        if (!plain.empty()) {
            std::FILE* out = std::fopen((plain + "/" + name).c_str(), "wb");
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
        }
    }
}

// Exports the store of `work` with `qzjudger` and checks that the archive holds `count` files.
double export_store(const std::string& qzjudger, const std::string& work, std::size_t count) {
    const double seconds = seconds_of("cd " + work + " && " + qzjudger + " --action export_hostInfo --passwd " +
                                      passwd + " --export_path out > /dev/null");
    const std::string listed = work + "/listed";
    seconds_of("tar -tzf " + work + "/out/*host_info.tar.gz | grep -vc '/$' > " + listed + "; rm -rf " + work + "/out");
    std::FILE* in = std::fopen(listed.c_str(), "r");
    std::size_t files = 0;
    if (in == nullptr || std::fscanf(in, "%zu", &files) != 1 || files != count) {
        std::cerr << "the archive of " << work << " holds " << files << " files, not " << count << "\n";
        std::exit(1);
    }
    std::fclose(in);
    return seconds;
}

struct Best {
    double value = 1e300;
    void take(double seconds) { value = std::min(value, seconds); }
};

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--small") {
            settings.small = std::stoul(value());
        } else if (arg == "--large") {
            settings.large = std::stoul(value());
        } else if (arg == "--bytes") {
            settings.bytes = std::stoul(value());
        } else if (arg == "--rounds") {
            settings.rounds = std::max(1, std::stoi(value()));
        } else if (arg == "--dir") {
            settings.base = value();
        } else if (arg == "--qzjudger") {
            settings.qzjudgers.push_back(stdfs::absolute(value()).string());
        } else if (arg == "--keep") {
            settings.keep = true;
        } else {
            std::cerr << "unknown option " << arg << "\n";
            return 2;
        }
    }
    if (settings.qzjudgers.empty()) {
        settings.qzjudgers.push_back((stdfs::absolute(argv[0]).parent_path().parent_path() / "qzjudger").string());
    }
    std::string pattern = settings.base + "/qzexport-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "cannot make a folder in " << settings.base << "\n";
        return 1;
    }
    const std::string dir = pattern;
    // The store's writer logs into the benchmark's folder, not the caller's.
    stdfs::current_path(dir);
    qz::Logger::get_logger();

    make_store(dir + "/small", settings.small, settings.bytes, {});
    make_store(dir + "/large", settings.large, settings.bytes, dir + "/plain");
    std::cout << "stores of " << settings.small << " and " << settings.large << " files of about " << settings.bytes
              << " bytes of plaintext, in " << dir << "\n";

    std::vector<Best> small(settings.qzjudgers.size());
    std::vector<Best> large(settings.qzjudgers.size());
    Best copy;
    Best archive;
    Best remove;
    for (int round = 0; round < settings.rounds; ++round) {
        for (std::size_t k = 0; k < settings.qzjudgers.size(); ++k) {
            small[k].take(export_store(settings.qzjudgers[k], dir + "/small", settings.small));
            large[k].take(export_store(settings.qzjudgers[k], dir + "/large", settings.large));
        }
        copy.take(seconds_of("cp -r " + dir + "/plain " + dir + "/copy"));
        archive.take(seconds_of("cd " + dir + " && tar czf copy.tar.gz copy"));
        remove.take(seconds_of("rm -rf " + dir + "/copy"));
        std::remove((dir + "/copy.tar.gz").c_str());
        std::cout << "round " << round + 1 << " of " << settings.rounds << " done\n" << std::flush;
    }

    const double peers = copy.value + archive.value + remove.value;
    std::printf("%zu plaintext files: cp -r %.3f s, tar czf %.3f s, rm -rf %.3f s, together %.3f s\n", settings.large,
                copy.value, archive.value, remove.value, peers);
    for (std::size_t k = 0; k < settings.qzjudgers.size(); ++k) {
        std::printf(
            "%s\n  export of %zu files %.3f s, of %zu files %.3f s: %.1fx the smaller (target at most "
            "%.0fx), %.2fx cp + tar + rm (target at most 2x)\n",
            settings.qzjudgers[k].c_str(), settings.small, small[k].value, settings.large, large[k].value,
            large[k].value / small[k].value,
            1.2 * static_cast<double>(settings.large) / static_cast<double>(settings.small), large[k].value / peers);
    }
    if (!settings.keep) {
        stdfs::current_path("/");
        stdfs::remove_all(dir);
    }
    return 0;
}
