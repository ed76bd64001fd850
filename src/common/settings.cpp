#include "common/settings.hpp"

#include <cstdlib>

#include "common/runtime.hpp"

namespace qz {

std::optional<std::string> InstallSettings::passwd_;

void InstallSettings::load_from_environment() {
    const char* value = std::getenv("QZJUDGER_PASSWD");
    if (value != nullptr) {
        passwd_ = value;
        // Every child program (the deploy script, wget, gpg, tar) inherits the environment:
        // the passphrase leaves it once it is held here.
        ::unsetenv("QZJUDGER_PASSWD");
    } else {
        passwd_.reset();
    }
}

const std::string& InstallSettings::require_passwd() {
    if (!passwd_) {
        const std::string message =
            "the baseline passphrase PASSWD is not set: set the environment variable QZJUDGER_PASSWD.";
        throw Stop{.text = "ERROR: " + message + "\n", .log_severity = Severity::Error, .log_message = message};
    }
    return *passwd_;
}

std::vector<std::string>& process_args() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace qz
