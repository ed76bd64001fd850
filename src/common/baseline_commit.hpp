#pragma once
// What the baseline builder and the readers of its baseline folder share about a run's commit:
// the tool's own names in the baseline folder (the stage, the commit point, the run lock), the
// record that the commit point holds, the commit lock, and the baselines that a reader takes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"

namespace qz {

/// Every name in the baseline folder that begins so is the tool's own, never a baseline.
inline constexpr std::string_view own_name_prefix = ".qzjudger-";
/// The folder inside the baseline folder that holds a run's baseline files until the run is
/// complete. Its dot keeps it out of the exports, and the judge loads only names ending in "json".
inline constexpr const char* stage_name = ".qzjudger-new";
/// The file in the stage whose arrival decides the run's commit, and the name it is written
/// under before.
inline constexpr const char* commit_point_name = ".qzjudger-commit";
inline constexpr const char* commit_point_part = ".qzjudger-commit-part";
/// The file inside the baseline folder whose lock a baseline run holds from its start to its end.
/// It stays there between runs: a lock file that went away could be locked by two runs at once,
/// each on a file of its own.
inline constexpr const char* run_lock_name = ".qzjudger-run-lock";

/// Whether `name`, an entry of the baseline folder, is one of the tool's own (the stage, the run
/// lock), which a run neither removes as an old baseline nor packs into the archive.
inline bool is_own_name(std::string_view name) { return name.starts_with(own_name_prefix); }

/// What a decided commit puts in place: the baseline files of the stage, by name, and the
/// temporary archive (a path from the working directory) that becomes the archive.
struct DecidedCommit {
    std::vector<std::string> names;
    std::string archive_temp;
};

/// The commit point's text for `commit`.
std::string commit_point_text(const DecidedCommit& commit);
/// The commit decided in the stage of the baseline folder `folder`, if its commit point is there.
std::optional<DecidedCommit> read_commit_point(const std::string& folder);

/// A flock on the baseline folder itself: shared while a reader lists and reads the baselines,
/// exclusive while a baseline run commits. It waits for the lock and lasts until it goes.
class CommitLock {
public:
    enum class Mode { shared, exclusive };
    CommitLock(const std::string& folder, Mode mode);

private:
    Fd fd_;
};

/// A baseline to read: its name in the folder and the path of the file that holds it.
struct BaselineSource {
    std::string name;
    std::string path;
};

/// The baselines that a reader of `folder` takes, under the commit lock: with a decided commit
/// the names it lists (each from the stage while it is there, from the folder otherwise) and no
/// other; without one every entry of the folder, in its order.
std::vector<BaselineSource> baselines_to_read(const std::string& folder);

}  // namespace qz
