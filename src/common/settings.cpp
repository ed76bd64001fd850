#include "common/settings.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/stop.hpp"

namespace qz {

std::optional<std::string> InstallSettings::passwd_;
std::size_t InstallSettings::max_waiting_mib_ = default_max_waiting_mib;
std::size_t InstallSettings::descriptor_limit_ = 1024;
std::size_t InstallSettings::descriptor_reserve_ = 128;
std::size_t InstallSettings::max_connections_ = 1024 - 128;
std::size_t InstallSettings::max_receiving_mib_ = default_max_receiving_mib;
std::size_t InstallSettings::max_receiving_disk_mib_ = default_max_receiving_disk_mib;
std::size_t InstallSettings::max_body_mib_ = default_max_body_mib;

namespace {

// A size in MiB from the environment variable `name`: decimal digits alone (leading zeros
// allowed) making a number from `least` to `most`; `fallback` when the variable is unset or holds
// anything else, a blank or a sign included.
std::size_t mib_setting(const char* name, std::size_t least, std::size_t most, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return fallback;
    }
    // from_chars takes neither blanks nor a sign for an unsigned number, and reports an overflow.
    const std::string_view digits(text);
    std::uint64_t mib = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), mib);
    if (error == std::errc{} && end == digits.data() + digits.size() && mib >= least && mib <= most) {
        return static_cast<std::size_t>(mib);
    }
    return fallback;
}

}  // namespace

InstallSettings::ServerLimits InstallSettings::load_from_environment() {
    const char* value = std::getenv("QZJUDGER_PASSWD");
    if (value != nullptr) {
        passwd_ = value;
        // Every child program (the deploy script, wget, gpg, tar) inherits the environment:
        // the passphrase leaves it once it is held here.
        ::unsetenv("QZJUDGER_PASSWD");
    } else {
        passwd_.reset();
    }
    constexpr std::size_t most_budget_mib = std::size_t{1} << 30;
    // 0 is a budget too: every waiting result goes to the spool.
    max_waiting_mib_ = mib_setting("QZJUDGER_MAX_WAITING_MIB", 0, most_budget_mib, default_max_waiting_mib);
    // 0 receives one body at a time.
    max_receiving_mib_ = mib_setting("QZJUDGER_MAX_RECEIVING_MIB", 0, most_budget_mib, default_max_receiving_mib);
    // No disk at all would answer 500 to every body past the memory budget.
    max_receiving_disk_mib_ =
        mib_setting("QZJUDGER_MAX_RECEIVING_DISK_MIB", 1, most_budget_mib, default_max_receiving_disk_mib);
    // A body limit of 0 would refuse every report.
    max_body_mib_ = mib_setting("QZJUDGER_MAX_BODY_MIB", 1, std::size_t{1} << 20, default_max_body_mib);
    derive_connection_cap();
    return {.max_connections = max_connections(),
            .max_body_bytes = max_body_bytes(),
            .max_receiving_bytes = max_receiving_bytes(),
            .max_receiving_disk_bytes = max_receiving_disk_bytes()};
}

void InstallSettings::derive_connection_cap() {
    rlimit limit{};
    const rlim_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    // A run needs a few dozen descriptors of its own at any moment (logs, the file being read
    // or written, a child's pipe); the rest of the reserve is margin.
    const auto total = static_cast<std::size_t>(descriptors);
    descriptor_limit_ = total;
    descriptor_reserve_ = std::min(std::max<std::size_t>(128, total / 8), total / 2);
    max_connections_ = total - descriptor_reserve_;
}

void InstallSettings::require_descriptor_floor() {
    if (descriptor_limit_ < least_descriptor_limit) {
        const std::string message = "the limit on open descriptors is " + std::to_string(descriptor_limit_) +
                                    ", and a judge run needs at least " + std::to_string(least_descriptor_limit) +
                                    ": raise the hard limit (ulimit -Hn).";
        throw error_stop("ERROR: ", message);
    }
}

const std::string& InstallSettings::require_passwd() {
    if (!passwd_) {
        const std::string message =
            "the baseline passphrase PASSWD is not set: set the environment variable QZJUDGER_PASSWD.";
        throw error_stop("ERROR: ", message);
    }
    return *passwd_;
}

std::vector<std::string>& process_args() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace qz
