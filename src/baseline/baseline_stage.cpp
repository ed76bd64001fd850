// Where a complete run leaves its results: the staged baseline files take the place of the
// previous run's, and the working directory is packed into the archive.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "baseline/baseline.hpp"
#include "baseline/run_plan.hpp"
#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/system_error.hpp"
#include "common/zip_writer.hpp"

namespace qz {

namespace {

// The new archive is written under this name beside the old one; the dot keeps it out of sight.
constexpr const char* archive_temp = ".baselined_qzjudger.zip.tmp";

}  // namespace

void BaseLine::commit_stage() {
    const std::vector<std::string> fresh = fs::list_dir(stage_);
    for (const std::string& name : fresh) {
        const std::string target = fs::join_path(repo_base_info_path, name);
        // A folder of that name stays, as it would if the file were written into its place.
        if (!fs::is_directory(target) && ::rename(fs::join_path(stage_, name).c_str(), target.c_str()) != 0) {
            throw SystemError(errno, "cannot write file", target);
        }
    }
    // What the folder holds besides is gone, as if it had been emptied before the run; the
    // tool's own entries stay.
    for (const std::string& name : fs::list_dir(repo_base_info_path)) {
        const std::string path = fs::join_path(repo_base_info_path, name);
        if (std::find(fresh.begin(), fresh.end(), name) == fresh.end() && !is_tool_entry(name) &&
            fs::is_regular_file(path)) {
            fs::remove_file(path);
        }
    }
    fs::remove_all(stage_);
    stage_.clear();
}

// The old archive stays whole until the new one is: the new one is written beside it and
// renamed over it.
void BaseLine::pack() {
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
    std::vector<std::string> paths;
    JudgerFile::get_files_in_dir("./", paths);
    // The tool's own files in the baseline folder (the run lock) are no part of what is shipped,
    // wherever the walk meets that folder.
    struct stat base {};
    const bool base_found = ::stat(repo_base_info_path.c_str(), &base) == 0;
    std::erase_if(paths, [&](const std::string& path) {
        if (path == std::string(".//") + archive_name || path == std::string(".//") + archive_temp) {
            return true;
        }
        struct stat folder {};
        return base_found && is_tool_entry(fs::base_name(path)) && ::stat(fs::dir_name(path).c_str(), &folder) == 0 &&
               folder.st_dev == base.st_dev && folder.st_ino == base.st_ino;
    });
    try {
        zip_files(paths, archive_temp);
        if (::rename(archive_temp, archive_name) != 0) {
            throw SystemError(errno, "cannot write file", archive_name);
        }
    } catch (...) {
        ::unlink(archive_temp);
        throw;
    }
}

}  // namespace qz
