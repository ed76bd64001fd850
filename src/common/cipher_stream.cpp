/*
 * Drives an OpenSSL context for AES-256-CBC in one direction, with a key derived from the
 * password. Failures are recorded in flags rather than thrown at once: update stops producing
 * output after the first failure, and only stop_if_failed, finish or try_finish turn a failure
 * into the error stop. A set-up failure is kept apart so that try_finish raises it even for a
 * caller that tolerates bad data.
 */
#include "common/cipher_stream.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "common/judger_cipher.hpp"
#include "common/logger.hpp"
#include "common/stop.hpp"

namespace qz {

namespace {

[[noreturn]] void cipher_failed(const char* direction) {
    const std::string message = std::string(direction) + " failed.";
    throw error_stop("ERROR: ", message);
}

}  // namespace

CipherStream::CipherStream(const std::string& passwd, bool encrypting)
    : ctx_(EVP_CIPHER_CTX_new()), direction_(encrypting ? "encrypt" : "decrypt") {
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("aes-256-cbc");
    std::string key;
    try {
        key = JudgerCipher::derive_key(passwd);
    } catch (const std::exception&) {
        set_up_failed_ = failed_ = true;
        return;
    }
    const unsigned char iv[16] = {};
    set_up_failed_ = failed_ =
        !ctx_ || cipher == nullptr ||
        EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                          encrypting ? 1 : 0) != 1;
}

void CipherStream::stop_if_failed() const {
    if (failed_) {
        cipher_failed(direction_);
    }
}

void CipherStream::update(std::string_view data, std::string& out) {
    // The output goes through a small buffer that stays in the cache and is appended from there:
    // growing `out` to write into it would fill it with zeros first, an extra pass over memory
    // that a large plaintext meets fresh.
    std::array<unsigned char, scratch_ + block_> scratch;
    while (!data.empty() && !failed_) {
        // Each cipher call takes at most scratch_ (32 KiB), and CBC can emit up to one block more
        // than it takes, hence the scratch_ + block_ of room. A 70,000-byte input goes in as
        // pieces of 32,768, 32,768 and 4,464 bytes.
        const std::size_t length = std::min(scratch_, data.size());
        int produced = 0;
        if (EVP_CipherUpdate(ctx_.get(), scratch.data(), &produced, reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(length)) != 1) {
            failed_ = true;
            // A failed call appends nothing and ends the loop, although its piece is still dropped
            // from data.
            produced = 0;
        }
        out.append(reinterpret_cast<const char*>(scratch.data()), static_cast<std::size_t>(produced));
        data.remove_prefix(length);
    }
}

void CipherStream::finish(std::string& out) {
    if (!try_finish(out)) {
        cipher_failed(direction_);
    }
}

bool CipherStream::try_finish(std::string& out) {
    // A set-up failure raises here even from try_finish, since the data did not cause it.
    if (set_up_failed_) {
        cipher_failed(direction_);
    }
    if (failed_) {
        return false;
    }
    std::array<unsigned char, block_> last;
    int produced = 0;
    // For decryption, this is where a wrong length or bad padding shows; the bytes produced are
    // then discarded.
    if (EVP_CipherFinal_ex(ctx_.get(), last.data(), &produced) != 1) {
        failed_ = true;
        produced = 0;
    }
    out.append(reinterpret_cast<const char*>(last.data()), static_cast<std::size_t>(produced));
    return !failed_;
}

}  // namespace qz
