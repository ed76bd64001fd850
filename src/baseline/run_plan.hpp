#pragma once
// What the builder's sources share about one run: the names of the stage, the run lock and the
// archive, what the walk makes of an entry of "repo_address", and the baseline file of each pair.
// Private to src/baseline.

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace qz {

inline constexpr const char* archive_name = "baselined_qzjudger.zip";
// The folder inside the baseline folder that holds a run's baseline files until the run is
// complete. Its dot keeps it out of the exports, and the judge loads only names ending in "json".
inline constexpr const char* stage_name = ".qzjudger-new";
// The file inside the baseline folder whose lock a baseline run holds from its start to its end.
// It stays there between runs: a lock file that went away could be locked by two runs at once,
// each on a file of its own.
inline constexpr const char* run_lock_name = ".qzjudger-run-lock";

/// Whether an entry of the baseline folder is one of the tool's own (the stage, the run lock),
/// which the run neither removes as an old baseline nor packs into the archive.
inline bool is_tool_entry(std::string_view name) { return name.starts_with(".qzjudger-"); }

/// The name of the baseline file of one folder of the entry `repo_name` in one architecture.
std::string baseline_file_name(const std::string& repo_name, const std::string& folder, const std::string& arch);

/// The entry key without the double quotes around it, blanks turned into "-".
std::string entry_name(std::string_view key);

/// What the walk makes of one entry of "repo_address": its URL and the folders it builds, or the
/// key ("url" or "repo") whose text is missing, when the entry is passed over with a message.
struct EntryPlan {
    std::string url;
    const json::array* folders = nullptr;
    const char* missing = nullptr;
};

/// The plan of the entry `key` with the value `value`; an entry that cannot be walked at all
/// raises the run's error.
EntryPlan plan_entry(std::string_view key, const json::value& value);

}  // namespace qz
