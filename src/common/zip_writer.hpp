#pragma once
// The ZIP archive of "baselined_qzjudger.zip": deflated entries with data descriptors, no Zip64.

#include <string>
#include <vector>

namespace qz {

/// Packs the regular files at `paths` into a new ZIP archive at `zip_path`, each entry named by
/// its path. A file that cannot be opened raises a SystemError naming it, after the archive of
/// the entries before it has been finished; more than 65,535 entries, a name longer than 65,535
/// bytes or an archive reaching 4 GiB raise an overflow error.
void zip_files(const std::vector<std::string>& paths, const std::string& zip_path);

/// An entry of an archive: its name and the file whose bytes it holds.
struct ZipSource {
    std::string name;
    std::string path;
};

/// As zip_files of paths, each entry named `name` and holding the file at `path` (which a
/// failure to open names).
void zip_files(const std::vector<ZipSource>& sources, const std::string& zip_path);

}  // namespace qz
