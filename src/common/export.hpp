#pragma once
// The export actions: a stored folder of encrypted files becomes a ".tar.gz" of decrypted copies.

#include <boost/asio/awaitable.hpp>
#include <string>

namespace qz {

class Logger;

class Export {
public:
    static Logger* mylogger;

    /// Copies `source` to a temporary folder "<seconds><name>", decrypts the copy, archives it
    /// as "<export_path>/<seconds><name>.tar.gz" and removes the copy. The first external program
    /// that cannot start or exits with a status other than 0 ends the export with a message naming
    /// it; the copy goes however the export ends, and a failed export leaves no archive. The copy
    /// is readable by its owner only (mode 0700, the archive's top folder too), and so is the
    /// archive (0600). SIGINT, SIGTERM and SIGHUP are held back meanwhile: one that comes ends
    /// the running program, and once the copy and any partial archive are removed, leaves the
    /// export as its signal_stop, which ends the process by it.
    static boost::asio::awaitable<void> export_dirs(std::string source, std::string export_path, std::string name,
                                                    std::string passwd);
    /// export_dirs of the baseline folder `folder` under the name "baseline", copying the
    /// baselines that a reader takes (common/baseline_commit.hpp) under the shared commit lock.
    static boost::asio::awaitable<void> export_baseline(std::string folder, std::string export_path,
                                                        std::string passwd);
    /// Replaces every file at or under `path` by its plaintext where it verifies. Symbolic links
    /// inside the copy are never followed, read or replaced: they could lead out of the copy.
    static void decrypt_dirs(const std::string& path, const std::string& passwd);
};

}  // namespace qz
