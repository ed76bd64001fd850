#pragma once
// The temporary file a request body goes to when the memory of the bodies being received is
// spent: unlinked from the start, readable by its owner only, its bytes encrypted with a key that
// lives in memory only, so that nothing of a report can be read from the disk, during the run or
// after it.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "common/c_handles.hpp"
#include "common/fd.hpp"

namespace qz::servix {

/// A body that could not be kept: the disk budget is spent, or its temporary file could not be
/// created or written.
class SpillFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A random AES-256 key made once per server; it never leaves the process.
class SpillKey {
public:
    /// 32 bytes from the system's random source; raises when it gives none.
    SpillKey();
    const unsigned char* data() const { return bytes_.data(); }

private:
    std::array<unsigned char, 32> bytes_{};
};

/// One unlinked, encrypted temporary file (AES-256-CTR under the server's key and an IV of its
/// own), written in order and read back in order. What a write costs in memory is the one buffer
/// of `transit_size` bytes through which every byte passes.
class SpillFile {
public:
    static constexpr std::size_t transit_size = std::size_t{64} * 1024;

    /// Creates the file in `folder`: with O_TMPFILE where the file system has it, otherwise under
    /// a unique name that is removed at once. Raises a SpillFailure when it cannot be created.
    SpillFile(const std::string& folder, const SpillKey& key);
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    /// The transit buffer, to read plaintext into before write_room().
    std::span<char> room() { return {transit_.get(), transit_size}; }
    /// Encrypts the first `bytes` of the room in place and appends them. Raises a SpillFailure
    /// when the file cannot take them (a full disk).
    void write_room(std::size_t bytes);
    /// Appends `size` bytes through the room.
    void write(const char* data, std::size_t size);

    /// The bytes written.
    std::size_t size() const { return size_; }

    /// Reads the file back from its start, one piece at a time, each decrypted on its own.
    class Reader {
    public:
        explicit Reader(const SpillFile& file);
        /// The next piece of at most `most` bytes into `piece`; false at the end. Raises a
        /// SystemError when the file cannot be read.
        bool next(std::string& piece, std::size_t most);

    private:
        const SpillFile& file_;
        EvpCipherCtx cipher_;
        std::size_t offset_ = 0;
    };

private:
    std::string folder_;
    Fd fd_;
    std::array<unsigned char, 16> iv_{};
    const SpillKey& key_;
    EvpCipherCtx cipher_;
    std::unique_ptr<char[]> transit_;
    std::size_t size_ = 0;
};

}  // namespace qz::servix
