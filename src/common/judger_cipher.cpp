/*
 * Encrypts and decrypts whole buffers through CipherStream, each with one update and one finish
 * into a fresh string. derive_key keeps the first 32 characters of the passphrase's SHA-256 hex
 * digest.
 */
#include "common/judger_cipher.hpp"

#include "common/cipher_stream.hpp"
#include "common/digest.hpp"

namespace qz {

Logger* JudgerCipher::mylogger = nullptr;

std::string JudgerCipher::derive_key(const std::string& passwd) { return sha256_hex(passwd).substr(0, 32); }

std::string JudgerCipher::encrypt(std::string_view data, const std::string& passwd) {
    CipherStream cipher(passwd, true);
    std::string out;
    // Room for the PKCS#7 padding, which adds 1 to 16 bytes.
    out.reserve(data.size() + 16);
    cipher.update(data, out);
    cipher.finish(out);
    return out;
}

std::string JudgerCipher::decrypt(std::string_view data, const std::string& passwd) {
    CipherStream cipher(passwd, false);
    std::string out;
    out.reserve(data.size());
    cipher.update(data, out);
    cipher.finish(out);
    return out;
}

}  // namespace qz
