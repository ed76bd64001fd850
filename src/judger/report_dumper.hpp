#pragma once
// The report files of a judge run in "report_cache" and the summary that closes the run.

#include <string>
#include <vector>

#include "common/json.hpp"

namespace qz {

class Logger;

/// The four outcome lists of the collector passes, as the collector manager keeps them.
struct HostLists {
    const std::vector<std::string>& install_succeed_hosts;
    const std::vector<std::string>& install_failed_hosts;
    const std::vector<std::string>& uninstall_succeed_hosts;
    const std::vector<std::string>& uninstall_failed_hosts;
};

/// Writes the per-host package tables, "judge_detail.csv" and "summary_report.txt", each as an
/// encrypted data file under the run's passphrase, and prints the summary.
///
/// The collection state it reads:
/// - `judged_hosts`: the "host_ip" of every accepted result, duplicates included;
/// - `identical_hosts`: host id -> array of the addresses that reported it, in insertion order;
/// - `host_match_table`: host type -> host class -> host id -> stored result, where a stored
///   result holds the texts "host_ip", "host_id", "host_type", "judge_result", the object
///   "matching_rpm_list" and the object "rpm_summary" with the arrays "same", "similar" and
///   "different".
class ReportDumper {
public:
    /// Removes "report_cache" with everything in it and creates it again, empty; raises an error
    /// beginning "Unable to create directory" when that fails.
    ReportDumper();

    void set_encrypt_passwd(std::string passwd) { encrypt_passwd_ = std::move(passwd); }
    const std::string& encrypt_passwd() const { return encrypt_passwd_; }
    const std::string& summary() const { return summary_; }

    /// Writes "<host_ip>_rpm_list.csv": one row per package whose entry is an object. A table
    /// that cannot be written is logged at Error and left out.
    void gen_rpm_detail_csv(const std::string& host_ip, const json::object& rpm_detail_list);

    /// Writes "judge_detail.csv", prints the summary and writes "summary_report.txt"; returns
    /// whether the summary file was written. A file that cannot be written is logged at Error
    /// and printed on standard error, and the rest goes on.
    bool gen_result_report(const HostLists& hosts, const std::vector<std::string>& judged_hosts,
                           const json::object& identical_hosts, const json::object& host_match_table);

    void gen_host_summary(const HostLists& hosts, const std::vector<std::string>& judged_hosts);
    void gen_identical_hosts(const json::object& identical_hosts);
    void gen_judge_summary(const json::object& host_match_table);
    void gen_judge_detail(const json::object& host_match_table);
    bool print_summary();

    /// A text of up to 32755 characters unchanged, a longer one cut to its first 32754.
    static std::string cut_str(const std::string& text);

    /// Writes `content` as "report_cache/<file_name>", replacing an existing file (a link there
    /// is replaced itself); a failed write raises a SystemError and leaves the old file.
    bool dump_report(const std::string& file_name, const std::string& content);

    /// Draws a CSV text (first row: headers) as a bordered text table. The errors of
    /// CsvPrinter::add_row pass through.
    static std::string get_format_csv(const std::string& csv_text);

private:
    /// dump_report for the files that close the run: a failed write is logged at Error and
    /// printed on standard error, and gives false.
    bool write_final_report(const std::string& file_name, const std::string& content);

    Logger& logger_;
    std::string encrypt_passwd_;
    std::string summary_;
};

}  // namespace qz
