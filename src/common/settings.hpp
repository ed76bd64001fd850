#pragma once
// Installation settings and process-wide values fixed at start-up.

#include <optional>
#include <string>
#include <vector>

namespace qz {

/// The baseline passphrase PASSWD, read once at start-up from the environment variable
/// QZJUDGER_PASSWD, which is then removed from the environment, so that no child program
/// inherits it; empty when the variable is not set. Never logged or printed.
class InstallSettings {
public:
    static void load_from_environment();
    static const std::optional<std::string>& passwd() { return passwd_; }
    /// The passphrase, or a stop with a message when the setting is missing.
    static const std::string& require_passwd();

private:
    static std::optional<std::string> passwd_;
};

/// The process argument list as the command-line parse leaves it: the plain words before "--"
/// and every argument after it. The judge server hands it to the HTTP server's option parser.
std::vector<std::string>& process_args();

}  // namespace qz
