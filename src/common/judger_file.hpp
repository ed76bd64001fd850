#pragma once
// The encrypted data file: 64 lower-case hex characters of SHA-256 over the rest, then the
// AES-256-CBC ciphertext (PKCS#7, zero IV, key = first 32 hex characters of SHA-256(passphrase)).

#include <string>
#include <string_view>
#include <vector>

#include "common/judger_cipher.hpp"

namespace qz {

class JudgerFile {
public:
    /// Plaintext of the last successful decrypt_read_file.
    static std::string buff;

    /// What a write does with a symbolic link at its path: replace the content of the link's
    /// target (the link stays), or replace the link itself with the new file.
    enum class AtLink { write_target, replace_link };

    /// Writes an encrypted data file when `path` is an existing regular file, or when its folder
    /// exists and `path` is not a folder; creates no folder. The file is replaced whole (see
    /// fs::FileReplacer): a write that fails raises a SystemError and leaves the old file.
    static bool encrypt_write_file(const std::string& path, const std::string& content, const std::string& passwd,
                                   AtLink at_link = AtLink::write_target);
    static bool decrypt_read_file(const std::string& path, const std::string& passwd);

    /// What try_decrypt_read_file came to.
    enum class ReadOutcome { read, not_verified, not_decrypted };
    /// decrypt_read_file for a file whose damage must cost that file alone: a check value that
    /// verifies over data that does not decrypt gives `not_decrypted` where decrypt_read_file
    /// stops the run, with nothing printed or logged and the buffer as it was. `not_verified` is
    /// decrypt_read_file's false; a cipher that cannot be set up stops the run as there.
    static ReadOutcome try_decrypt_read_file(const std::string& path, const std::string& passwd);
    static const std::string& get_buff() { return buff; }

    /// Appends every regular file at or under `path` (links followed, directory order).
    static std::vector<std::string>& get_files_in_dir(const std::string& path, std::vector<std::string>& list);

    static std::string calculate_text_check(std::string_view text);
    /// Writes check value + data under the rule of encrypt_write_file.
    static bool write_file_check(const std::string& path, std::string_view data);
    /// Reads and verifies a data file, leaving its data part (the ciphertext) in `buff`. Not on
    /// the tool's path: decrypt_read_file verifies and decrypts in one streaming pass instead,
    /// which spares a whole copy of the ciphertext.
    static bool read_file_check(const std::string& path);

    /// Packs every regular file under `folder` into a ZIP archive at `zip_path`.
    static void zip_dirs(const std::string& folder, const std::string& zip_path);
};

}  // namespace qz
