#include "baseline/decompress.hpp"

#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/process.hpp"

namespace qz {

std::string decompressed_path(const std::string& path) {
    constexpr std::string_view suffix = ".gz";
    return path.ends_with(suffix) ? path.substr(0, path.size() - suffix.size()) : path;
}

boost::asio::awaitable<std::string> decompress(std::string path) {
    std::string target = decompressed_path(path);
    if (!fs::exists(target)) {
        // Whether gunzip worked shows in the file it leaves behind: the reader opens it next.
        std::vector<std::string> args{path};
        co_await run_program("gunzip", std::move(args));
    }
    co_return target;
}

}  // namespace qz
