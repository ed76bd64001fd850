#pragma once
// Owners for zlib streams, apart from the common owners: only the archive writer uses zlib, so no
// header that others include brings it in.

#include <zlib.h>

#include <memory>

namespace qz {

/// Owns a heap z_stream set up with deflateInit2; value-initialise it before the init so that
/// ending a stream whose init failed is harmless.
struct DeflateStreamDeleter {
    void operator()(z_stream* stream) const {
        deflateEnd(stream);
        delete stream;
    }
};
using DeflateStream = std::unique_ptr<z_stream, DeflateStreamDeleter>;

}  // namespace qz
