/*
 * Installs or removes the collector on the hosts of a JSON host list by running the deploy script
 * once per address, one run after another. create() is the only way to build a manager: the
 * constructor checks the script and sets its mode, then prepare_tools runs the helper programs.
 * deploy_collector reads and checks the file, counts every address (expanding "A~B" ranges)
 * against max_host_num before any run, then deploy_each runs the script per address and
 * print_totals reports the counts. Each run appends its address to one of four result vectors that
 * are never cleared. An uninstall pass skips the addresses already in install_failed_hosts_, so
 * that filter only works after an install pass on the same manager.
 */
#include "judger/collector_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "common/base.hpp"
#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/logger.hpp"
#include "common/process.hpp"
#include "common/system_error.hpp"
#include "common/utils.hpp"
#include "common/workdir.hpp"
#include "judger/progress_printer.hpp"

namespace qz {

namespace asio = boost::asio;

namespace {

// Used for out-of-range ports, reversed or whole-space ranges and host counts beyond 32 bits, so
// callers see one exception type for all of them.
[[noreturn]] void overflow() { throw std::overflow_error("Arithmetic overflow"); }

// A key with exactly one "~" is a range; any other key (two or more "~" included) is an address.
std::optional<std::pair<std::string, std::string>> split_range(const std::string& key) {
    // The key "~" alone splits into two empty texts, which then go to the address parser.
    if (std::count(key.begin(), key.end(), '~') != 1) {
        return std::nullopt;
    }
    const auto tilde = key.find('~');
    return std::make_pair(key.substr(0, tilde), key.substr(tilde + 1));
}

// The returned reference points into `object` and is valid only while that object lives.
const json::value& require_member(const json::object& object, const char* name, const std::string& path) {
    const json::value* value = object.if_contains(name);
    if (value == nullptr) {
        throw std::runtime_error(path + ": missing key \"" + name + "\"");
    }
    return *value;
}

}  // namespace

// Runs before any coroutine, so a missing script or a failed chmod makes create() throw before
// prepare_tools.
CollectorManager::CollectorManager() : logger_(Logger::get_logger()) {
    if (!fs::exists(paths::deploy_script)) {
        throw std::runtime_error("deploy_collector.sh is not exist!");
    }
    if (::chmod(paths::deploy_script, 0755) != 0) {
        throw SystemError(errno, "Error changing permissions", paths::deploy_script);
    }
}

// The manager is handed out only after every preparation program has finished.
asio::awaitable<std::unique_ptr<CollectorManager>> CollectorManager::create() {
    std::unique_ptr<CollectorManager> manager(new CollectorManager());
    co_await manager->prepare_tools();
    co_return manager;
}

asio::awaitable<void> CollectorManager::prepare_tools() {
    // Scripts edited on Windows break on their carriage returns, and the script drives ssh through
    // expect. Neither step is essential: a host without these programs just goes on.
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"dos2unix", {paths::deploy_script}},
        {"dos2unix", {"collector/start_collector.sh"}},
        {"yum", {"install", "-y", "expect"}},
    };
    // The programs run in order, each to its end, before the next starts.
    for (const auto& [program, args] : commands) {
        co_await run_program(program, args);
    }
}

asio::awaitable<void> CollectorManager::deploy_collector(std::string host_list_path, std::string action) {
    // Read first, so a bad file fails before the start banner is printed.
    HostList list = read_host_list(host_list_path);

    std::cout << "\n=============== " << action << " collector start... ===============\n" << std::flush;

    // Every range is counted, and so every bad range fails, before the first script run.
    const std::int32_t host_num = get_host_ip_num(list.hosts);
    if (host_num > max_host_num_) {
        throw std::runtime_error("The host num " + std::to_string(host_num) + " exceeds the upper limit " +
                                 std::to_string(max_host_num_));
    }
    co_await deploy_each(std::move(list.hosts), std::move(list.machine_info), action, host_num);
    // The counts are vector sizes that build up over passes, so a second install pass also counts
    // the first pass's hosts.
    print_totals(action);
}

CollectorManager::HostList CollectorManager::read_host_list(const std::string& path) {
    json::value document = get_host_list(path);
    if (!document.is_object()) {
        throw std::runtime_error(path + ": the host list is not a JSON object");
    }
    json::object& top = document.as_object();
    const json::value& machine_info = require_member(top, "get_machine_info", path);
    // Only checks presence; the mutable reference from at() is what lets the hosts be moved out
    // below.
    require_member(top, "host_list", path);
    json::value& host_list = top.at("host_list");
    HostList list;
    // Turned into text once; every install run gets the same text.
    list.machine_info = json_to_text(machine_info);
    if (!host_list.is_object()) {
        throw std::runtime_error("Invalid host info config.");
    }
    list.hosts = std::move(host_list.as_object());
    return list;
}

asio::awaitable<void> CollectorManager::deploy_each(json::object host_list, std::string machine_info,
                                                    std::string action, std::int32_t host_num) {
    // Any other action throws only at the first address. With no addresses, deploy_each returns
    // and print_totals throws instead.
    const bool install = action == "install";
    const bool uninstall = action == "uninstall";
    // The install outcome is settled before the uninstall pass begins.
    std::unordered_set<std::string> not_installed;
    if (uninstall) {
        // Copied into a set for fast lookups. This pass's results go to the uninstall vectors, so
        // the set does not change during the pass.
        not_installed.insert(install_failed_hosts_.begin(), install_failed_hosts_.end());
    }

    // host_num also counts non-object entries and skipped addresses, which never tick, so the bar
    // may fall short of its total.
    ProgressPrinter bar(host_num);
    for (const json::key_value_pair& member : host_list) {
        // Skipped here, though get_host_ip_num counted it.
        if (!member.value().is_object()) {
            continue;
        }
        const json::object& entry = member.value().get_object();
        const std::string key(member.key());
        std::vector<std::string> addresses;
        // get_host_ip_num has already rejected reversed ranges, so an expanded range here holds at
        // least one address.
        if (auto range = split_range(key)) {
            addresses = get_ip_list_from_range(range->first, range->second);
        } else {
            addresses.push_back(key);
        }
        for (const std::string& address : addresses) {
            if (install) {
                co_await install_collector(address, entry, machine_info);
            } else if (uninstall) {
                if (not_installed.contains(address)) {
                    continue;
                }
                co_await remove_collector(address, entry);
            } else {
                throw std::runtime_error("Invalid action for collector.");
            }
            bar.tick(1);
        }
    }
    // Closes a bar that skipped entries kept from reaching its total.
    if (!bar.is_done()) {
        bar.done();
    }
}

void CollectorManager::print_totals(const std::string& action) const {
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    if (action == "install") {
        succeeded = install_succeed_hosts_.size();
        failed = install_failed_hosts_.size();
    } else if (action == "uninstall") {
        succeeded = uninstall_succeed_hosts_.size();
        failed = uninstall_failed_hosts_.size();
    } else {
        throw std::runtime_error("Invalid action for collector.");
    }
    std::cout << "\n--------------- Succeed:" << succeeded << ", Failed:" << failed << " ---------------";
    std::cout << "\n=============== " << action << " collector complete ===============\n" << std::flush;
}

asio::awaitable<void> CollectorManager::install_collector(std::string address, json::object entry,
                                                          std::string machine_info) {
    // A payload missing at this point throws mid-pass; the addresses recorded earlier keep their
    // results.
    get_collector_md5sum();
    Login login = login_of(entry, address);
    // The script reads these arguments by position. The sums go aarch64 first, then x86_64, then
    // the RPM list.
    std::vector<std::string> args = {
        "install",
        collector_install_path_,
        std::move(machine_info),
        server_ip_ + ":" + std::to_string(server_port_),
        collector_md5sum_.at("collector_aarch64"),
        collector_md5sum_.at("collector_x86_64"),
        collector_md5sum_.at("base_rpm_list.json"),
        address,
        std::move(login.ssh_port),
        std::move(login.user_name),
        std::move(login.password),
    };
    // A failed run is recorded and the pass continues.
    const bool succeeded = co_await run_deploy_script(std::move(args));
    (succeeded ? install_succeed_hosts_ : install_failed_hosts_).push_back(std::move(address));
}

asio::awaitable<void> CollectorManager::remove_collector(std::string address, json::object entry) {
    Login login = login_of(entry, address);
    std::vector<std::string> args = {
        "uninstall",
        collector_install_path_,
        address,
        std::move(login.ssh_port),
        std::move(login.user_name),
        std::move(login.password),
    };
    const bool succeeded = co_await run_deploy_script(std::move(args));
    (succeeded ? uninstall_succeed_hosts_ : uninstall_failed_hosts_).push_back(std::move(address));
}

asio::awaitable<bool> CollectorManager::run_deploy_script(std::vector<std::string> args) {
    // The arguments hold the password: they are handed to the script and never logged.
    const ProgramResult result = co_await run_program(std::string("./") + paths::deploy_script, std::move(args));
    logger_.debug(result.output);
    // A run ended by a signal reports 128 + the signal number, so it counts as failed.
    co_return result.started&& result.exit_code == 0;
}

CollectorManager::Login CollectorManager::login_of(const json::object& entry, const std::string& address) {
    Login login;
    // The port is read first, so a non-integer "ssh_port" throws before the user and password are
    // read.
    login.ssh_port = get_ssh_port(entry, address);
    const json::value* user = entry.if_contains("user_name");
    // A non-text value is turned into its JSON text; the password stays empty when absent.
    login.user_name = user != nullptr ? json_to_text(*user) : "root";
    const json::value* password = entry.if_contains("password");
    if (password != nullptr) {
        login.password = json_to_text(*password);
    }
    return login;
}

std::string CollectorManager::get_ssh_port(const json::object& entry, const std::string& address) {
    std::int32_t port = 22;
    if (const json::value* value = entry.if_contains("ssh_port")) {
        // Example: 70000 fits in 32 bits, fails the port check below and becomes "22"; 3000000000
        // overflows here; a text such as "2222" throws.
        if (value->is_int64()) {
            const std::int64_t wide = value->get_int64();
            if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
                overflow();
            }
            port = static_cast<std::int32_t>(wide);
        } else if (value->is_uint64()) {
            overflow();
        } else {
            throw std::runtime_error("ssh_port of " + address + " is not an integer: " + to_json_text(*value));
        }
    }
    if (Utils::is_valid_port(port)) {
        return std::to_string(port);
    }
    logger_.error("Invalid ssh port " + std::to_string(port) + " for " + address);
    return "22";
}

void CollectorManager::get_collector_md5sum() {
    // Every file is checked before any hashing, so a missing file leaves the earlier sums in
    // place.
    static const std::pair<const char*, const char*> payloads[] = {
        {"collector/collector_x86_64", "Collector x86 file not exist."},
        {"collector/collector_aarch64", "Collector aarch64 file not exist."},
        {paths::base_rpm_list, "Base binary rpm list not exist."},
    };
    for (const auto& [path, missing] : payloads) {
        if (!fs::exists(path)) {
            throw std::runtime_error(missing);
        }
    }
    // Hashed before every install run: a payload replaced during the pass goes out with its new sum.
    collector_md5sum_["collector_x86_64"] = md5_file_hex("collector/collector_x86_64");
    collector_md5sum_["collector_aarch64"] = md5_file_hex("collector/collector_aarch64");
    collector_md5sum_["base_rpm_list.json"] = md5_file_hex(paths::base_rpm_list);
}

json::value CollectorManager::get_host_list(const std::string& path) { return Base::read_json(path); }

std::int32_t CollectorManager::get_host_ip_num(const json::object& host_list) {
    // Summed in 64 bits and checked after each key. One range adds at most 2^32 - 1, so the sum
    // cannot wrap before the check.
    std::int64_t count = 0;
    for (const json::key_value_pair& member : host_list) {
        const std::string key(member.key());
        if (auto range = split_range(key)) {
            count += get_ip_range_num(range->first, range->second);
        } else {
            count += 1;
        }
        if (count > std::numeric_limits<std::int32_t>::max()) {
            overflow();
        }
    }
    return static_cast<std::int32_t>(count);
}

std::uint32_t CollectorManager::get_ip_range_num(const std::string& start, const std::string& end) {
    // The end is parsed first, so a bad end raises the parser's error even when the start is bad
    // too.
    const std::uint32_t last = Utils::ip_to_num(end);
    const std::uint32_t first = Utils::ip_to_num(start);
    if (last < first || last - first == std::numeric_limits<std::uint32_t>::max()) {
        overflow();
    }
    return last - first + 1;
}

std::vector<std::string> CollectorManager::get_ip_list_from_range(const std::string& start, const std::string& end) {
    const std::uint64_t first = Utils::ip_to_num(start);
    const std::uint64_t last = Utils::ip_to_num(end);
    std::vector<std::string> addresses;
    if (last >= first) {
        addresses.reserve(static_cast<std::size_t>(last - first + 1));
    }
    for (std::uint64_t number = first; number <= last; ++number) {
        addresses.push_back(Utils::num_to_ip(static_cast<std::uint32_t>(number)));
    }
    return addresses;
}

}  // namespace qz
