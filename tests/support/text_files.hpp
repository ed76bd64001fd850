#pragma once
// Whole files as text for the parts of the report load, which must not stop on a file that is
// not there yet: one that cannot be read reads as empty.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qz::test {

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qz::test
