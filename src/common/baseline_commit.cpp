/*
 * Writes and reads the commit point record, takes the flock that orders readers against a
 * committing run, and picks the files a reader takes from the baseline folder. commit_point_text
 * and read_commit_point are inverses: the record is the archive path followed by the names, each
 * ended by a NUL. baselines_to_read decides through read_commit_point whether a commit has been
 * decided.
 */
#include "common/baseline_commit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "common/fs.hpp"
#include "common/system_error.hpp"

namespace qz {

// The archive's path, then every name, each ended by a NUL: no name holds one.
std::string commit_point_text(const DecidedCommit& commit) {
    std::string text = commit.archive_temp;
    text += '\0';
    for (const std::string& name : commit.names) {
        text += name;
        text += '\0';
    }
    return text;
}

std::optional<DecidedCommit> read_commit_point(const std::string& folder) {
    const std::string path = fs::join_path(fs::join_path(folder, stage_name), commit_point_name);
    struct stat st {};
    // A missing commit point, or one that is a link or anything but a regular file, means no
    // commit has been decided. lstat keeps a link from being followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const std::string text = fs::read_file(path);
    // Every field ends in a NUL, so a record without a trailing one was cut short. This check also
    // guarantees that the first find below succeeds.
    if (text.empty() || text.back() != '\0') {
        throw std::runtime_error(path + ": not a commit record");
    }
    DecidedCommit commit;
    // For the record "a.tmp\0x.json\0y.json\0", begin is 6 and archive_temp is "a.tmp"; the loop
    // then takes "x.json" and "y.json" and stops at the end of the text. A record holding only the
    // path gives no names.
    std::size_t begin = text.find('\0') + 1;
    commit.archive_temp = text.substr(0, begin - 1);
    while (begin < text.size()) {
        const std::size_t end = text.find('\0', begin);
        commit.names.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return commit;
}

CommitLock::CommitLock(const std::string& folder, Mode mode)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) {
        // As the listing would report it.
        throw SystemError(errno, "Error opening directory", folder);
    }
    const int operation = mode == Mode::shared ? LOCK_SH : LOCK_EX;
    // flock blocks until the lock is granted. A signal that interrupts the wait retries it rather
    // than failing the lock.
    while (::flock(fd_.get(), operation) != 0) {
        if (errno != EINTR) {
            throw SystemError(errno, "cannot lock folder", folder);
        }
    }
}

std::vector<BaselineSource> baselines_to_read(const std::string& folder) {
    std::vector<BaselineSource> sources;
    if (const std::optional<DecidedCommit> commit = read_commit_point(folder)) {
        const std::string stage = fs::join_path(folder, stage_name);
        for (const std::string& name : commit->names) {
            const std::string staged = fs::join_path(stage, name);
            // A name still present in the stage is read from there; one already moved out is read
            // from the folder itself. lstat sees any entry, including a link.
            struct stat st {};
            sources.push_back({name, ::lstat(staged.c_str(), &st) == 0 ? staged : fs::join_path(folder, name)});
        }
        return sources;
    }
    // Without a commit point, every entry is taken, the tool's own names included; nothing is
    // filtered here.
    for (std::string& name : fs::list_dir(folder)) {
        std::string path = fs::join_path(folder, name);
        sources.push_back({std::move(name), std::move(path)});
    }
    return sources;
}

}  // namespace qz
