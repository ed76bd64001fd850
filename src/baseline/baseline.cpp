#include "baseline/baseline.hpp"

#include <iostream>

#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/runtime.hpp"
#include "common/workdir.hpp"

namespace qz {

BaseLine::BaseLine(std::string passwd_in)
    : passwd(std::move(passwd_in)),
      arch_list{"aarch64", "x86_64"},
      config_path(paths::project_config),
      base_rpm_list_path(paths::base_rpm_list),
      logger(&Logger::get_logger()) {}

void BaseLine::print_info(const std::string& text) {
    std::cout << "info: " << text << std::endl;
    logger->info(text);
}

void BaseLine::print_error(const std::string& text) {
    std::cout << "error: " << text << std::endl;
    logger->error(text);
}

void BaseLine::stop_with_error(const std::string& text) {
    throw Stop{.text = "error: " + text + "\n", .log_severity = Severity::Error, .log_message = text};
}

json::value BaseLine::read_data(const std::string& path) {
    if (!fs::is_regular_file(path)) {
        stop_with_error(path + " is not exists.");
    }
    if (!JudgerFile::decrypt_read_file(path, passwd)) {
        const std::string message = "Decrypt file: " + path + " failed";
        throw Stop{.text = message + "\n", .log_severity = Severity::Error, .log_message = message};
    }
    // Taken at once: the next successful read anywhere replaces the buffer.
    return parse_json(JudgerFile::get_buff());
}

}  // namespace qz
