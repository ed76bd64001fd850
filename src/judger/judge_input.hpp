#pragma once
// One collector report as the comparison sees it.

#include <memory>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "judger/baselines_table.hpp"

namespace qz {

/// One report as the comparison sees it, with the shared baselines table.
class JudgeInput {
public:
    JudgeInput() : base_data(std::make_shared<const BaselinesTable>()) {}

    std::shared_ptr<const BaselinesTable> base_data;
    std::string host_ip = "X.X.X.X";
    std::string host_id = "ssss";
    std::string host_type = "xxxx";
    std::string host_arch = "noarch";
    json::object rpm_list;
    json::object host_info;

    void set_base_data(std::shared_ptr<const BaselinesTable> table) { base_data = std::move(table); }
    void set_host_ip(std::string value) { host_ip = std::move(value); }
    void set_host_id(std::string value) { host_id = std::move(value); }
    void set_host_type(std::string value) { host_type = std::move(value); }
    void set_host_arch(std::string value) { host_arch = std::move(value); }
    void set_rpm_list(json::object value) { rpm_list = std::move(value); }
    void set_host_info(json::object value) { host_info = std::move(value); }
    /// Copies a received report in: "host_id", "host_ip", "host_type", "host_arch" as text,
    /// "host_info" and "rpm_list" as objects (anything else there is bad input). A report handed
    /// over as an rvalue gives up its objects instead of having them copied.
    void set_recv_data(json::object received);
};

}  // namespace qz
