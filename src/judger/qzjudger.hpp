#pragma once
// The judge object: the loaded baselines, one report's judge input, and the comparison of a
// host's packages with the baselines of its architecture.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/workdir.hpp"

namespace qz {

class BaseLine;
class Logger;
namespace servix {
struct Request;
}

/// Hash of a text, the same on the baseline side (computed at load time) and the host side.
std::uint64_t text_hash(std::string_view text);

/// A set of texts that keeps the order in which each text was first seen, with hashed lookup.
/// It views the texts it holds: they must outlive the set.
class TextSet {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    TextSet() = default;
    /// The set of an array's elements; every element must be a text.
    explicit TextSet(const json::array& texts);

    /// Adds `text` unless it is already there.
    void insert(std::string_view text, std::uint64_t hash);
    void insert(std::string_view text) { insert(text, text_hash(text)); }
    /// Position of `text` in first-seen order, or npos.
    std::size_t find(std::string_view text, std::uint64_t hash) const;
    bool contains(std::string_view text) const { return find(text, text_hash(text)) != npos; }

    std::size_t size() const { return texts_.size(); }
    bool empty() const { return texts_.empty(); }
    std::string_view operator[](std::size_t position) const { return texts_[position]; }
    std::uint64_t hash(std::size_t position) const { return hashes_[position]; }

private:
    void grow();

    std::vector<std::string_view> texts_;
    std::vector<std::uint64_t> hashes_;
    /// Open addressing with linear probing: 0 is a free slot, otherwise position + 1.
    std::vector<std::uint32_t> slots_;
};

/// The texts of one baseline record's "provides" or "files", as a set for the comparison: the
/// array as stored (duplicates included) with the hash of every element.
struct BaselineTexts {
    const json::array* texts = nullptr;
    std::span<const std::uint64_t> hashes;
    /// The table position of the first loaded baseline whose record of the same name holds this
    /// very list (the same texts in the same order): lists with one id give one outcome.
    std::uint32_t list_id = 0;
};

/// What the tests read of one baseline record, found once when the baseline is loaded.
struct BaselineRecord {
    bool object = false;  // whether the record is an object; nothing below is set otherwise
    // The members "version", "provides" and "files"; null when absent or JSON null.
    const json::value* version = nullptr;
    const json::value* provides = nullptr;
    const json::value* files = nullptr;
    // The element counts of "provides" and "files" (of an array or an object), -1 for another
    // kind.
    std::int64_t provides_count = -1;
    std::int64_t files_count = -1;
    // Whether "version" is a text, and its text_hash: most versions differ from the host's, which
    // then shows without reaching into the record.
    bool version_is_text = false;
    std::uint64_t version_hash = 0;
};

/// One loaded baseline: its baseline version, the `BaselineData` as read, and the hashes of every
/// record's "provides" and "files", computed once so that each report only probes.
class Baseline {
public:
    Baseline(std::string version, json::object data);
    Baseline(const Baseline&) = delete;
    Baseline& operator=(const Baseline&) = delete;

    const std::string& version() const { return version_; }
    const json::object& data() const { return data_; }
    /// The top-level "gpg_id" value, or null when there is none.
    const json::value* gpg_id() const { return gpg_id_; }

    /// The member of `data()` named `name` (whose text_hash is `hash`), or null; `position`
    /// receives its place in `data()`.
    const json::value* find_record(std::string_view name, std::uint64_t hash, std::size_t& position) const;
    /// "provides" (files == false) or "files" of the record at `position` as hashed texts; the
    /// texts are null unless the record is an object whose member is an array of texts.
    BaselineTexts record_texts(std::size_t position, bool files) const;
    const BaselineRecord& record(std::size_t position) const { return records_[position].members; }

    /// Gives every record list its id against the baselines loaded before this one (`earlier`,
    /// in load order; this one's own position is earlier.size()).
    void link(std::span<const std::unique_ptr<Baseline>> earlier);

private:
    struct Slice {
        std::uint32_t begin = 0;
        std::uint32_t size = 0;
        bool valid = false;
        std::uint32_t list_id = 0;
        std::uint64_t fingerprint = 0;  // of the element hashes, to tell most unequal lists apart
    };
    struct RecordIndex {
        BaselineRecord members;
        Slice provides;
        Slice files;
    };

    void index();
    bool same_list(std::size_t position, bool files, const Baseline& other, std::size_t other_position) const;

    std::string version_;
    json::object data_;
    const json::value* gpg_id_ = nullptr;
    std::vector<RecordIndex> records_;  // by position in data_
    // The member names of data_ in its order, over copies of them side by side: a lookup then
    // stays in memory of its own rather than reaching into the keys spread over the tree.
    std::string names_text_;
    TextSet names_;
    std::vector<std::uint64_t> hashes_;
};

/// The baselines loaded at server start, by baseline version, in load order. Built once per
/// judge run and only read afterwards; every judge input shares the one table.
class BaselinesTable {
public:
    /// Enters a baseline; one with the same version is replaced and keeps its place.
    void set(std::string version, json::object data);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Baseline& operator[](std::size_t position) const { return *entries_[position]; }

private:
    std::vector<std::unique_ptr<Baseline>> entries_;
};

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

/// The judge object: settings loaded at server start, and the comparison of one report.
class QZJudger {
public:
    QZJudger();

    /// The match results, best first.
    static const std::vector<std::string>& match_results();

    /// Judges one report: every package against every baseline of the host's architecture,
    /// then the host class. Returns the `JudgeResult`, or throws on a package (or a baseline
    /// member that a test reads) of the wrong kind; nothing partial is returned. The reported
    /// packages become the result's detail entries: pass the input with std::move when it is
    /// no longer needed, which spares a copy of every package.
    json::object compare_version_similar(JudgeInput input) const;

    /// The better (smaller) of the positions of `stored` and `fresh` in `list`; -1 when the list
    /// is empty, `fresh` is empty, or either is not in the list.
    static std::int32_t get_optimum_result(const std::vector<std::string>& list, std::string_view stored,
                                           std::string_view fresh);

    /// True when `host` holds nothing beyond `baseline` except the package's own entries (those
    /// beginning with name + " =" or name + "("). Logs what is left.
    bool compare_sets(std::string_view name, const TextSet& host, const BaselineTexts& baseline) const;

    /// Loads the judge settings, the base RPM list and every baseline file, then clears
    /// "host_info_cache". Runs once, in the judge server task, before the server listens.
    void init();
    void load_config();
    void load_baseline_info(BaseLine& baseline);
    static json::value read_yaml(const std::string& path);
    /// Reads one report body into a judge input of its own (sharing the baselines table); raises
    /// for a body that is not one JSON object, members of the wrong kind, or a "host_ip" that
    /// cannot name a file.
    JudgeInput read_report(std::string_view body) const;
    /// Handles one POST "/collect_info": stores the host information, compares, and hands the
    /// result to the judge run. Raises for bad input.
    void parse(const servix::Request& request);
    void encrypt_store_info(const JudgeInput& input, const std::string& passwd);

    Logger* logger;
    JudgeInput judge_input;
    std::string repo_base_info_path;
    std::string config_path = paths::project_config;
    std::string base_rpm_list_path = paths::base_rpm_list;
    json::array base_rpm_list;
    json::object project_config;
    double similarity_ratio = 0.0;
};

/// The text form of log lines: "{" + entries joined by ", " + "}", each entry the quoted key,
/// " => " and the value (texts quoted, arrays as "[...]", objects in this same form).
std::string map_text(const json::object& object);

}  // namespace qz
