/*
 * Holds a request body in an encrypted temporary file that has no name on disk. SpillFile encrypts
 * bytes with AES-256 in CTR mode, under the given SpillKey and a random IV of its own, and appends
 * them to the file. Bytes are encrypted in place in a fixed transit buffer before each write. A
 * Reader sets up a cipher from the same key and IV and decrypts the file from its start, piece
 * after piece. Because the counter only moves forward, reads must follow the write order from
 * offset zero.
 */
#include "judger/servix/spill_file.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/system_error.hpp"

namespace qz::servix {

namespace {

// Wraps the errno text of SystemError in a SpillFailure, so callers catch one type for every
// failure of the file.
[[noreturn]] void fail(int error_number, const std::string& what, const std::string& path) {
    throw SpillFailure(SystemError(error_number, what, path).what());
}

EvpCipherCtx ctr_cipher(const SpillKey& key, const unsigned char* iv) {
    EvpCipherCtx cipher(EVP_CIPHER_CTX_new());
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1) {
        throw SpillFailure("cannot set up the cipher of a temporary file");
    }
    return cipher;
}

// CTR runs the same way in both directions; `data` is changed in place.
void apply(EVP_CIPHER_CTX* cipher, char* data, std::size_t size) {
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    while (size > 0) {
        // EVP_EncryptUpdate takes an int length, so a large buffer is encrypted in steps of at
        // most INT_MAX/2 bytes.
        const int step = static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max() / 2));
        int out = 0;
        // CTR is a stream mode, so the output matches the input length; any other length counts as
        // a failure.
        if (EVP_EncryptUpdate(cipher, bytes, &out, bytes, step) != 1 || out != step) {
            throw SpillFailure("the cipher of a temporary file failed");
        }
        bytes += step;
        size -= static_cast<std::size_t>(step);
    }
}

Fd create_unlinked(const std::string& folder) {
    // O_TMPFILE gives a file that never has a name, readable and writable by the owner only.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        return Fd(fd);
    }
    // O_TMPFILE is not supported by every file system: a named file, gone before it is used.
    std::string name = folder + "/.servix-body-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0) {
        fail(errno, "cannot create a temporary file", folder);
    }
    Fd file(named);
    ::unlink(name.c_str());
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
        fail(errno, "cannot set the mode of a temporary file", folder);
    }
    return file;
}

}  // namespace

SpillKey::SpillKey() {
    if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) {
        throw std::runtime_error("no random bytes for the key of the temporary files");
    }
}

SpillFile::SpillFile(const std::string& folder, const SpillKey& key)
    : folder_(folder),
      fd_(create_unlinked(folder)),
      key_(key),
      transit_(std::make_unique_for_overwrite<char[]>(transit_size)) {
    // A fresh IV per file keeps two files under the same key from sharing a keystream.
    if (RAND_bytes(iv_.data(), static_cast<int>(iv_.size())) != 1) {
        throw SpillFailure("no random bytes for the IV of a temporary file");
    }
    cipher_ = ctr_cipher(key_, iv_.data());
}

SpillFile::~SpillFile() = default;

void SpillFile::write_room(std::size_t bytes) {
    apply(cipher_.get(), transit_.get(), bytes);
    const char* from = transit_.get();
    while (bytes > 0) {
        const ssize_t written = ::write(fd_.get(), from, bytes);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes makes no progress and is reported as ENOSPC.
        if (written <= 0) {
            fail(written < 0 ? errno : ENOSPC, "cannot write a temporary file", folder_);
        }
        from += written;
        bytes -= static_cast<std::size_t>(written);
        // size_ counts the bytes actually written, and it bounds what a Reader reads back.
        size_ += static_cast<std::size_t>(written);
    }
}

void SpillFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        // Copying into the transit buffer leaves the caller's data untouched by the in-place
        // encryption.
        const std::size_t step = std::min(size, transit_size);
        std::memcpy(transit_.get(), data, step);
        write_room(step);
        data += step;
        size -= step;
    }
}

SpillFile::Reader::Reader(const SpillFile& file) : file_(file), cipher_(ctr_cipher(file.key_, file.iv_.data())) {}

bool SpillFile::Reader::next(std::string& piece, std::size_t most) {
    // With size_ 10, offset_ 8 and most 4, length is 2; at the end it is 0, which gives false.
    const std::size_t length = std::min(most, file_.size_ - offset_);
    if (length == 0) {
        return false;
    }
    piece.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(file_.fd_.get(), piece.data() + done, length - done, static_cast<off_t>(offset_ + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of zero bytes means the file is shorter than size_, and it is reported as EIO.
        if (n <= 0) {
            throw SystemError(n < 0 ? errno : EIO, "cannot read a temporary file", file_.folder_);
        }
        done += static_cast<std::size_t>(n);
    }
    apply(cipher_.get(), piece.data(), length);
    offset_ += length;
    return true;
}

}  // namespace qz::servix
