#pragma once
// The baseline builder object: passphrase, architectures, folders and the lists of one run.

#include "common/base.hpp"
#include "common/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace qz {

class Logger;

class BaseLine : public Base {
public:
    explicit BaseLine(std::string passwd);

    /// The action "baseline": every configured entry, folder and architecture becomes a
    /// baseline file, then the working directory is packed into "baselined_qzjudger.zip".
    boost::asio::awaitable<void> run();

    std::string passwd;
    std::vector<std::string> arch_list;
    std::string gpg_id;
    std::string repo_base_info_path;
    std::string repo_download_path;
    std::string config_path;
    std::string base_rpm_list_path;
    std::vector<std::string> base_rpm_list;
    std::vector<std::string> package_names;
    json::object project_config;
    Logger* logger;
};

}  // namespace qz
