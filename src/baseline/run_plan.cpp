// The entries of "repo_address" as the builder walks them, and the baseline file of each pair.
#include "baseline/run_plan.hpp"

#include <cstddef>
#include <stdexcept>

namespace qz {

namespace {

// Null and "" count as empty; a number, list or mapping does not.
bool is_empty_text(const json::value& value) {
    return value.is_null() || (value.is_string() && value.get_string().empty());
}

}  // namespace

std::string baseline_file_name(const std::string& repo_name, const std::string& folder, const std::string& arch) {
    return "baseline-" + repo_name + "-" + folder + "-" + arch + ".json";
}

// Every leading and trailing double quote is dropped, then each space (not other blanks) becomes
// "-": for example "\"My Repo\"" gives "My-Repo". A key made only of quotes gives "".
std::string entry_name(std::string_view key) {
    std::size_t begin = 0;
    std::size_t end = key.size();
    while (begin < end && key[begin] == '"') {
        ++begin;
    }
    while (end > begin && key[end - 1] == '"') {
        --end;
    }
    std::string name(key.substr(begin, end - begin));
    for (char& c : name) {
        if (c == ' ') {
            c = '-';
        }
    }
    return name;
}

// The checks run in a fixed order. A missing "url" key throws. Empty url text returns `missing` =
// "url" before "repo" is looked at. A missing "repo" key throws. A null or "" repo returns
// `missing` = "repo". Any other value must be a list.
EntryPlan plan_entry(std::string_view key, const json::value& value) {
    const std::string quoted = "repo_address: the entry \"" + std::string(key) + "\"";
    if (!value.is_object()) {
        throw std::runtime_error(quoted + " is not a mapping");
    }
    const json::object& entry = value.get_object();
    EntryPlan plan;
    const json::value* url = entry.if_contains("url");
    if (url == nullptr) {
        throw std::runtime_error(quoted + " has no \"url\"");
    }
    plan.url = json_to_text(*url);
    if (plan.url.empty()) {
        plan.missing = "url";
        return plan;
    }
    const json::value* repo = entry.if_contains("repo");
    if (repo == nullptr) {
        throw std::runtime_error(quoted + " has no \"repo\"");
    }
    if (is_empty_text(*repo)) {
        plan.missing = "repo";
        return plan;
    }
    if (!repo->is_array()) {
        throw std::runtime_error("repo_address: the \"repo\" of the entry \"" + std::string(key) +
                                 "\" is not a list of folders");
    }
    // `folders` points into `value`, so the plan is usable only while `value` lives.
    plan.folders = &repo->get_array();
    return plan;
}

}  // namespace qz
