// Where a complete run leaves its results: the working directory is packed into a new archive as
// it will stand, every new file is flushed, the commit point decides the run, and the staged
// baseline files and the archive take the place of the previous run's. A run killed after the
// commit point is finished by the next one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "baseline/baseline.hpp"
#include "baseline/run_plan.hpp"
#include "common/baseline_commit.hpp"
#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/system_error.hpp"
#include "common/zip_writer.hpp"

namespace qz {

namespace {

// The new archive is written under this name beside the old one; the dot keeps it out of sight.
constexpr const char* archive_temp = ".baselined_qzjudger.zip.tmp";

/// Whether anything, a dangling link included, stands at `path`.
bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

/// Brings the data of the file at `path` to the disk (fdatasync), or its entries for a folder
/// (fsync).
void flush(const std::string& path, bool folder) {
    const Fd fd(::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
    if (!fd || (folder ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0) {
        throw SystemError(errno, "cannot flush", path);
    }
}

void rename_or_throw(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw SystemError(errno, "cannot write file", to);
    }
}

/// A folder's device and inode: two paths to it compare equal, links or not.
using Identity = std::pair<dev_t, ino_t>;

std::optional<Identity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Identity{st.st_dev, st.st_ino};
}

}  // namespace

std::vector<std::string> BaseLine::staged_names() const {
    std::vector<std::string> names = fs::list_dir(stage_);
    std::erase_if(names, [](const std::string& name) { return is_own_name(name); });
    return names;
}

void BaseLine::finish_earlier_commit() {
    const std::optional<DecidedCommit> commit = read_commit_point(repo_base_info_path);
    if (!commit) {
        return;
    }
    {
        const CommitLock lock(repo_base_info_path, CommitLock::Mode::exclusive);
        put_commit_in_place(*commit);
    }
    print_info("Finished the commit of an earlier baseline run");
}

// Every new file is on the disk before the commit point names it, and the commit point before
// anything is moved; from the commit point on, the commit is the run's result even if the run
// dies, since the next run finishes it.
void BaseLine::commit_stage(const std::vector<std::string>& fresh) {
    const std::string stage = stage_;
    const DecidedCommit commit{.names = fresh, .archive_temp = archive_temp};
    try {
        for (const std::string& name : fresh) {
            flush(fs::join_path(stage, name), false);
        }
        flush(archive_temp, false);
        flush(stage, true);
        flush(".", true);
        const std::string part = fs::join_path(stage, commit_point_part);
        fs::write_file(part, commit_point_text(commit));
        flush(part, false);
        const CommitLock lock(repo_base_info_path, CommitLock::Mode::exclusive);
        rename_or_throw(part, fs::join_path(stage, commit_point_name));
        // Decided: the stage is no longer the run's to drop.
        stage_.clear();
        flush(stage, true);
        put_commit_in_place(commit);
    } catch (...) {
        if (!stage_.empty()) {
            ::unlink(archive_temp);
        }
        throw;
    }
}

void BaseLine::put_commit_in_place(const DecidedCommit& commit) {
    const std::string stage = fs::join_path(repo_base_info_path, stage_name);
    for (const std::string& name : commit.names) {
        const std::string staged = fs::join_path(stage, name);
        const std::string target = fs::join_path(repo_base_info_path, name);
        // A folder of that name stays, as it would if the file were written into its place; a
        // file already moved by a run that was killed is in place.
        if (entry_exists(staged) && !fs::is_directory(target)) {
            rename_or_throw(staged, target);
        }
    }
    // What the folder holds besides is gone, as if it had been emptied before the run; the
    // tool's own names stay.
    for (const std::string& name : fs::list_dir(repo_base_info_path)) {
        const std::string path = fs::join_path(repo_base_info_path, name);
        if (!is_own_name(name) && std::find(commit.names.begin(), commit.names.end(), name) == commit.names.end() &&
            fs::is_regular_file(path)) {
            fs::remove_file(path);
        }
    }
    if (entry_exists(commit.archive_temp)) {
        rename_or_throw(commit.archive_temp, archive_name);
    }
    flush(repo_base_info_path, true);
    flush(".", true);
    fs::remove_all(stage);
}

// The entries are those of the working directory as the commit will leave it: in the baseline
// folder (wherever a path reaches it) the new files stand under their own names, and the old
// files, the stage and the tool's own names are gone.
std::vector<ZipSource> BaseLine::archive_sources(const std::vector<std::string>& fresh) const {
    std::vector<std::string> paths;
    JudgerFile::get_files_in_dir("./", paths);
    const std::optional<Identity> base = identity_of(repo_base_info_path);
    const std::optional<Identity> stage = identity_of(stage_);
    std::map<std::string, std::optional<Identity>> folders;  // parent path -> its identity
    std::vector<ZipSource> sources;
    sources.reserve(paths.size());
    for (std::string& path : paths) {
        if (path == std::string(".//") + archive_name || path == std::string(".//") + archive_temp) {
            continue;
        }
        const std::size_t slash = path.rfind('/');
        const std::string parent = path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        auto found = folders.find(parent);
        if (found == folders.end()) {
            found = folders.emplace(parent, identity_of(parent)).first;
        }
        const std::optional<Identity>& folder = found->second;
        if (folder && folder == stage) {
            // A new file where the folder has none of its name (a file there is listed in its
            // own place below; a folder there keeps its place and the new file is left out).
            const std::string target = fs::dir_name(parent) + "/" + name;
            if (!fs::is_regular_file(target) && !fs::is_directory(target)) {
                sources.push_back({target, std::move(path)});
            }
        } else if (folder && folder == base) {
            if (std::find(fresh.begin(), fresh.end(), name) != fresh.end()) {
                sources.push_back({std::move(path), fs::join_path(stage_, name)});
            }
        } else {
            sources.push_back({path, path});
        }
    }
    return sources;
}

// The old archive stays whole until the commit: the new one is written beside it and renamed
// over it as part of the commit.
void BaseLine::pack(const std::vector<std::string>& fresh) {
    // A folder in the archive's place would stop the rename; a temporary file left by a run
    // that was killed goes too.
    try {
        if (fs::is_directory(archive_name) && !fs::is_symlink(archive_name)) {
            fs::remove_all(archive_name);
        }
    } catch (const std::exception&) {
    }
    try {
        fs::remove_all(archive_temp);
    } catch (const std::exception&) {
    }
    try {
        zip_files(archive_sources(fresh), archive_temp);
    } catch (...) {
        ::unlink(archive_temp);
        throw;
    }
}

}  // namespace qz
