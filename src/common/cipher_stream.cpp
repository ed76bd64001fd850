#include "common/cipher_stream.hpp"

#include <algorithm>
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
    // EVP counts in int: large inputs go in pieces.
    constexpr std::size_t piece = 1 << 30;
    while (!data.empty() && !failed_) {
        const std::size_t length = std::min(piece, data.size());
        const std::size_t at = out.size();
        out.resize(at + length + block_);
        int produced = 0;
        if (EVP_CipherUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out.data() + at), &produced,
                             reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(length)) != 1) {
            failed_ = true;
            produced = 0;
        }
        out.resize(at + static_cast<std::size_t>(produced));
        data.remove_prefix(length);
    }
}

void CipherStream::finish(std::string& out) {
    if (!try_finish(out)) {
        cipher_failed(direction_);
    }
}

bool CipherStream::try_finish(std::string& out) {
    if (set_up_failed_) {
        cipher_failed(direction_);
    }
    if (failed_) {
        return false;
    }
    const std::size_t at = out.size();
    out.resize(at + block_);
    int produced = 0;
    if (EVP_CipherFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data() + at), &produced) != 1) {
        failed_ = true;
        produced = 0;
    }
    out.resize(at + static_cast<std::size_t>(produced));
    return !failed_;
}

}  // namespace qz
