#pragma once
// Small file-system helpers shared by the store, the export and the builders.
// Paths are tested with symbolic links followed.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/system_error.hpp"

namespace qz::fs {

bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
bool exists(const std::string& path);
/// True for a symbolic link itself, whatever it points to.
bool is_symlink(const std::string& path);
/// The absolute path with every link resolved; raises a SystemError when it cannot be resolved.
std::string real_path(const std::string& path);

/// Entry names of a folder in directory order, without "." and ".."; raises a SystemError when
/// the folder cannot be listed.
std::vector<std::string> list_dir(const std::string& path);

/// The whole content of a regular file; raises a SystemError when it cannot be read.
std::string read_file(const std::string& path);

/// Writes `data` to `path` (created with mode 0644 before the umask, or truncated); raises a
/// SystemError on failure.
void write_file(const std::string& path, std::string_view data);
/// Writes `head` then `body` as one file, the same way.
void write_file(const std::string& path, std::string_view head, std::string_view body);

/// A file opened for writing (created with mode 0644 before the umask, or truncated); every
/// failure raises a SystemError naming the path.
class FileWriter {
public:
    explicit FileWriter(const std::string& path);
    /// Writes to the file already open as `fd`; failures name `path`.
    FileWriter(std::string path, Fd fd);
    void write(std::string_view data);
    void write_at(std::size_t offset, std::string_view data);
    void close();

private:
    std::string path_;
    Fd fd_;
};

/// A file written whole: the bytes go to a temporary file in the same folder, which commit()
/// renames over `path`. A write that fails, or a process that dies on the way, leaves the file
/// that stood at `path` as it was; the temporary file goes when the object goes uncommitted.
/// The new file keeps the permissions of the regular file that it replaces, or gets 0644 before
/// the umask; a link at `path` is replaced itself. A path that names anything else (a device, a
/// pipe, a dangling link), or a folder where no file may be created, is written in place as
/// FileWriter does.
class FileReplacer {
public:
    explicit FileReplacer(const std::string& path);
    ~FileReplacer();
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    void write(std::string_view data) { out_.write(data); }
    void write_at(std::size_t offset, std::string_view data) { out_.write_at(offset, data); }
    /// Puts the written file at `path`; raises a SystemError naming `path` when that fails.
    void commit();

private:
    static FileWriter open_beside(const std::string& path, std::string& temp);

    std::string path_;
    std::string temp_;  // empty when written in place, or once committed
    FileWriter out_;
};

/// Memory that reads go into, kept from one read to the next and from file to file: it grows
/// to the most that a read has asked of it and is never filled before a read writes it, so that
/// reading many small files costs neither an allocation nor fresh pages per file.
class ReadBuffer {
public:
    /// Room for `size` bytes, holding whatever earlier reads left there.
    std::span<char> room(std::size_t size);
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

/// A regular file read in pieces; failures raise a SystemError naming the path.
class FileReader {
public:
    explicit FileReader(const std::string& path);
    /// Up to `count` bytes, read into `buffer` (the view lasts until its next use); fewer only at
    /// the end of the file. The room taken is what the file's size at opening leaves to read, so
    /// that a small file never asks the buffer for a whole piece; past that size, the room that
    /// the buffer has, to find the end or what the file has gained since.
    std::string_view read(std::size_t count, ReadBuffer& buffer);
    /// What one read gives, at most `count` bytes into `data`; 0 at the end of the file.
    std::size_t read_some(char* data, std::size_t count);
    std::size_t size() const { return size_; }

private:
    std::string path_;
    Fd fd_;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;  // bytes read so far
};

/// Deletes the entry at `path` with unlink; raises "Error deleting file: <path>" on failure.
void remove_file(const std::string& path);
/// Deletes the file at `path` if it can; a failure is passed over. For a file that only takes
/// room (a spool file that failed), on a way out that already raises its own error.
void discard_file(const std::string& path) noexcept;

/// Removes a folder with everything in it (links are removed, never followed); nothing when
/// the path does not exist.
void remove_all(const std::string& path);

/// True for a text that names one entry of a folder and nothing else: not empty, not "." or
/// "..", without "/" and without NUL.
bool is_plain_path_component(std::string_view text);

/// Creates a folder and its parents (mode 0777 before the umask); an existing folder is fine.
/// Raises a SystemError when it cannot be made.
void make_dirs(const std::string& path);
/// The same through std::filesystem::create_directories, whose std::filesystem::filesystem_error
/// it raises ("filesystem error: cannot create directories: ..."): the baseline builder's two
/// folders have always failed with that text.
void create_directories(const std::string& path);

/// The absolute path with ".", ".." and links resolved as far as the path exists, the rest as
/// written (std::filesystem::weakly_canonical), so that it serves before the path exists too;
/// raises std::filesystem::filesystem_error.
std::string weakly_canonical(const std::string& path);

/// Joins two URL or path texts with exactly one "/" at the seam; "/" inside the parts is left
/// alone. An empty first part gives the second unchanged, two empty parts give "/".
std::string join_path(std::string_view first, std::string_view second);

/// The path without the "/" at its end, however many; "/" itself stays.
std::string without_trailing_slashes(std::string path);

/// Folder part and last component by the usual directory-name rule.
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);

}  // namespace qz::fs
