/*
 * Wraps POSIX calls to test, list, read, write and remove paths, raising a SystemError that names
 * the path on each failure. FileWriter writes whole buffers, retrying interrupted and short
 * writes. FileReplacer builds on it: it opens a hidden temporary file beside the target, and
 * commit renames that file over the target; when no temporary file can be made, it writes in place
 * instead. FileReader counts its offset against the size seen at opening, so read asks a shared
 * ReadBuffer only for what is left to read. dir_name, base_name, without_trailing_slashes and
 * join_path work on the text alone and never touch the disk.
 */
#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "common/c_handles.hpp"
#include "common/system_error.hpp"

namespace qz::fs {

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string real_path(const std::string& path) {
    MallocText resolved(::realpath(path.c_str(), nullptr));
    if (!resolved) {
        throw SystemError(errno, "cannot resolve path", path);
    }
    return resolved.get();
}

std::vector<std::string> list_dir(const std::string& path) {
    Dir dir(::opendir(path.c_str()));
    if (!dir) {
        throw SystemError(errno, "Error opening directory", path);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, so only a changed errno tells the
        // two apart; without this reset, a stale errno would turn a normal end into a throw.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throw SystemError(errno, "Error reading directory entries", path);
            }
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        names.emplace_back(entry->d_name);
    }
    return names;
}

std::string read_file(const std::string& path) {
    FileReader in(path);
    std::string data;
    // The size is only a hint: a file that grows after opening is still read to its end, because
    // the loop stops only when read_some returns 0.
    data.reserve(in.size());
    char chunk[1 << 16];
    while (const std::size_t n = in.read_some(chunk, sizeof chunk)) {
        data.append(chunk, n);
    }
    return data;
}

void write_file(const std::string& path, std::string_view data) { write_file(path, data, {}); }

void write_file(const std::string& path, std::string_view head, std::string_view body) {
    FileWriter out(path);
    out.write(head);
    out.write(body);
    out.close();
}

FileWriter::FileWriter(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (!fd_) {
        throw SystemError(errno, "cannot open file for writing", path);
    }
}

FileWriter::FileWriter(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

void FileWriter::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes for non-empty data would loop forever, so it is raised as EIO.
        if (n <= 0) {
            throw SystemError(n < 0 ? errno : EIO, "cannot write file", path_);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileWriter::write_at(std::size_t offset, std::string_view data) {
    while (!data.empty()) {
        // pwrite leaves the file offset alone, so the offset is advanced here after each partial
        // write.
        const ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw SystemError(n < 0 ? errno : EIO, "cannot write file", path_);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::size_t>(n);
    }
}

void FileWriter::close() {
    // The descriptor is released before close, so a failed close is not closed a second time by
    // Fd's destructor.
    if (fd_ && ::close(fd_.release()) != 0) {
        throw SystemError(errno, "cannot write file", path_);
    }
}

FileReplacer::FileReplacer(const std::string& path) : path_(path), out_(open_beside(path, temp_)) {}

FileReplacer::~FileReplacer() {
    // temp_ is empty when the file was written in place or already renamed, so only an uncommitted
    // temporary file is removed.
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
    }
}

FileWriter FileReplacer::open_beside(const std::string& path, std::string& temp) {
    struct stat st {};
    bool keep_mode = false;
    // lstat looks at the link itself. A link to a regular file goes on with keep_mode false, so
    // the link is replaced by a new 0644 file. Anything else that is not a regular file is written
    // in place.
    if (::lstat(path.c_str(), &st) == 0) {
        keep_mode = S_ISREG(st.st_mode);
        if (!keep_mode && !(S_ISLNK(st.st_mode) && is_regular_file(path))) {
            return FileWriter(path);
        }
    } else if (errno != ENOENT) {
        return FileWriter(path);  // raises the reason why the path cannot be written
    }
    // Hidden and ending in ".tmp": no reader of a folder takes a left-over one for a file of its
    // own (the baseline loader reads names ending in "json"). The name is cut so that the
    // temporary name fits wherever the target's name fits.
    static std::mt19937_64 random{std::random_device{}()};
    // With NAME_MAX 255, the base name is cut to 233 bytes, so "d/b.json" becomes "d/.b.json.<16
    // hex digits>.tmp".
    constexpr std::size_t added = 1 + 1 + 16 + 4;  // ".", ".", the number, ".tmp"
    const std::string folder = dir_name(path);
    // For a file in "/", the folder becomes empty, so the name reads "/.name" and not "//.name".
    const std::string prefix =
        (folder == "/" ? std::string() : folder) + "/." + base_name(path).substr(0, NAME_MAX - added);
    for (int attempt = 0;; ++attempt) {
        char number[17];
        std::snprintf(number, sizeof number, "%016llx", static_cast<unsigned long long>(random()));
        std::string name = prefix + "." + number + ".tmp";
        // O_EXCL never takes over an existing file. A name clash is retried with a fresh number,
        // up to 101 tries in all.
        Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd) {
            // fchmod ignores the umask, so the new file gets exactly the old mode, including the
            // setuid, setgid and sticky bits.
            if (keep_mode && ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
                const int error = errno;
                ::unlink(name.c_str());
                throw SystemError(error, "cannot open file for writing", path);
            }
            temp = std::move(name);
            return FileWriter(path, std::move(fd));
        }
        if (errno == EEXIST && attempt < 100) {
            continue;
        }
        // A folder that takes no new file still lets its existing files be written.
        if (errno == EACCES || errno == EPERM) {
            return FileWriter(path);
        }
        // Reached on a clash at the last try, or on any other error while creating the file.
        throw SystemError(errno, "cannot open file for writing", path);
    }
}

void FileReplacer::commit() {
    // The file is closed first, so an error reported at close raises before the rename puts an
    // incomplete file at the path.
    out_.close();
    if (!temp_.empty()) {
        if (::rename(temp_.c_str(), path_.c_str()) != 0) {
            throw SystemError(errno, "cannot write file", path_);
        }
        temp_.clear();
    }
}

FileReader::FileReader(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_) {
        throw SystemError(errno, "cannot open file", path);
    }
    struct stat st {};
    // size_ stays 0 when fstat fails or the file reports no size; read then falls back on the
    // buffer's capacity.
    if (::fstat(fd_.get(), &st) == 0 && st.st_size > 0) {
        size_ = static_cast<std::size_t>(st.st_size);
    }
}

std::size_t FileReader::read_some(char* data, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), data, count);
        if (n >= 0) {
            offset_ += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw SystemError(errno, "cannot read file", path_);
        }
    }
}

std::span<char> ReadBuffer::room(std::size_t size) {
    if (size > capacity_) {
        // Not value-initialised: a read writes it.
        data_ = std::make_unique_for_overwrite<char[]>(size);
        capacity_ = size;
    }
    return {data_.get(), size};
}

std::string_view FileReader::read(std::size_t count, ReadBuffer& buffer) {
    // Example: for a 10-byte file at offset 0 with count 65536, wanted is 10. At offset 10, left
    // is 0, so wanted becomes min(count, max(capacity, 1)). A read that returns 0 bytes then marks
    // the end.
    const std::size_t left = size_ > offset_ ? size_ - offset_ : 0;
    const std::size_t wanted = std::min(count, left > 0 ? left : std::max<std::size_t>(buffer.capacity(), 1));
    const std::span<char> room = buffer.room(wanted);
    std::size_t have = 0;
    // A short read is not the end, so reading repeats until the room is full or read_some returns
    // 0.
    while (have < room.size()) {
        const std::size_t n = read_some(room.data() + have, room.size() - have);
        if (n == 0) {
            break;
        }
        have += n;
    }
    return {room.data(), have};
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        throw SystemError(errno, "Error deleting file", path);
    }
}

void remove_all(const std::string& path) {
    struct stat st {};
    // Any lstat failure, a missing path among them, returns without removing anything or raising.
    if (::lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // The children go first, because rmdir only removes an empty folder.
        for (const auto& name : list_dir(path)) {
            remove_all(path + "/" + name);
        }
        if (::rmdir(path.c_str()) != 0) {
            throw SystemError(errno, "Error deleting folder", path);
        }
        return;
    }
    remove_file(path);
}

bool is_plain_path_component(std::string_view text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

void make_dirs(const std::string& path) {
    // The recursion climbs through dir_name until it meets an existing folder. "." and "/" end it,
    // since dir_name("/") is "/" itself.
    if (path.empty() || is_directory(path)) {
        return;
    }
    const std::string parent = dir_name(path);
    if (parent != path) {
        make_dirs(parent);
    }
    // An EEXIST for a folder is accepted, because another process may have made it between the
    // check and mkdir.
    if (::mkdir(path.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(path))) {
        throw SystemError(errno, "Unable to create directory", path);
    }
}

std::string without_trailing_slashes(std::string path) {
    // The size check keeps "/" from becoming an empty text.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Examples: "a/b/" gives "a", "b" gives ".", "/b" gives "/", and "a//b" gives "a".
std::string dir_name(const std::string& path) {
    const std::string p = without_trailing_slashes(path);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    const std::string dir = without_trailing_slashes(p.substr(0, slash));
    return dir.empty() ? "/" : dir;
}

std::string base_name(const std::string& path) {
    const std::string p = without_trailing_slashes(path);
    const auto slash = p.rfind('/');
    // Examples: "a/b/" gives "b", and "/" gives an empty text.
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

void discard_file(const std::string& path) noexcept { ::unlink(path.c_str()); }

void create_directories(const std::string& path) { std::filesystem::create_directories(path); }

std::string weakly_canonical(const std::string& path) {
    // absolute resolves a relative path against the current directory before the path is made
    // canonical.
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path)).string();
}

std::string join_path(std::string_view first, std::string_view second) {
    // When both parts are empty, the code falls through to the branch below, which gives "/".
    if (first.empty() && !second.empty()) {
        return std::string(second);
    }
    const bool first_slash = !first.empty() && first.back() == '/';
    const bool second_slash = !second.empty() && second.front() == '/';
    std::string joined(first);
    // Example: "x/" and "/y" give "x/y", and "x" and "y" give "x/y".
    if (first_slash && second_slash) {
        joined.append(second.substr(1));
    } else if (!first_slash && !second_slash) {
        joined += '/';
        joined.append(second);
    } else {
        joined.append(second);
    }
    return joined;
}

}  // namespace qz::fs
