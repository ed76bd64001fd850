#pragma once
// The baseline builder object: passphrase, architectures, folders and the lists of one run.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baseline/filelists_reader.hpp"
#include "baseline/primary_reader.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"

namespace qz {

class Logger;
struct DecidedCommit;
struct ZipSource;

/// A data file that the repository index names: its file name and the checksum the index gives
/// for it (its "type" and its hexadecimal text as written; both empty when the index gives none).
struct RepomdData {
    std::string name;
    std::string checksum_type;
    std::string checksum;
};

/// The baseline builder. Its file helpers (reading JSON and YAML, emptying a folder, joining name
/// parts, downloading) are Base's.
class BaseLine {
public:
    explicit BaseLine(std::string passwd);

    /// The action "baseline": every configured entry, folder and architecture becomes a
    /// baseline file, then the working directory is packed into "baselined_qzjudger.zip".
    boost::asio::awaitable<void> run();

    /// Reads the project configuration and the base RPM list, creates the baseline and the
    /// download folder where they are missing and takes the run lock, finishes the commit that an
    /// earlier run decided but did not finish, makes a fresh stage for the run's baseline files in
    /// the baseline folder, then empties the download folder. Folder settings that would let the
    /// run delete the tool's own files, its fresh baseline files or another user's files, entries
    /// whose baseline files would share a name, and another baseline run that uses one of the
    /// folders, stop the run before anything is emptied.
    void load_config();

    /// One pair (repository folder, architecture) of one entry: downloads, key id, metadata,
    /// and the encrypted baseline file.
    boost::asio::awaitable<void> read_repo_file(std::string repo_name, std::string folder, std::string arch,
                                                std::string url);

    /// Fetches `base_url`/`file` into the download folder as `file_prefix`-`file` and returns
    /// the local path; a download that yields no file, or a file whose digest differs from the
    /// checksum of `expected` (when given, and of a type this builder knows), raises a Stop with
    /// a message. `expected` must stay alive until the download is done.
    boost::asio::awaitable<std::string> download_file(std::string base_url, std::string file_prefix, std::string file,
                                                      const RepomdData* expected = nullptr);

    /// The signing-key id as "gpg --show-keys --with-fingerprint" prints it: the last four
    /// groups of the fingerprint line.
    boost::asio::awaitable<std::string> get_gpg_key_id(std::string path);

    /// Replaces the baseline file at `path` with the encrypted compact JSON of `data`.
    void save_data(const std::string& path, json::object data);

    /// Reads one baseline file back, its texts byte for byte (UTF-8 or not, as the builder wrote
    /// them); a missing file or a failed check raises a Stop.
    json::value read_data(const std::string& path);

    /// The primary and file-list file names that the index "repomd.xml" at `path` names.
    static std::pair<std::string, std::string> read_repomd_file(const std::string& path);
    /// The primary and file-list data files that the index at `path` names, each with the
    /// checksum of the very "data" element whose location gave its name.
    static std::pair<RepomdData, RepomdData> read_repomd_data(const std::string& path);
    /// The first element child of `node` whose local name is `name`, or nullptr (PrimaryReader's
    /// get_node is this lookup with the name "provides").
    static XmlNodePtr get_node(XmlNodePtr node, std::string_view name);
    /// Gives every package record its "files" list, taken out of `files`.
    static void merge_packages_info(json::object& packages, FileLists& files);

    std::string passwd;
    std::vector<std::string> arch_list;
    std::string gpg_id;
    std::string repo_base_info_path;
    std::string repo_download_path;
    std::string config_path;
    std::string base_rpm_list_path;
    std::vector<std::string> base_rpm_list;
    std::vector<std::string> package_names;
    json::object project_config;
    Logger* logger;

private:
    /// "info: <text>" on standard output, <text> in the log at Info.
    void print_info(const std::string& text);
    /// "error: <text>" on standard output, <text> in the log at Error.
    void print_error(const std::string& text);
    /// Raises the Stop that prints and logs what print_error would, with exit status 0.
    [[noreturn]] void stop_with_error(const std::string& text);

    // What load_config checks (baseline_checks.cpp); each raises the run's Stop with a message.
    void check_folder_limits();
    /// Refuses the folder `path` of the setting `setting` when it is a link or a folder of another
    /// user; `contents` names what the folder is for, in the message.
    void check_owner(std::string_view setting, const std::string& path, std::string_view contents);
    void check_folder_owners();
    void check_file_names();
    /// Creates the working directory's two folders where they are missing and locks the three
    /// for this run, for as long as this object lives (baseline_lock.cpp); a folder that another
    /// baseline run holds stops this one.
    void take_run_lock();

    // The end of a complete run and of one killed after its commit point (baseline_stage.cpp).
    /// The names of the baseline files in the stage.
    std::vector<std::string> staged_names() const;
    /// Finishes the commit that a killed run decided, if its stage holds one.
    void finish_earlier_commit();
    /// Flushes the `fresh` files of the stage and the temporary archive, makes the commit point
    /// and puts the commit in place.
    void commit_stage(const std::vector<std::string>& fresh);
    /// Puts the files that `commit` lists and its archive in the place of the previous run's and
    /// removes the stage; whatever of it is in place already stays.
    void put_commit_in_place(const DecidedCommit& commit);
    /// The entries of the new archive: the working directory as the commit of `fresh` leaves it.
    std::vector<ZipSource> archive_sources(const std::vector<std::string>& fresh) const;
    /// Packs the working directory, as the commit of `fresh` leaves it, into the temporary archive.
    void pack(const std::vector<std::string>& fresh);

    // The folder inside the baseline folder where the passes of a run write their files, until
    // the run reaches its end; empty when no run made one (a pass then writes into the baseline
    // folder itself).
    std::string stage_;
    // The descriptors whose locks keep other baseline runs out of this run's folders.
    std::vector<Fd> run_lock_;
};

}  // namespace qz
