/*
 * Computes OpenSSL message digests chosen by name and renders them as lower-case hex. Digest is
 * fed through update and read once through hex; the one-shot helpers and the file helper each
 * create a Digest, feed it and call hex, the file helper in 64 KiB pieces.
 */
#include "common/digest.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>

#include "common/c_handles.hpp"
#include "common/fs.hpp"

namespace qz {

namespace {

std::string to_hex(const unsigned char* bytes, unsigned int size) {
    static constexpr char digits[] = "0123456789abcdef";
    // Two characters per byte: a 32-byte SHA-256 digest gives 64 characters, and byte 0xa7 becomes
    // "a7".
    std::string text(std::size_t{size} * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace

Digest::Digest(const char* name) : ctx_(EVP_MD_CTX_new()) {
    const EVP_MD* md = EVP_get_digestbyname(name);
    // An unknown name, a failed allocation and a failed initialisation all raise the same error
    // naming the digest.
    if (!ctx_ || md == nullptr || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
        throw std::runtime_error(std::string("digest unavailable: ") + name);
    }
}

void Digest::update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
        throw std::runtime_error("digest update failed");
    }
}

// EVP_DigestFinal_ex finishes the context, so a second hex or a later update needs a fresh Digest.
std::string Digest::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &size) != 1) {
        throw std::runtime_error("digest final failed");
    }
    return to_hex(out, size);
}

std::string sha256_hex(std::string_view data) {
    Digest hasher("SHA256");
    hasher.update(data);
    return hasher.hex();
}

std::string md5_hex(std::string_view data) {
    Digest hasher("md5");
    hasher.update(data);
    return hasher.hex();
}

std::string file_digest_hex(const char* name, const std::string& path) {
    fs::FileReader in(path);
    Digest hasher(name);
    char chunk[1 << 16];
    // read_some returning 0 marks the end of the file and ends the loop; an empty file gives the
    // digest of no data.
    while (const std::size_t n = in.read_some(chunk, sizeof chunk)) {
        hasher.update(std::string_view(chunk, n));
    }
    return hasher.hex();
}

std::string md5_file_hex(const std::string& path) { return file_digest_hex("md5", path); }

}  // namespace qz
