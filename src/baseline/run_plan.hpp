#pragma once
// What the builder's sources share about one run: the name of the archive (those of the stage
// and the run lock are in common/baseline_commit.hpp), what the walk makes of an entry of
// "repo_address", and the baseline file of each pair. Private to src/baseline.

#include <string>
#include <string_view>

#include "common/baseline_commit.hpp"
#include "common/json.hpp"

namespace qz {

inline constexpr const char* archive_name = "baselined_qzjudger.zip";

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
