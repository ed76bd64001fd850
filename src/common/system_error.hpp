#pragma once
// The error of the file layer and of the other system calls: errno and the path concerned.

#include <stdexcept>
#include <string>

namespace qz {

/// An error of the file layer, carrying errno and the path concerned; its what() is
/// "<what>: <path>: <strerror>".
class SystemError : public std::runtime_error {
public:
    SystemError(int error_number, const std::string& what, const std::string& path);
    int error_number() const noexcept { return error_number_; }

private:
    int error_number_;
};

}  // namespace qz
