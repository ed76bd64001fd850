#pragma once
// The decompressed form of a downloaded metadata file, made by "gunzip" beside it.

#include <boost/asio/awaitable.hpp>
#include <string>

namespace qz {

/// The path that "gunzip <path>" leaves its output at: `path` less one trailing ".gz".
std::string decompressed_path(const std::string& path);

/// Makes sure the decompressed form of a downloaded metadata file exists (running "gunzip"
/// when nothing is there yet) and returns its path.
boost::asio::awaitable<std::string> decompress(std::string path);

}  // namespace qz
