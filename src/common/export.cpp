#include "common/export.hpp"

#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/process.hpp"

#include <chrono>
#include <iostream>
#include <sys/stat.h>

namespace qz {

Logger* Export::mylogger = nullptr;

namespace {

Logger& export_logger() {
    return Export::mylogger != nullptr ? *Export::mylogger : Logger::get_logger();
}

bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void report_failure(const std::string& path) {
    const std::string message = "Decrypt file: " + path + " failed";
    std::cout << message << std::endl;
    export_logger().error(message);
}

}  // namespace

boost::asio::awaitable<void> Export::export_dirs(std::string source, std::string export_path, std::string name,
                                                 std::string passwd) {
    if (!fs::is_directory(source) || fs::list_dir(source).empty()) {
        const std::string message = "The " + name + " info is empty. Nothing to export.";
        std::cout << message << std::endl;
        export_logger().error(message);
        co_return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string temp = std::to_string(seconds) + name;

    std::vector<std::string> mkdir_args{temp};
    co_await run_program("mkdir", std::move(mkdir_args));

    std::vector<std::string> cp_args{"-rf"};
    for (const auto& entry : fs::list_dir(source)) {
        if (!entry.empty() && entry[0] != '.') {
            cp_args.push_back(source + "/" + entry);
        }
    }
    if (cp_args.size() > 1) {
        cp_args.push_back(temp);
        co_await run_program("cp", std::move(cp_args));
    }

    decrypt_dirs(temp, passwd);

    std::vector<std::string> mkdir_p_args{"-p", export_path};
    co_await run_program("mkdir", std::move(mkdir_p_args));
    std::vector<std::string> tar_args{"-czvf", export_path + "/" + temp + ".tar.gz", temp};
    co_await run_program("tar", std::move(tar_args));
    std::vector<std::string> rm_args{"-rf", temp};
    co_await run_program("rm", std::move(rm_args));

    export_logger().debug("export  " + name + " info succeed.");
}

void Export::decrypt_dirs(const std::string& path, const std::string& passwd) {
    if (is_symlink(path)) {
        report_failure(path);
        return;
    }
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::list_dir(path)) {
            decrypt_dirs(path + "/" + entry, passwd);
        }
        return;
    }
    if (!JudgerFile::decrypt_read_file(path, passwd)) {
        report_failure(path);
        return;
    }
    fs::remove_file(path);
    fs::write_file(path, JudgerFile::get_buff());
}

}  // namespace qz
