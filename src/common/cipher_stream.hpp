#pragma once
// AES-256-CBC of the encrypted data files in one direction, fed piece by piece.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/c_handles.hpp"

namespace qz {

/// A failure (set-up included, whose key derivation needs a digest) is held until finish() or
/// stop_if_failed(), so that a reader can tell a damaged file by its check value before any
/// cipher failure stops the run. The failure is the Stop "ERROR: encrypt failed." or
/// "ERROR: decrypt failed.".
class CipherStream {
public:
    CipherStream(const std::string& passwd, bool encrypting);

    /// Raises the cipher failure stop when something has failed so far.
    void stop_if_failed() const;

    /// Appends the output for `data` to `out`; nothing once a step has failed.
    void update(std::string_view data, std::string& out);

    /// Appends the last block (with or without the padding) to `out`, or raises the cipher
    /// failure stop when any step has failed.
    void finish(std::string& out);

    /// finish() for a reader that a failed decryption of its data must not stop: false when the
    /// data did not go through (not a whole number of blocks, padding that does not verify),
    /// and nothing appended. A failed set-up still raises the stop: it is no fault of the data.
    bool try_finish(std::string& out);

private:
    static constexpr std::size_t block_ = 16;
    // What one call of the cipher takes at most.
    static constexpr std::size_t scratch_ = std::size_t{32} << 10;
    EvpCipherCtx ctx_;
    const char* direction_;
    bool set_up_failed_ = false;
    bool failed_ = false;
};

}  // namespace qz
