#pragma once
// The cipher of the encrypted data files: AES-256-CBC with PKCS#7 padding and a zero IV, the key
// the first 32 hexadecimal characters of SHA-256(passphrase).

#include <string>
#include <string_view>

namespace qz {

class Logger;

class JudgerCipher {
public:
    static Logger* mylogger;

    /// Ciphertext of `data`; a cipher failure raises the Stop "ERROR: encrypt failed.". The data
    /// files are written and read through CipherStream instead, in the single pass of
    /// JudgerFile::encrypt_write_file and decrypt_read_file that hashes and ciphers each piece.
    static std::string encrypt(std::string_view data, const std::string& passwd);
    /// Plaintext of `data`; a cipher failure (wrong passphrase, no whole block) raises the Stop
    /// "ERROR: decrypt failed.". Not on the tool's path either (see encrypt).
    static std::string decrypt(std::string_view data, const std::string& passwd);
    /// The 32 key bytes derived from a passphrase.
    static std::string derive_key(const std::string& passwd);
};

}  // namespace qz
