// The data of the report intake benchmark: a generated distribution, its hosts, its baseline.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "baseline/baseline.hpp"
#include "baseline/primary_reader.hpp"
#include "common/runtime.hpp"
#include "intake_load/bench.hpp"

namespace qz::bench {

namespace {

namespace stdfs = std::filesystem;

// Forks and runs argv[0], looked up on PATH by execvp. If the exec fails, the child leaves with
// status 127, so a missing program shows up as a failed run. The parent waits and throws unless
// the child exited normally with status 0; a child killed by a signal also counts as failed.
void run_checked(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    // execvp reads the argument vector up to a null pointer, so the list must end with one.
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed");
    }
}

// Returns the first entry whose name ends with `suffix`. Directory order is unspecified, so if
// several files match, which one comes back is not fixed. Throws when none match.
std::string find_file(const std::string& folder, const std::string& suffix) {
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        if (entry.path().filename().string().ends_with(suffix)) {
            return entry.path().string();
        }
    }
    throw std::runtime_error("no *" + suffix + " in " + folder);
}

}  // namespace

// The seed and the repository shape are fixed, so every run builds the same distribution. Only the
// number of generated hosts and their package range come from the settings.
void generate_data(const Settings& settings, const std::string& repo, const std::string& report_dir) {
    run_checked({"python3",
                 settings.gen_repo,
                 "--packages",
                 "6000",
                 "--files-per-package",
                 "90",
                 "--max-files",
                 "5000",
                 "--seed",
                 "1",
                 "--out",
                 repo,
                 "--base-list",
                 repo + "/base_rpm_list.json",
                 "--base-list-count",
                 "300",
                 "--reports",
                 report_dir,
                 "--report-count",
                 std::to_string(settings.templates),
                 "--report-packages",
                 settings.report_packages,
                 "--gpg-id",
                 gpg_id,
                 "-q"});
}

json::object read_generated_baseline(const std::string& repo, const json::array& names) {
    // The folder sits under the current directory, which main has already moved into the floor
    // folder. It is removed at the end.
    const std::string download = stdfs::current_path().string() + "/download";
    stdfs::create_directories(download);
    const std::string primary = download + "/primary.xml.gz";
    const std::string filelists = download + "/filelists.xml.gz";
    // copy_file with default options throws if the target already exists. That is why the download
    // folder is removed before returning.
    stdfs::copy_file(find_file(repo + "/repodata", "-primary.xml.gz"), primary);
    stdfs::copy_file(find_file(repo + "/repodata", "-filelists.xml.gz"), filelists);
    std::vector<std::string> wanted;
    for (const auto& name : names) {
        wanted.emplace_back(name.as_string());
    }
    json::object packages;
    // Primary metadata is read for the base-list names. File lists are then read only for the
    // names the primary pass recorded, and merged into those entries.
    qz::run_task([&]() -> boost::asio::awaitable<void> {
        qz::PrimaryReader primary_reader(wanted);
        packages = co_await primary_reader.read_primary_xml(primary);
        std::vector<std::string> recorded;
        for (const auto& member : packages) {
            recorded.emplace_back(member.key());
        }
        qz::FilelistsReader filelists_reader(recorded);
        qz::FileLists files = co_await filelists_reader.read_filelists_xml(filelists);
        qz::BaseLine::merge_packages_info(packages, files);
    }());
    // The key is added after the merge, so the object holds one member that is not a package. main
    // prints size() - 1 as the package count for this reason.
    packages["gpg_id"] = gpg_id;
    stdfs::remove_all(download);
    return packages;
}

}  // namespace qz::bench
