#include "judger/report_dumper.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <iostream>
#include <unordered_set>

#include "common/fs.hpp"
#include "common/judger_file.hpp"
#include "common/logger.hpp"
#include "common/system_error.hpp"
#include "common/workdir.hpp"
#include "judger/csv.hpp"
#include "judger/csv_printer.hpp"
#include "judger/judge_labels.hpp"

namespace qz {

namespace {

constexpr std::size_t keep_whole_below = 32756;
constexpr std::size_t cut_length = 32754;

std::string member_text(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value == nullptr ? std::string() : json_to_text(*value);
}

// "match_result", "gpg_id", "version" and "release": a text as it is, an array as its elements
// in double quotes between brackets.
std::string package_text_cell(const json::object& entry, std::string_view key) {
    const json::value* value = entry.if_contains(key);
    if (value == nullptr) {
        return {};
    }
    if (!value->is_array()) {
        return json_to_text(*value);
    }
    std::string cell = "[";
    bool first = true;
    for (const auto& element : value->get_array()) {
        if (!first) {
            cell += ", ";
        }
        first = false;
        cell += '"';
        cell += json_to_text(element);
        cell += '"';
    }
    cell += ']';
    return cell;
}

// "provides" and "files": the elements joined with one blank, length-limited. A single text
// in place of the array is shown as that text.
std::string package_list_cell(const json::object& entry, std::string_view key) {
    const json::value* value = entry.if_contains(key);
    if (value == nullptr) {
        return {};
    }
    if (!value->is_array()) {
        return ReportDumper::cut_str(json_to_text(*value));
    }
    std::string cell;
    bool first = true;
    for (const auto& element : value->get_array()) {
        if (!first) {
            cell += ' ';
        }
        first = false;
        cell += json_to_text(element);
    }
    return ReportDumper::cut_str(cell);
}

std::size_t array_size(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value != nullptr && value->is_array() ? value->get_array().size() : 0;
}

// The members of "matching_rpm_list" as compact JSON without the enclosing braces.
std::string matched_counts_cell(const json::object& result) {
    const json::value* value = result.if_contains("matching_rpm_list");
    if (value == nullptr || !value->is_object() || value->get_object().empty()) {
        return {};
    }
    const std::string text = to_json_text(*value);
    return text.substr(1, text.size() - 2);
}

std::string failed_list_text(const std::vector<std::string>& hosts) {
    std::string text;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += '"';
        text += hosts[i];
        text += '"';
    }
    return text;
}

}  // namespace

ReportDumper::ReportDumper() : logger_(Logger::get_logger()) {
    if (fs::is_directory(paths::report_cache)) {
        try {
            fs::remove_all(paths::report_cache);
        } catch (const std::exception&) {
            // What could not be removed makes the creation below fail with its own reason.
        }
    }
    if (::mkdir(paths::report_cache, 0777) != 0) {
        throw SystemError(errno, "Unable to create directory", paths::report_cache);
    }
}

std::string ReportDumper::cut_str(const std::string& text) {
    // Most texts are far shorter in bytes than the limit in characters; skip the count then.
    if (text.size() < keep_whole_below || utf8_length(text) < keep_whole_below) {
        return text;
    }
    return std::string(utf8_prefix(text, cut_length));
}

bool ReportDumper::dump_report(const std::string& file_name, const std::string& content) {
    // The new file is renamed over the old one (a link there is replaced, not followed): a
    // write that fails leaves the previous report whole.
    return JudgerFile::encrypt_write_file(std::string(paths::report_cache) + "/" + file_name, content, encrypt_passwd_,
                                          JudgerFile::AtLink::replace_link);
}

void ReportDumper::gen_rpm_detail_csv(const std::string& host_ip, const json::object& rpm_detail_list) {
    std::string csv;
    append_csv_row(csv, {"rpm name", "match_result", "gpg_id", "version", "release", "provides", "files"});
    for (const auto& member : rpm_detail_list) {
        const std::string name(member.key());
        if (!member.value().is_object()) {
            logger_.error(escape_controls(host_ip + " rpm " + name + " has no rpm info"));
            continue;
        }
        const json::object& entry = member.value().get_object();
        append_csv_row(csv, {name, package_text_cell(entry, "match_result"), package_text_cell(entry, "gpg_id"),
                             package_text_cell(entry, "version"), package_text_cell(entry, "release"),
                             package_list_cell(entry, "provides"), package_list_cell(entry, "files")});
    }
    // A host ip is used as a file name only when it cannot leave "report_cache".
    if (!fs::is_plain_path_component(host_ip)) {
        return;
    }
    // The address comes from a collector; one too long for a file name costs its own table
    // only, where the failed write would end the whole run.
    const std::string file_name = host_ip + "_rpm_list.csv";
    if (file_name.size() > NAME_MAX) {
        logger_.error(escape_controls("No rpm list file for " + host_ip + ": the name is too long"));
        return;
    }
    // A table that cannot be written (a full disk, an I/O error) costs that table alone: its
    // result stays filed and the run goes on to remove the collectors and report.
    try {
        dump_report(file_name, csv);
    } catch (const SystemError& e) {
        logger_.error(escape_controls("No rpm list file for " + host_ip + ": " + e.what()));
    }
}

bool ReportDumper::gen_result_report(const HostLists& hosts, const std::vector<std::string>& judged_hosts,
                                     const json::object& identical_hosts, const json::object& host_match_table) {
    gen_host_summary(hosts, judged_hosts);
    gen_identical_hosts(identical_hosts);
    gen_judge_summary(host_match_table);
    gen_judge_detail(host_match_table);
    return print_summary();
}

void ReportDumper::gen_host_summary(const HostLists& hosts, const std::vector<std::string>& judged_hosts) {
    const std::unordered_set<std::string> judged(judged_hosts.begin(), judged_hosts.end());
    std::vector<std::string> judge_failed;
    for (const auto& host : hosts.install_succeed_hosts) {
        if (!judged.contains(host)) {
            judge_failed.push_back(host);
        }
    }

    std::string csv;
    append_csv_row(csv, {"Type", "Succeed hosts num", "Failed hosts num"});
    append_csv_row(csv, {"Install collector", std::to_string(hosts.install_succeed_hosts.size()),
                         std::to_string(hosts.install_failed_hosts.size())});
    append_csv_row(csv, {"Uninstall collector", std::to_string(hosts.uninstall_succeed_hosts.size()),
                         std::to_string(hosts.uninstall_failed_hosts.size())});
    append_csv_row(csv, {"Judge", std::to_string(judged_hosts.size()), std::to_string(judge_failed.size())});

    summary_ += "\n1. The host processing overview:";
    summary_ += get_format_csv(csv);
    summary_ += "\n(1) Install falied host list:";
    summary_ += failed_list_text(hosts.install_failed_hosts);
    summary_ += "\n(2) Uninstall falied host list:";
    summary_ += failed_list_text(hosts.uninstall_failed_hosts);
    summary_ += "\n(3) Judge falied host list:";
    summary_ += failed_list_text(judge_failed);
    summary_ += "\n";
}

void ReportDumper::gen_identical_hosts(const json::object& identical_hosts) {
    std::string csv;
    append_csv_row(csv, {"Host id", "Host ip list"});
    for (const auto& member : identical_hosts) {
        if (member.value().is_array() && member.value().get_array().size() > 1) {
            append_csv_row(csv, {std::string(member.key()), to_json_text(member.value())});
        }
    }
    summary_ += "\n2. Duplicate hosts list overview:";
    summary_ += get_format_csv(csv);
}

void ReportDumper::gen_judge_summary(const json::object& host_match_table) {
    std::string csv;
    append_csv_row(csv, {"Host type", "Noncustomized host num", "Customized host num", "Nonmatching host num"});
    for (const auto& type : host_match_table) {
        std::vector<std::string> row = {std::string(type.key())};
        for (const auto& host_class : labels::report_class_order) {
            const json::value* results =
                type.value().is_object() ? type.value().get_object().if_contains(host_class) : nullptr;
            const std::size_t count = results != nullptr && results->is_object() ? results->get_object().size() : 0;
            row.push_back(std::to_string(count));
        }
        append_csv_row(csv, row);
    }
    summary_ += "\n3. The judge summary:";
    summary_ += get_format_csv(csv);
    summary_ += "\nPlease check rpm_list.csv/judge_detail.csv for detailed results";
}

void ReportDumper::gen_judge_detail(const json::object& host_match_table) {
    std::string csv;
    append_csv_row(csv, {"Host type", "Host ip", "Host id", "Host match type", "Version matched rpm count",
                         "NonMatch rpm count", "Similar rpm count", "Same rpm count"});
    const json::object no_summary;
    for (const auto& type : host_match_table) {
        if (!type.value().is_object()) {
            continue;
        }
        for (const auto& host_class : labels::report_class_order) {
            const json::value* results = type.value().get_object().if_contains(host_class);
            if (results == nullptr || !results->is_object()) {
                continue;
            }
            for (const auto& filed : results->get_object()) {
                if (!filed.value().is_object()) {
                    continue;
                }
                const json::object& result = filed.value().get_object();
                const json::value* summary_value = result.if_contains("rpm_summary");
                const json::object& rpm_summary =
                    summary_value != nullptr && summary_value->is_object() ? summary_value->get_object() : no_summary;
                append_csv_row(csv,
                               {member_text(result, "host_type"), member_text(result, "host_ip"),
                                member_text(result, "host_id"), member_text(result, "judge_result"),
                                matched_counts_cell(result), std::to_string(array_size(rpm_summary, labels::different)),
                                std::to_string(array_size(rpm_summary, labels::similar)),
                                std::to_string(array_size(rpm_summary, labels::same))});
            }
        }
    }
    write_final_report("judge_detail.csv", csv);
}

bool ReportDumper::print_summary() {
    std::cout << "\n=============== Report Summary ===============";
    std::cout << summary_ << '\n';
    std::cout.flush();
    return write_final_report("summary_report.txt", summary_);
}

bool ReportDumper::write_final_report(const std::string& file_name, const std::string& content) {
    // The collectors are gone by now and the summary is in memory: a report that cannot be
    // written (a full disk) costs that file alone, and the run still shows and stores the rest.
    // The failed write has left no part of the file behind.
    try {
        return dump_report(file_name, content);
    } catch (const SystemError& e) {
        const std::string message = "No report file " + file_name + ": " + e.what();
        logger_.error(message);
        std::cout.flush();
        std::cerr << message << std::endl;
        return false;
    }
}

std::string ReportDumper::get_format_csv(const std::string& csv_text) {
    auto rows = read_csv(csv_text);
    std::vector<std::string> headers;
    if (!rows.empty()) {
        headers = std::move(rows.front());
        for (auto& header : headers) {
            const auto begin = header.find_first_not_of(" \t\n\v\f\r");
            const auto end = header.find_last_not_of(" \t\n\v\f\r");
            header = begin == std::string::npos ? std::string() : header.substr(begin, end - begin + 1);
        }
    }
    CsvPrinter printer(std::move(headers));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        printer.add_row(std::move(rows[i]));
    }
    return printer.to_string();
}

}  // namespace qz
