// The judge server task: settings, base RPM list and baselines loaded, earlier host
// information cleared, then HTTP served.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "baseline/baseline.hpp"
#include "common/base.hpp"
#include "common/fs.hpp"
#include "common/logger.hpp"
#include "common/runtime.hpp"
#include "common/settings.hpp"
#include "common/utils.hpp"
#include "common/workdir.hpp"
#include "judger/collector_manager.hpp"
#include "judger/qzjudger.hpp"
#include "judger/sched.hpp"
#include "judger/scheduler.hpp"
#include "judger/servix/servix.hpp"

namespace qz {

QZJudger* Sched::judger = nullptr;

namespace {

// "baseline-site-1.4-OS-x86_64.json" -> " site 1.4 OS x86_64".
std::string baseline_version(const std::string& file_name) {
    std::vector<std::string> pieces = Utils::split(file_name, '-');
    const std::vector<std::string> last = Utils::split(pieces.back(), '.');
    if (last.size() < 2) {
        throw std::out_of_range("index error: the baseline file name " + file_name + " has no \".\" in its last part");
    }
    pieces.back() = last[last.size() - 2];
    std::string version;
    for (const auto& piece : pieces) {
        if (piece != "baseline") {
            version += " " + piece;
        }
    }
    return version;
}

void clear_host_info_cache(Logger& logger) {
    const std::string host_info_cache = std::string("./") + paths::host_info_cache;
    if (!fs::is_directory(host_info_cache)) {
        return;
    }
    try {
        // A link to a folder goes itself: the folder it points to is not this run's to empty.
        if (fs::is_symlink(host_info_cache)) {
            fs::remove_file(host_info_cache);
            return;
        }
        for (const auto& name : fs::list_dir(host_info_cache)) {
            fs::remove_file(host_info_cache + "/" + name);
        }
        if (::rmdir(host_info_cache.c_str()) != 0) {
            throw SystemError(errno, "Unable to remove directory", host_info_cache);
        }
    } catch (const std::exception& e) {
        // The error ends the server task; the log keeps it beside the printed message.
        logger.error(e.what());
        throw;
    }
}

// The request body limit: 512 MiB, or the MiB given in QZJUDGER_MAX_BODY_MIB (an installation
// setting for reports of very many packages).
servix::Config server_config() {
    servix::Config config;
    // A stop raised while a request is handled (a cipher failure) ends the process as it would
    // anywhere else, not the request with a 500.
    config.owner_exception = holds_stop;
    config.on_owner_exception = exit_on_stop;
    if (const char* text = std::getenv("QZJUDGER_MAX_BODY_MIB")) {
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && mib > 0 && mib <= (std::size_t{1} << 20)) {
            config.body_limit = static_cast<std::size_t>(mib) << 20;
        }
    }
    return config;
}

}  // namespace

servix::Server& Sched::server() {
    static servix::Server server(server_config());
    return server;
}

void Sched::set_up() {
    server().get("/", [](const servix::Request&) { return std::string("qzjudger is alive!"); });
    judger = new QZJudger();  // lives until the process ends, as every request task may use it
    server().post("/collect_info", [](const servix::Request& request) { judger->parse(request); });
}

boost::asio::awaitable<void> Sched::run(int port) {
    fs::make_dirs("log");
    server().set_request_log(servix::RequestLog::open_new());
    judger->init();
    co_await server().run(port, process_args());
}

boost::asio::awaitable<void> judge_server_task(Scheduler& scheduler) {
    scheduler.logger.info("Start judge server");
    co_await Sched::run(scheduler.collector_manager->server_port());
}

// Every value the judge reads is used as text (the ratio is read back from its text), so numbers
// keep the text written in the file: a baseline folder named 8.10 is not the number 8.1.
json::value QZJudger::read_yaml(const std::string& path) { return Base::read_yaml(path, YamlNumbers::as_written); }

void QZJudger::init() {
    load_config();
    BaseLine baseline(InstallSettings::require_passwd());
    load_baseline_info(baseline);
    clear_host_info_cache(*logger);
}

void QZJudger::load_config() {
    // As read_yaml reads: numbers keep their text.
    project_config = read_project_config(YamlNumbers::as_written, config_path);

    if (const json::value* folder = project_config.if_contains("repo_base_info_path")) {
        const std::string text = json_to_text(*folder);
        repo_base_info_path = (text.empty() ? std::string("/") : text) + "/";
    } else {
        repo_base_info_path = "./repo_base_info/";
    }

    const json::value* judger_config = project_config.if_contains("judger_config");
    if (judger_config == nullptr) {
        throw std::out_of_range("key not found: judger_config");
    }
    const json::value* ratio = nullptr;
    if (judger_config->is_object()) {
        ratio = judger_config->get_object().if_contains("similarity_ratio");
    } else if (!judger_config->is_array()) {
        throw std::runtime_error("judger_config is neither a mapping nor a sequence");
    }
    if (ratio != nullptr) {
        const std::string text = json_to_text(*ratio);
        char* end = nullptr;
        errno = 0;
        similarity_ratio = std::strtod(text.c_str(), &end);
        // The whole text must be the number (blanks around it aside).
        while (end != nullptr && *end == ' ') {
            ++end;
        }
        if (text.empty() || end == text.c_str() || *end != '\0') {
            throw std::invalid_argument("invalid similarity_ratio: \"" + text + "\"");
        }
    } else {
        similarity_ratio = 0.9;
    }

    const json::value rpm_list = Base::read_json(base_rpm_list_path);
    if (!rpm_list.is_array()) {
        throw std::runtime_error(base_rpm_list_path + ": the base RPM list is not a JSON array");
    }
    base_rpm_list = rpm_list.get_array();
}

void QZJudger::load_baseline_info(BaseLine& baseline) {
    auto table = std::make_shared<BaselinesTable>();
    if (!fs::is_directory(repo_base_info_path)) {
        logger->info("***Load baseline info failed.");
    } else {
        for (const auto& name : fs::list_dir(repo_base_info_path)) {
            if (!name.ends_with("json")) {
                continue;
            }
            const std::string version = baseline_version(name);
            logger->info("baseline_version:" + version);
            json::value data = baseline.read_data(repo_base_info_path + name);
            if (!data.is_object()) {
                throw std::runtime_error(repo_base_info_path + name + ": the baseline is not a JSON object");
            }
            table->set(version, std::move(data.get_object()));
        }
        logger->info("***Load baseline info sucessful.");
    }
    judge_input.set_base_data(std::move(table));
}

}  // namespace qz
