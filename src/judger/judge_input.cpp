// POST "/collect_info": one collector report read, stored, judged and handed to the judge run.

#include <stdexcept>

#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/workdir.hpp"
#include "judger/qzjudger.hpp"
#include "judger/report_dumper.hpp"
#include "judger/scheduler.hpp"
#include "judger/servix/servix.hpp"

namespace qz {

namespace {

json::object& object_member(json::value& value, const char* name) {
    if (!value.is_object()) {
        throw std::invalid_argument(std::string("the member ") + name + " of the report is not an object");
    }
    return value.get_object();
}

// Compact JSON of a text, as the serializer writes it inside a larger document.
std::string json_string_text(std::string_view text) { return json::serialize(json::string_view(text)); }

}  // namespace

void JudgeInput::set_recv_data(json::object received) {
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
    // The received object is this input's own: its package list is taken over, not copied.
    if (json::value* v = received.if_contains("host_info")) {
        set_host_info(std::move(object_member(*v, "host_info")));
    }
    if (json::value* v = received.if_contains("rpm_list")) {
        set_rpm_list(std::move(object_member(*v, "rpm_list")));
    }
}

JudgeInput QZJudger::read_report(std::string_view body) const {
    json::value parsed = parse_json(body);
    if (!parsed.is_object()) {
        throw std::invalid_argument("the report is not a JSON object");
    }
    // The text is made before the members move into the judge input; it is logged only once the
    // report has been accepted as a judge input.
    const std::string received_text = "recvdata: " + map_text(parsed.get_object());

    JudgeInput input;
    input.set_base_data(judge_input.base_data);
    input.set_recv_data(std::move(parsed.get_object()));
    logger->debug(received_text);
    if (!fs::is_plain_path_component(input.host_ip)) {
        // Escaped here, not only where the request log writes it: a NUL would end the message.
        throw std::invalid_argument("the host_ip \"" + escape_controls(input.host_ip) + "\" cannot name a file");
    }
    return input;
}

void QZJudger::parse(const servix::Request& request) {
    if (!request.has_body) {
        throw std::invalid_argument("the request has no body");
    }
    JudgeInput input = read_report(request.body);
    Scheduler* scheduler = Scheduler::existing();
    if (scheduler == nullptr) {
        throw std::logic_error("no judge run is in progress");
    }
    encrypt_store_info(input, scheduler->report_dumper->encrypt_passwd());
    scheduler->add_result(compare_version_similar(std::move(input)));
}

void QZJudger::encrypt_store_info(const JudgeInput& input, const std::string& passwd) {
    // The record is written as text piece by piece: a JSON tree of it would copy the whole
    // package list only to serialize it once.
    const std::string rpm_list = to_json_text(input.rpm_list);
    std::string record;
    record.reserve(rpm_list.size() + 256);
    record.append("{\"host_ip\":").append(json_string_text(input.host_ip));
    record.append(",\"host_id\":").append(json_string_text(input.host_id));
    record.append(",\"host_type\":").append(json_string_text(input.host_type));
    record.append(",\"host_info\":").append(to_json_text(input.host_info));
    record.append(",\"rpm_list\":").append(rpm_list);
    record.push_back('}');
    const std::string folder = std::string("./") + paths::host_info_cache;
    if (!fs::is_directory(folder)) {
        fs::make_dirs(folder);
    }
    JudgerFile::encrypt_write_file(std::string(paths::host_info_cache) + "/" + input.host_ip, record, passwd);
}

}  // namespace qz
