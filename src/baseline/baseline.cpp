#include "baseline/baseline.hpp"

#include "common/logger.hpp"

#include <iostream>

namespace qz {

BaseLine::BaseLine(std::string passwd_in)
    : passwd(std::move(passwd_in)),
      arch_list{"aarch64", "x86_64"},
      config_path("./config/project.yml"),
      base_rpm_list_path("./config/base_rpm_list.json"),
      logger(&Logger::get_logger()) {}

boost::asio::awaitable<void> BaseLine::run() {
    std::cout << "The action baseline is not available in this build." << std::endl;
    co_return;
}

}  // namespace qz
