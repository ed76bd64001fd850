/*
 * Reads a decompressed file-list document as plain text lines and collects, for each package name
 * in `wanted_`, the text of its file elements. `for_each_line` streams the file and feeds each
 * line to a small state machine in `read_decompressed`. A package start line sets the current name
 * and, for a wanted name, opens a fresh array. File lines are kept only while inside a wanted
 * package. The package end line stores the array under the name. `read_filelists_xml` first makes
 * sure a decompressed copy exists.
 */
#include "baseline/filelists_reader.hpp"

#include <cstring>
#include <stdexcept>

#include "baseline/decompress.hpp"
#include "common/fs.hpp"
#include "common/regex.hpp"

namespace qz {

// `wanted_` is built from the member `package_names`, not from the moved-from argument, which
// works only because `package_names` is declared before `wanted_`; later edits to `package_names`
// do not change the set.
FilelistsReader::FilelistsReader(std::vector<std::string> package_names_in)
    : package_names(std::move(package_names_in)), wanted_(package_names.begin(), package_names.end()) {}

namespace {

/// Calls `on_line` for every line of a file, without its line feed or a carriage return
/// before it. The file is read in pieces, never held whole.
template <typename OnLine>
void for_each_line(const std::string& path, OnLine on_line) {
    fs::FileReader in(path);
    std::string buffer;
    std::string carry;
    // Pieces are 1 MiB (1 << 20 bytes); a longer line simply grows across several pieces in
    // `carry`.
    buffer.resize(1 << 20);
    // The loop ends when `read_some` returns 0.
    while (const std::size_t n = in.read_some(buffer.data(), buffer.size())) {
        std::string_view chunk(buffer.data(), n);
        for (;;) {
            const auto* feed = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
            if (feed == nullptr) {
                // The unfinished tail of a piece waits in `carry` for the rest of its line in the
                // next piece.
                carry.append(chunk);
                break;
            }
            std::string_view line = chunk.substr(0, static_cast<std::size_t>(feed - chunk.data()));
            chunk.remove_prefix(line.size() + 1);
            // When part of the line came from an earlier piece, `line` is made to view `carry`:
            // for example "ab" then "c\n" gives "abc". `carry` is cleared after `on_line` returns,
            // so `on_line` must copy anything it keeps.
            if (!carry.empty()) {
                carry.append(line);
                line = carry;
            }
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            on_line(line);
            carry.clear();
        }
    }
    // The last line gets through even without a closing line feed.
    if (!carry.empty()) {
        on_line(std::string_view(carry));
    }
}

// Uses the offsets of group 1, which every pattern used with it has.
std::string capture(const Regex::Match& match, std::string_view line) {
    return std::string(line.substr(match.group_begin[1], match.group_end[1] - match.group_begin[1]));
}

}  // namespace

FileLists FilelistsReader::read_decompressed(const std::string& path) {
    // Byte by byte: the patterns are ASCII, so every UTF-8 line gives the same captures as in
    // UTF-8 mode, and a name in another encoding (Latin-1 in older packages) is taken as written.
    constexpr auto bytes = Regex::Encoding::bytes;
    // Compiled once and shared by every call; group 1 of each `find` pattern is the captured text.
    static const Regex package_name(R"(name=\"(\S+)\")", 0, bytes);
    static const Regex file_line(R"(^\s+<file>)", 0, bytes);
    static const Regex file_text(R"(<file>(.+)</file>)", 0, bytes);
    static const Regex typed_file_line(R"(^\s+<file type=)", 0, bytes);
    static const Regex typed_file_text(R"(<file type=.+>(.+)</file>)", 0, bytes);

    FileLists result;
    bool in_package = false;
    std::string name;
    json::array files;
    for_each_line(path, [&](std::string_view line) {
        // Matched only at column 0. The name is recorded even for an unwanted package, but only a
        // wanted one opens an array.
        if (line.starts_with("<package pkgid=")) {
            const Regex::Match match = package_name.find(line);
            if (!match.found) {
                throw std::runtime_error("No package name in the file-list line: " + std::string(line));
            }
            name = capture(match, line);
            if (wanted_.count(name) != 0) {
                files = json::array();
                in_package = true;
            }
        } else if (!in_package) {
            return;
        } else if (file_line.search(line)) {
            const Regex::Match match = file_text.find(line);
            if (!match.found) {
                throw std::runtime_error("No file in the file-list line: " + std::string(line));
            }
            files.emplace_back(capture(match, line));
        } else if (typed_file_line.search(line)) {
            const Regex::Match match = typed_file_text.find(line);
            if (!match.found) {
                throw std::runtime_error("No file in the file-list line: " + std::string(line));
            }
            files.emplace_back(capture(match, line));
        } else if (line.starts_with("</package>")) {
            in_package = false;
            result[name] = std::move(files);
            files = json::array();
        }
    });
    return result;
}

boost::asio::awaitable<FileLists> FilelistsReader::read_filelists_xml(std::string path) {
    const std::string decompressed = co_await decompress(std::move(path));
    co_return read_decompressed(decompressed);
}

}  // namespace qz
