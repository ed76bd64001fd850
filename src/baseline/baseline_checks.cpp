// What BaseLine::load_config checks before anything is emptied: folder settings that would let the
// run delete the tool's own files, its fresh baseline files or another user's files, and entries
// whose baseline files would share a name.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "baseline/baseline.hpp"
#include "baseline/run_plan.hpp"
#include "common/fs.hpp"

namespace qz {

namespace {

/// The folder a path names once "." , ".." and links are resolved, without a trailing "/",
/// so that two spellings of one folder compare equal even before the folder exists.
std::string folder_identity(const std::string& path) {
    return fs::without_trailing_slashes(fs::weakly_canonical(path));
}

}  // namespace

// The download folder is emptied after every pair and both folders at the start: a shared
// folder would lose each baseline file right after it is written, and the working directory
// would lose the tool's own files.
void BaseLine::check_folder_limits() {
    const std::string working_directory = folder_identity(".");
    const std::string base = folder_identity(repo_base_info_path);
    const std::string download = folder_identity(repo_download_path);
    if (base == working_directory) {
        stop_with_error("repo_base_info_path \"" + repo_base_info_path +
                        "\" is the working directory; give the baseline files a folder of their own");
    }
    if (download == working_directory) {
        stop_with_error("repo_download_path \"" + repo_download_path +
                        "\" is the working directory; give the downloads a folder of their own");
    }
    if (base == download) {
        stop_with_error("repo_base_info_path \"" + repo_base_info_path + "\" and repo_download_path \"" +
                        repo_download_path + "\" are the same folder; give each a folder of its own");
    }
    if (download == folder_identity(fs::join_path(repo_base_info_path, stage_name))) {
        stop_with_error("repo_download_path \"" + repo_download_path +
                        "\" is the folder where the run keeps its new baseline files; give the downloads a "
                        "folder of their own");
    }
}

// The download folder is emptied after every pair and its files are read as metadata; the
// baseline folder loses every file that the run did not make. In a folder that everyone may
// write to (/tmp), a link or a folder that another user put there would have the run delete the
// files it leads to, or read that user's files; a link of the running user's own (to a bigger
// disk, say) is fine.
void BaseLine::check_owner(std::string_view setting, const std::string& path, std::string_view contents) {
    const std::string folder = fs::without_trailing_slashes(path);
    const uid_t self = ::geteuid();
    const auto refuse = [&](std::string_view kind, uid_t owner) {
        stop_with_error(std::string(setting) + " \"" + path + "\" is a " + std::string(kind) +
                        " owned by another user (uid " + std::to_string(owner) + "); give " + std::string(contents) +
                        " a folder of your own");
    };
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != self) {
        refuse("link", st.st_uid);
    }
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != self) {
        refuse("folder", st.st_uid);
    }
}

void BaseLine::check_folder_owners() {
    check_owner("repo_base_info_path", repo_base_info_path, "the baseline files");
    check_owner("repo_download_path", repo_download_path, "the downloads");
}

// Two pairs whose baseline files had one name would leave only the later file, without a word.
// Only the entries that the walk builds count: it passes over those without a URL or folders
// and ends at the first one that it cannot walk.
void BaseLine::check_file_names() {
    const json::value* address = project_config.if_contains("repo_address");
    if (address == nullptr || !address->is_object()) {
        return;  // the walk raises its error
    }
    struct Pair {
        std::string key;
        std::string folder;
    };
    std::map<std::string, Pair> pairs;  // file name -> the first pair that gives it
    for (const auto& member : address->get_object()) {
        EntryPlan plan;
        try {
            plan = plan_entry(member.key(), member.value());
        } catch (const std::runtime_error&) {
            return;
        }
        if (plan.missing != nullptr) {
            continue;
        }
        const std::string key(member.key());
        for (const json::value& value : *plan.folders) {
            const std::string folder = json_to_text(value);
            for (const std::string& arch : arch_list) {
                const std::string name = baseline_file_name(entry_name(key), folder, arch);
                const auto [first, added] = pairs.try_emplace(name, Pair{key, folder});
                if (!added && (first->second.key != key || first->second.folder != folder)) {
                    stop_with_error("repo_address: the entry \"" + first->second.key + "\" with the folder \"" +
                                    first->second.folder + "\" and the entry \"" + key + "\" with the folder \"" +
                                    folder + "\" both give the baseline file " + name + "; rename one of them");
                }
            }
        }
    }
}

}  // namespace qz
