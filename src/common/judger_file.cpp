#include "common/judger_file.hpp"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <utility>

#include "common/cipher_stream.hpp"
#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/logger.hpp"
#include "common/piece_pool.hpp"
#include "common/zip_writer.hpp"

namespace qz {

std::string JudgerFile::buff;

namespace {

// Where write_file_check puts `path`, or nothing when the write rule refuses it.
std::optional<std::string> write_target(const std::string& path, JudgerFile::AtLink at_link) {
    if (fs::is_regular_file(path)) {
        // The file is replaced beside the link's target, so that the target takes the content.
        if (at_link == JudgerFile::AtLink::write_target && fs::is_symlink(path)) {
            return fs::real_path(path);
        }
        return path;
    }
    const std::string folder = fs::dir_name(path);
    if (!fs::is_directory(folder) || fs::is_directory(path)) {
        return std::nullopt;
    }
    return (folder == "/" ? std::string() : folder) + "/" + fs::base_name(path);
}

// Files are processed in pieces of this size, so a large file never needs a second whole copy.
constexpr std::size_t stream_piece = 1 << 20;

// What the reads of the data files go into, kept from file to file: an export reads thousands
// of small files one after the other.
fs::ReadBuffer& read_buffer() {
    static fs::ReadBuffer buffer;
    return buffer;
}

void collect_files(const std::string& path, std::vector<std::string>& list, std::set<std::pair<dev_t, ino_t>>& open) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder already on the walk's path is a cycle of links: it is not entered again.
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        if (!open.insert(key).second) {
            return;
        }
        for (const auto& name : fs::list_dir(path)) {
            collect_files(path + "/" + name, list, open);
        }
        open.erase(key);
    } else if (S_ISREG(st.st_mode)) {
        list.push_back(path);
    }
}

// The whole encrypted data file when its check value verifies; the data starts at byte 64.
std::optional<std::string> read_verified_file(const std::string& path) {
    if (!fs::is_regular_file(path)) {
        return std::nullopt;
    }
    std::string file = fs::read_file(path);
    if (file.size() < 64 || sha256_hex(std::string_view(file).substr(64)) != std::string_view(file).substr(0, 64)) {
        return std::nullopt;
    }
    return file;
}

// decrypt_read_file, where a ciphertext that does not decrypt stops the run, or (for
// try_decrypt_read_file) is reported.
JudgerFile::ReadOutcome read_decrypted(const std::string& path, const std::string& passwd, bool stop_on_failure) {
    using ReadOutcome = JudgerFile::ReadOutcome;
    if (!fs::is_regular_file(path)) {
        return ReadOutcome::not_verified;
    }
    // The check value and the decryption run over the same pieces as they are read. Whatever
    // the cipher makes of them counts only once the check has verified: a file that fails its
    // check is not verified, the buffer unchanged, even when the cipher failed on the way.
    fs::ReadBuffer& buffer = read_buffer();
    fs::FileReader in(path);
    const std::string check(in.read(64, buffer));
    if (check.size() < 64) {
        return ReadOutcome::not_verified;
    }
    Digest digest("SHA256");
    CipherStream cipher(passwd, false);
    // Its own text until the check verifies; JudgerFile::buff takes it only then.
    std::string plain;
    plain.reserve(in.size() > 64 ? in.size() - 64 : 0);
    piece_pool::make_present({plain.data(), plain.capacity()});
    for (;;) {
        const std::string_view piece = in.read(stream_piece, buffer);
        if (piece.empty()) {
            break;
        }
        digest.update(piece);
        cipher.update(piece, plain);
    }
    if (digest.hex() != check) {
        return ReadOutcome::not_verified;
    }
    if (stop_on_failure) {
        cipher.finish(plain);
    } else if (!cipher.try_finish(plain)) {
        return ReadOutcome::not_decrypted;
    }
    JudgerFile::buff = std::move(plain);
    return ReadOutcome::read;
}

}  // namespace

std::string JudgerFile::calculate_text_check(std::string_view text) { return sha256_hex(text); }

bool JudgerFile::write_file_check(const std::string& path, std::string_view data) {
    const auto target = write_target(path, AtLink::write_target);
    if (!target) {
        return false;
    }
    fs::FileReplacer out(*target);
    out.write(calculate_text_check(data));
    out.write(data);
    out.commit();
    return true;
}

bool JudgerFile::encrypt_write_file(const std::string& path, const std::string& content, const std::string& passwd,
                                    AtLink at_link) {
    // The cipher is set up before the path is even looked at: a cipher failure stops the run
    // with the file as it was. Once set up, AES-CBC encryption has no way left to fail.
    CipherStream cipher(passwd, true);
    cipher.stop_if_failed();
    const auto target = write_target(path, at_link);
    if (!target) {
        return false;
    }
    // The ciphertext is produced, hashed and written piece by piece; the check value that leads
    // the file is filled in at the end. The bytes are those of encrypt + write_file_check.
    Digest check("SHA256");
    fs::FileReplacer out(*target);
    out.write(std::string(64, '0'));
    std::string piece;
    piece.reserve(stream_piece + 32);
    const std::string_view rest_of(content);
    for (std::size_t offset = 0; offset <= content.size(); offset += stream_piece) {
        piece.clear();
        cipher.update(rest_of.substr(offset, stream_piece), piece);
        cipher.stop_if_failed();
        if (offset + stream_piece > content.size()) {
            cipher.finish(piece);
        }
        check.update(piece);
        out.write(piece);
    }
    out.write_at(0, check.hex());
    out.commit();
    return true;
}

bool JudgerFile::read_file_check(const std::string& path) {
    auto file = read_verified_file(path);
    if (!file) {
        return false;
    }
    file->erase(0, 64);
    buff = std::move(*file);
    return true;
}

JudgerFile::ReadOutcome JudgerFile::try_decrypt_read_file(const std::string& path, const std::string& passwd) {
    return read_decrypted(path, passwd, false);
}

bool JudgerFile::decrypt_read_file(const std::string& path, const std::string& passwd) {
    return read_decrypted(path, passwd, true) == ReadOutcome::read;
}

std::vector<std::string>& JudgerFile::get_files_in_dir(const std::string& path, std::vector<std::string>& list) {
    std::set<std::pair<dev_t, ino_t>> open;
    collect_files(path, list, open);
    return list;
}

void JudgerFile::zip_dirs(const std::string& folder, const std::string& zip_path) {
    if (!fs::is_directory(folder)) {
        return;
    }
    std::vector<std::string> paths;
    get_files_in_dir(folder, paths);
    zip_files(paths, zip_path);
}

}  // namespace qz
