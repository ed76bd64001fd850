/*
 * Builds the message from the description, the path and the strerror text of the error number, and
 * keeps the number.
 */
#include "common/system_error.hpp"

#include <cstring>

namespace qz {

SystemError::SystemError(int error_number, const std::string& what, const std::string& path)
    : std::runtime_error(what + ": " + path + ": " + std::strerror(error_number)), error_number_(error_number) {}

}  // namespace qz
