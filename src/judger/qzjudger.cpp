// The judge object: its start-up (settings, base RPM list and baselines loaded, earlier host
// information cleared), its handling of one collector report (read, stored, judged and handed to
// the judge run) and the comparison's entry points, whose rules are in compare.cpp.

#include "judger/qzjudger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "baseline/baseline.hpp"
#include "common/base.hpp"
#include "common/baseline_commit.hpp"
#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/settings.hpp"
#include "common/system_error.hpp"
#include "common/utils.hpp"
#include "common/workdir.hpp"
#include "judger/compare.hpp"
#include "judger/compare_log.hpp"
#include "judger/judge_labels.hpp"
#include "judger/log_text.hpp"
#include "judger/report_dumper.hpp"
#include "judger/scheduler.hpp"
#include "judger/servix/servix.hpp"

namespace qz {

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

// Compact JSON of a text, as the serializer writes it inside a larger document.
std::string json_string_text(std::string_view text) { return json::serialize(json::string_view(text)); }

// A parsed report as a judge input of its own, sharing the baselines table `base_data`.
JudgeInput accept_report(json::value parsed, const std::shared_ptr<const BaselinesTable>& base_data, Logger& logger) {
    if (!parsed.is_object()) {
        throw std::invalid_argument("the report is not a JSON object");
    }
    // The text is made before the members move into the judge input; it is logged only once the
    // report has been accepted as a judge input. It is written after its prefix and handed to the
    // logger, never copied: it is about as long as the report.
    std::string received_text = "recvdata: ";
    {
        TextOut out(received_text);
        put_map(out, parsed.get_object());
    }

    JudgeInput input;
    input.set_base_data(base_data);
    input.set_recv_data(std::move(parsed.get_object()));
    logger.debug(std::move(received_text));
    if (!fs::is_plain_path_component(input.host_ip)) {
        // Escaped here, not only where the request log writes it: a NUL would end the message.
        throw std::invalid_argument("the host_ip \"" + escape_controls(input.host_ip) + "\" cannot name a file");
    }
    return input;
}

}  // namespace

QZJudger::QZJudger() : logger(&Logger::get_logger()) {}

const std::vector<std::string>& QZJudger::match_results() {
    static const std::vector<std::string> results(labels::match_results.begin(), labels::match_results.end());
    return results;
}

std::int32_t QZJudger::get_optimum_result(const std::vector<std::string>& list, std::string_view stored,
                                          std::string_view fresh) {
    if (list.empty() || fresh.empty()) {
        return -1;
    }
    const auto position_of = [&list](std::string_view text) -> std::int32_t {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i] == text) {
                return static_cast<std::int32_t>(i);
            }
        }
        return -1;
    };
    const std::int32_t stored_position = position_of(stored);
    const std::int32_t fresh_position = position_of(fresh);
    if (stored_position == -1 || fresh_position == -1) {
        return -1;
    }
    return std::min(stored_position, fresh_position);
}

json::object QZJudger::compare_version_similar(JudgeInput input) const {
    return judge_report(std::move(input), static_cast<std::int32_t>(base_rpm_list.size()), similarity_ratio, *logger);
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
    project_config = project_config_mapping(read_yaml(config_path), config_path);

    repo_base_info_path = judge_baseline_folder(project_config);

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
        {
            // A baseline run waits while the baselines are read, so that they are all of one run.
            const CommitLock lock(repo_base_info_path, CommitLock::Mode::shared);
            for (const BaselineSource& source : baselines_to_read(repo_base_info_path)) {
                if (!source.name.ends_with("json")) {
                    continue;
                }
                const std::string version = baseline_version(source.name);
                logger->info("baseline_version:" + version);
                json::value data = baseline.read_data(source.path);
                if (!data.is_object()) {
                    throw std::runtime_error(source.path + ": the baseline is not a JSON object");
                }
                table->set(version, std::move(data.get_object()));
            }
        }
        logger->info("***Load baseline info sucessful.");
    }
    judge_input.set_base_data(std::move(table));
}

JudgeInput QZJudger::read_report(std::string_view body) const {
    return accept_report(parse_json(body), judge_input.base_data, *logger);
}

JudgeInput QZJudger::read_report(servix::Body& body) const {
    return accept_report(parse_json([&body](std::string& piece) { return body.next_piece(piece); }),
                         judge_input.base_data, *logger);
}

void QZJudger::parse(servix::Request& request) {
    if (!request.has_body) {
        throw std::invalid_argument("the request has no body");
    }
    const std::size_t body_size = request.body.size();
    JudgeInput input = read_report(request.body);
    Scheduler* scheduler = Scheduler::existing();
    if (scheduler == nullptr) {
        throw std::logic_error("no judge run is in progress");
    }
    encrypt_store_info(input, scheduler->report_dumper->encrypt_passwd(), body_size);
    scheduler->add_result(compare_version_similar(std::move(input)));
}

void QZJudger::encrypt_store_info(const JudgeInput& input, const std::string& passwd, std::size_t size_hint) {
    // The record is written as text piece by piece: a JSON tree of it would copy the whole
    // package list only to serialize it once, and a text of the list alone would be copied into
    // the record once more.
    std::string record;
    record.reserve(size_hint + 256);
    record.append("{\"host_ip\":").append(json_string_text(input.host_ip));
    record.append(",\"host_id\":").append(json_string_text(input.host_id));
    record.append(",\"host_type\":").append(json_string_text(input.host_type));
    record.append(",\"host_info\":").append(to_json_text(input.host_info));
    record.append(",\"rpm_list\":");
    append_json_text(record, input.rpm_list);
    record.push_back('}');
    const std::string folder = std::string("./") + paths::host_info_cache;
    if (!fs::is_directory(folder)) {
        fs::make_dirs(folder);
    }
    // A folder standing at the path makes the write fail; the report is judged regardless.
    JudgerFile::encrypt_write_file(std::string(paths::host_info_cache) + "/" + input.host_ip, record, passwd);
}

}  // namespace qz
