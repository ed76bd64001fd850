#pragma once
// The encrypted data file: 64 lower-case hex characters of SHA-256 over the rest, then the
// AES-256-CBC ciphertext (PKCS#7, zero IV, key = first 32 hex characters of SHA-256(passphrase)).

#include <string>
#include <string_view>
#include <vector>

namespace qz {

class Logger;

class JudgerCipher {
public:
    static Logger* mylogger;

    /// Ciphertext of `data`; a cipher failure ends the process with "ERROR: encrypt failed.".
    static std::string encrypt(std::string_view data, const std::string& passwd);
    /// Plaintext of `data`; a cipher failure (wrong passphrase, no whole block) ends the process
    /// with "ERROR: decrypt failed.".
    static std::string decrypt(std::string_view data, const std::string& passwd);
    /// The 32 key bytes derived from a passphrase.
    static std::string derive_key(const std::string& passwd);
};

class JudgerFile {
public:
    /// Plaintext of the last successful decrypt_read_file.
    static std::string buff;

    static bool encrypt_write_file(const std::string& path, const std::string& content, const std::string& passwd);
    static bool decrypt_read_file(const std::string& path, const std::string& passwd);
    static const std::string& get_buff() { return buff; }

    /// Appends every regular file at or under `path` (links followed, directory order).
    static std::vector<std::string>& get_files_in_dir(const std::string& path, std::vector<std::string>& list);

    static std::string calculate_text_check(std::string_view text);
    /// Writes check value + data when `path` is an existing regular file, or when its folder
    /// exists and `path` is not a folder; creates no folder.
    static bool write_file_check(const std::string& path, std::string_view data);
    static bool read_file_check(const std::string& path);

    /// Packs every regular file under `folder` into a ZIP archive at `zip_path`.
    static void zip_dirs(const std::string& folder, const std::string& zip_path);
};

}  // namespace qz
