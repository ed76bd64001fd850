#pragma once
// Installs the collector on every host of a host list, and removes it again, through the
// companion script "collector/deploy_collector.sh".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace qz {

class Logger;

/// Runs the deploy script once per host address, strictly one run after another, and keeps the
/// outcome of every run. Only the script's exit code (0 is success) and its standard output (logged
/// at Debug) are used. A host's password goes to the script as an argument and nowhere else.
///
/// Host list file: a JSON object with "get_machine_info" (any value, handed to every install run as
/// text) and "host_list" (host key -> host entry). A host key is one address, passed on as written,
/// or, when it holds exactly one "~", an inclusive IPv4 range "A~B". A host entry may give
/// "ssh_port" (22), "user_name" ("root") and "password" (empty).
class CollectorManager {
public:
    /// Checks that the deploy script exists ("deploy_collector.sh is not exist!"), makes it 0755,
    /// then runs "dos2unix" on the deploy and start scripts and "yum install -y expect", each to
    /// its end; their output and status are dropped and a program that cannot start is passed over.
    static boost::asio::awaitable<std::unique_ptr<CollectorManager>> create();

    CollectorManager(const CollectorManager&) = delete;
    CollectorManager& operator=(const CollectorManager&) = delete;

    void set_server_ip(std::string value) { server_ip_ = std::move(value); }
    void set_server_port(std::int32_t value) { server_port_ = value; }
    void set_collector_install_path(std::string value) { collector_install_path_ = std::move(value); }
    void set_max_host_num(std::int32_t value) { max_host_num_ = value; }

    const std::string& server_ip() const { return server_ip_; }
    std::int32_t server_port() const { return server_port_; }
    const std::string& collector_install_path() const { return collector_install_path_; }
    std::int32_t max_host_num() const { return max_host_num_; }

    /// One pass over the host list with `action` "install" or "uninstall": prints the start banner,
    /// checks the host number against max_host_num, runs the script per address with a progress
    /// bar, then prints the Succeed/Failed line and the closing banner. The uninstall pass leaves
    /// out the addresses whose install failed. Errors (bad host list, bad range, too many hosts,
    /// missing payload, bad action) end the pass; a failed script run does not.
    boost::asio::awaitable<void> deploy_collector(std::string host_list_path, std::string action);

    /// One install run; the address goes to install_succeed_hosts or install_failed_hosts.
    boost::asio::awaitable<void> install_collector(std::string address, json::object entry, std::string machine_info);
    /// One uninstall run; the address goes to uninstall_succeed_hosts or uninstall_failed_hosts.
    boost::asio::awaitable<void> remove_collector(std::string address, json::object entry);

    /// "ssh_port" of the entry (22 when absent) as decimal text; a port outside 0..65535 is logged
    /// and replaced by "22". A value that is not a 32-bit JSON integer raises.
    std::string get_ssh_port(const json::object& entry, const std::string& address);

    /// Checks the two collector programs and the base RPM list and hashes them anew.
    void get_collector_md5sum();

    static json::value get_host_list(const std::string& path);
    /// Number of addresses the host list names, non-object entries included; raises
    /// std::overflow_error beyond the 32-bit signed range.
    static std::int32_t get_host_ip_num(const json::object& host_list);
    /// Size of the range start..end; raises std::overflow_error when end is below start or the
    /// range is the whole address space, and the address parser's error for a bad end.
    static std::uint32_t get_ip_range_num(const std::string& start, const std::string& end);
    /// The addresses start..end in ascending order, as normalised dotted quads.
    static std::vector<std::string> get_ip_list_from_range(const std::string& start, const std::string& end);

    const std::vector<std::string>& install_succeed_hosts() const { return install_succeed_hosts_; }
    const std::vector<std::string>& install_failed_hosts() const { return install_failed_hosts_; }
    const std::vector<std::string>& uninstall_succeed_hosts() const { return uninstall_succeed_hosts_; }
    const std::vector<std::string>& uninstall_failed_hosts() const { return uninstall_failed_hosts_; }
    /// "collector_x86_64", "collector_aarch64" and "base_rpm_list.json" to the lower-case hex MD5.
    const std::map<std::string, std::string>& collector_md5sum() const { return collector_md5sum_; }

private:
    CollectorManager();

    struct Login {
        std::string ssh_port;
        std::string user_name;
        std::string password;
    };
    Login login_of(const json::object& entry, const std::string& address);

    /// A host list file, read and checked: "get_machine_info" as text and "host_list".
    struct HostList {
        std::string machine_info;
        json::object hosts;
    };
    /// Raises when the file is no JSON object, lacks either member, or its "host_list" is no object.
    static HostList read_host_list(const std::string& path);
    /// The script runs of one pass, address by address, with a progress bar of `host_num` ticks.
    boost::asio::awaitable<void> deploy_each(json::object host_list, std::string machine_info, std::string action,
                                             std::int32_t host_num);
    /// The Succeed/Failed line of the pass and its closing banner; raises for a bad action.
    void print_totals(const std::string& action) const;
    boost::asio::awaitable<void> prepare_tools();
    /// Runs the script with `args`; true when it started and exited with 0.
    boost::asio::awaitable<bool> run_deploy_script(std::vector<std::string> args);

    Logger& logger_;
    std::vector<std::string> install_succeed_hosts_;
    std::vector<std::string> install_failed_hosts_;
    std::vector<std::string> uninstall_succeed_hosts_;
    std::vector<std::string> uninstall_failed_hosts_;
    std::string server_ip_;
    std::int32_t server_port_ = 0;
    std::map<std::string, std::string> collector_md5sum_;
    std::string collector_install_path_;
    std::int32_t max_host_num_ = 1000;
};

}  // namespace qz
