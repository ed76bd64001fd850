/*
 * Gives JudgerFile::zip_dirs a body that always throws, reporting zip archives unavailable.
 */
#include "common/judger_file.hpp"

#include <stdexcept>

namespace qz {

void JudgerFile::zip_dirs(const std::string&, const std::string&) {
    throw std::runtime_error("zip archives are not available in this build");
}

}  // namespace qz
