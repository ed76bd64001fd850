// POST "/collect_info": one collector report read, stored, judged and handed to the judge run.

#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "judger/qzjudger.hpp"
#include "judger/report_dumper.hpp"
#include "judger/scheduler.hpp"
#include "judger/servix.hpp"

#include <stdexcept>

namespace qz {

namespace {

// Folder, relative to the working directory, that holds one encrypted record file per reporting
// host, named by its host_ip.
constexpr const char* host_info_cache = "host_info_cache";

// Lets a "host_info" or "rpm_list" that arrives as text, number or array be refused with
// invalid_argument naming the member, instead of being stored in the judge input.
const json::object& object_member(const json::value& value, const char* name) {
    if (!value.is_object()) {
        throw std::invalid_argument(std::string("the member ") + name + " of the report is not an object");
    }
    return value.get_object();
}

}  // namespace

// Each member is copied only when the report has it; a missing one keeps the JudgeInput default,
// so a report without "host_ip" is judged as "X.X.X.X".
void JudgeInput::set_recv_data(const json::object& received) {
    if (const json::value* v = received.if_contains("host_id")) {
        set_host_id(json_to_text(*v));
    }
    if (const json::value* v = received.if_contains("host_ip")) {
        set_host_ip(json_to_text(*v));
    }
    if (const json::value* v = received.if_contains("host_type")) {
        set_host_type(json_to_text(*v));
    }
    if (const json::value* v = received.if_contains("host_arch")) {
        set_host_arch(json_to_text(*v));
    }
    if (const json::value* v = received.if_contains("host_info")) {
        set_host_info(object_member(*v, "host_info"));
    }
    if (const json::value* v = received.if_contains("rpm_list")) {
        set_rpm_list(object_member(*v, "rpm_list"));
    }
}

void QZJudger::parse(const servix::Request& request) {
    if (!request.has_body) {
        throw std::invalid_argument("the request has no body");
    }
    json::value body = parse_json(request.body);
    if (!body.is_object()) {
        throw std::invalid_argument("the report is not a JSON object");
    }
    const json::object& received = body.get_object();

    // A fresh input per request, sharing the baselines table loaded at start-up rather than
    // reading it again.
    JudgeInput input;
    input.set_base_data(judge_input.base_data);
    input.set_recv_data(received);
    logger->debug("recvdata: " + map_text(received));
    // host_ip becomes a file name under the cache folder, so a value such as "../x" is refused
    // here, before anything is written.
    if (!fs::is_plain_path_component(input.host_ip)) {
        throw std::invalid_argument("the host_ip \"" + input.host_ip + "\" cannot name a file");
    }
    // received refers into body, so it must not be used after this line.
    body = nullptr;  // the judge input holds what is needed from here on

    Scheduler* scheduler = Scheduler::existing();
    if (scheduler == nullptr) {
        throw std::logic_error("no judge run is in progress");
    }
    // The record is written before the comparison, so a comparison that throws still leaves the
    // host's record stored.
    encrypt_store_info(input, scheduler->report_dumper->encrypt_passwd());
    json::object result = compare_version_similar(std::move(input));
    scheduler->add_result(std::move(result));
}

void QZJudger::encrypt_store_info(const JudgeInput& input, const std::string& passwd) {
    json::object record;
    record["host_ip"] = input.host_ip;
    record["host_id"] = input.host_id;
    record["host_type"] = input.host_type;
    record["host_info"] = input.host_info;
    record["rpm_list"] = input.rpm_list;
    // The folder is created by the first report that finds it missing.
    const std::string folder = std::string("./") + host_info_cache;
    if (!fs::is_directory(folder)) {
        fs::make_dirs(folder);
    }
    JudgerFile::encrypt_write_file(std::string(host_info_cache) + "/" + input.host_ip, to_json_text(record), passwd);
}

}  // namespace qz
