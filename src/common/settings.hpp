#pragma once
// Installation settings and process-wide values fixed at start-up.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qz {

/// The installation settings, read once at start-up from the environment: the baseline
/// passphrase PASSWD from QZJUDGER_PASSWD, which is then removed from the environment so that
/// no child program inherits it (empty when the variable is not set; never logged or printed),
/// the memory in MiB that results waiting to be collected may hold from
/// QZJUDGER_MAX_WAITING_MIB, and the memory in MiB that request bodies being received may hold
/// together from QZJUDGER_MAX_RECEIVING_MIB (each from 0 up to 2^30), the disk in MiB that the
/// temporary files of the bodies past that memory may hold together from
/// QZJUDGER_MAX_RECEIVING_DISK_MIB (from 1 up to 2^30), and the largest request body in MiB that
/// the judge server accepts from QZJUDGER_MAX_BODY_MIB (from 1 up to 2^20, for reports of very
/// many packages). Each number is decimal digits alone (leading zeros allowed); anything else, a
/// blank or a sign included, or a number out of its range leaves the default.
class InstallSettings {
public:
    static constexpr std::size_t default_max_waiting_mib = 2048;
    static constexpr std::size_t default_max_receiving_mib = 1024;
    static constexpr std::size_t default_max_receiving_disk_mib = 8192;
    static constexpr std::size_t default_max_body_mib = 512;

    /// The limits of the judge server, as the settings were read.
    struct ServerLimits {
        std::size_t max_connections;
        std::size_t max_body_bytes;
        std::size_t max_receiving_bytes;
        std::size_t max_receiving_disk_bytes;
    };

    /// Reads the settings; returns the server's limits, which the judge server is built with,
    /// so that no server can be built from limits read before them.
    static ServerLimits load_from_environment();
    static const std::optional<std::string>& passwd() { return passwd_; }
    /// The passphrase, or a stop with a message when the setting is missing.
    static const std::string& require_passwd();
    static std::size_t max_waiting_bytes() { return max_waiting_mib_ << 20; }
    /// The fewest descriptors a judge run works with: below it the run stops before it installs
    /// anything, since it would run out of descriptors mid-way and leave collectors behind.
    static constexpr std::size_t least_descriptor_limit = 128;
    /// A stop with a message when the soft descriptor limit, as the settings were read (after its
    /// raise at start-up), is below least_descriptor_limit.
    static void require_descriptor_floor();
    /// The descriptors that connections to the judge server leave to the tool's own files, pipes
    /// and child programs, and the connections that may be open at once: from the descriptor
    /// limit, an eighth of it but at least 128 (at most half) kept back, the rest for
    /// connections.
    static std::size_t descriptor_reserve() { return descriptor_reserve_; }
    static std::size_t max_connections() { return max_connections_; }
    static std::size_t max_receiving_bytes() { return max_receiving_mib_ << 20; }
    static std::size_t max_receiving_disk_bytes() { return max_receiving_disk_mib_ << 20; }
    static std::size_t max_body_bytes() { return max_body_mib_ << 20; }

private:
    static void derive_connection_cap();

    static std::optional<std::string> passwd_;
    static std::size_t max_waiting_mib_;
    static std::size_t descriptor_limit_;
    static std::size_t descriptor_reserve_;
    static std::size_t max_connections_;
    static std::size_t max_receiving_mib_;
    static std::size_t max_receiving_disk_mib_;
    static std::size_t max_body_mib_;
};

/// The process argument list as the command-line parse leaves it: the plain words before "--"
/// and every argument after it. The judge server hands it to the HTTP server's option parser.
std::vector<std::string>& process_args();

}  // namespace qz
