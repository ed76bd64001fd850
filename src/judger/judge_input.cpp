// One collector report as the comparison sees it: the members of the received JSON object.

#include "judger/judge_input.hpp"

#include <stdexcept>

namespace qz {

namespace {

json::object& object_member(json::value& value, const char* name) {
    if (!value.is_object()) {
        throw std::invalid_argument(std::string("the member ") + name + " of the report is not an object");
    }
    return value.get_object();
}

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

}  // namespace qz
