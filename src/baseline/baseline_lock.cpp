// The run lock: a baseline run holds its working directory, its download folder and its baseline
// folder from load_config to its end, so that a second run never empties, stages or packs what
// the first one is making. The locks are flocks, which the kernel drops when the run ends in any
// way (kill -9 included), so nothing stale is ever left to clear.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "baseline/baseline.hpp"
#include "baseline/run_plan.hpp"
#include "common/fs.hpp"
#include "common/system_error.hpp"

namespace qz {

namespace {

using FolderIdentity = std::pair<dev_t, ino_t>;

// Every descriptor of the lock is close-on-exec: a program that the run starts (wget, say) and
// that outlives a killed run must not keep the lock.
Fd open_folder(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        throw SystemError(errno, "cannot open folder", path);
    }
    return fd;
}

FolderIdentity identity_of(const Fd& fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw SystemError(errno, "cannot read the status of folder", path);
    }
    return {st.st_dev, st.st_ino};
}

/// Takes the exclusive lock of `fd` without waiting; false when another open file holds a lock
/// there. Any other failure (a file system without flock) is that error.
bool lock_without_waiting(const Fd& fd, const std::string& path) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (errno == EWOULDBLOCK) {
        return false;
    }
    throw SystemError(errno, "cannot lock", path);
}

}  // namespace

void BaseLine::take_run_lock() {
    fs::create_directories(repo_base_info_path);
    fs::create_directories(repo_download_path);
    check_folder_owners();  // a link planted where a folder was missing a moment ago

    // Two open files of one folder conflict even within this process, so each folder is locked
    // once. The baseline folder's own descriptor is left free for the commit's lock: the run
    // locks a file inside it instead.
    const Fd base = open_folder(repo_base_info_path);
    std::vector<FolderIdentity> locked{identity_of(base, repo_base_info_path)};
    for (const std::string& path : {std::string("."), repo_download_path}) {
        Fd folder = open_folder(path);
        const FolderIdentity identity = identity_of(folder, path);
        if (std::find(locked.begin(), locked.end(), identity) != locked.end()) {
            continue;
        }
        locked.push_back(identity);
        if (!lock_without_waiting(folder, path)) {
            stop_with_error("another baseline run is using " + (path == "." ? fs::real_path(path) : path));
        }
        run_lock_.push_back(std::move(folder));
    }

    const std::string lock_path = fs::join_path(repo_base_info_path, run_lock_name);
    Fd file(::openat(base.get(), run_lock_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        throw SystemError(errno, "cannot open file", lock_path);
    }
    if (!lock_without_waiting(file, lock_path)) {
        stop_with_error("another baseline run is using " + repo_base_info_path);
    }
    run_lock_.push_back(std::move(file));
}

}  // namespace qz
