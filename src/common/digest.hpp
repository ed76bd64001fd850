#pragma once
// Message digests as lower-case hexadecimal text.

#include <string>
#include <string_view>

#include "common/c_handles.hpp"

namespace qz {

/// An incremental digest ("SHA256", "md5", ...) giving lower-case hexadecimal text.
class Digest {
public:
    explicit Digest(const char* name);
    void update(std::string_view data);
    std::string hex();

private:
    EvpMdCtx ctx_;
};

std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

/// The digest `name` (as for Digest) of a whole file, read in pieces; raises a SystemError when
/// the file cannot be read.
std::string file_digest_hex(const char* name, const std::string& path);

/// MD5 of a whole file, read in pieces; raises a SystemError when the file cannot be read.
std::string md5_file_hex(const std::string& path);

}  // namespace qz
