// The reports of the report load: drawn from a baseline, or made from whole collector reports.
#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

#include "support/intake_load.hpp"
#include "support/text_files.hpp"

namespace qz::test {

namespace {

// Wraps the text as a JSON string value and serializes it, so quotes, backslashes and control
// characters come out escaped, as they do in the server's own output.
std::string json_quoted(std::string_view text) { return json::serialize(json::string(text)); }

// Builds one object member in the compact form "name":{...}, which joined() later puts between
// braces unchanged.
std::string member_text(std::string_view name, const json::object& package) {
    return json_quoted(name) + ":" + json::serialize(package);
}

// Takes the array by value, so the baseline's provides or files array stays untouched and only the
// copy gains the extra string.
json::array with(json::array texts, std::string extra) {
    texts.emplace_back(std::move(extra));
    return texts;
}

// An in-order pick of `k` distinct numbers below `n` (all of them when k >= n), shuffled.
std::vector<std::size_t> pick(std::size_t n, std::size_t k, std::mt19937_64& rng) {
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) {
        all[i] = i;
    }
    // Clamping k also keeps n == 0 from building a distribution over i..n-1, which would wrap
    // below zero; the result is then empty.
    k = std::min(k, n);
    // Partial Fisher–Yates: step i swaps a uniformly chosen slot from i..n-1 into slot i. The
    // first k slots are then a sample without repeats, already in random order; e.g. n = 5, k = 2
    // keeps two of 0..4.
    for (std::size_t i = 0; i < k; ++i) {
        std::uniform_int_distribution<std::size_t> d(i, n - 1);
        std::swap(all[i], all[d(rng)]);
    }
    all.resize(k);
    return all;
}

// Members joined into one JSON object text.
std::string joined(const std::vector<const std::string*>& members) {
    std::string text;
    // Two braces plus each member and one separator. This is one more than needed, e.g. 14 for
    // {"a":1,"b":2}, which is 13 bytes. No members gives "{}".
    std::size_t size = 2;
    for (const std::string* member : members) {
        size += member->size() + 1;
    }
    text.reserve(size);
    text.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) {
            text.push_back(',');
        }
        text.append(*members[i]);
    }
    text.push_back('}');
    return text;
}

}  // namespace

ReportSet::ReportSet(const json::object& baseline_data, Options options) : options_(std::move(options)) {
    const json::value* gpg = baseline_data.if_contains("gpg_id");
    // A missing or non-string "gpg_id" leaves the key id empty, and the "same" packages then carry
    // an empty key id.
    const std::string gpg_id = gpg != nullptr && gpg->is_string() ? std::string(gpg->get_string()) : "";
    std::string gpg_upper = gpg_id;
    std::transform(gpg_upper.begin(), gpg_upper.end(), gpg_upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The key id that similar and different packages carry in place of the baseline's.
    const std::string other_gpg = "0123456789abcdef";

    for (const auto& member : baseline_data) {
        const json::object* record = member.value().if_object();
        if (record == nullptr) {
            continue;  // "gpg_id"
        }
        const std::string name(member.key());
        const json::value* version = record->if_contains("version");
        const json::value* provides = record->if_contains("provides");
        const json::value* files = record->if_contains("files");
        // Skipping a package drops it from all four lists at once, so index k names the same
        // package in same_, similar_version_, similar_sets_ and different_. drawn_packages relies
        // on this.
        if (version == nullptr || !version->is_string() || provides == nullptr || !provides->is_array() ||
            files == nullptr || !files->is_array()) {
            continue;
        }
        const std::string v(version->get_string());
        const json::array& p = provides->get_array();
        const json::array& f = files->get_array();
        // Key ids are compared without case: every other package shows it in capitals.
        same_.push_back(member_text(name, {{"gpg_id", same_.size() % 2 == 0 ? gpg_id : gpg_upper},
                                           {"version", v},
                                           {"release", "1.qz"},
                                           {"provides", p},
                                           {"files", f}}));
        // Same version, provides and files as the baseline; only the key id and release differ.
        similar_version_.push_back(member_text(
            name, {{"gpg_id", other_gpg}, {"version", v}, {"release", "3.site"}, {"provides", p}, {"files", f}}));
        // Its own entries beyond the baseline's do not spoil "similar".
        similar_sets_.push_back(member_text(name, {{"gpg_id", other_gpg},
                                                   {"version", v + ".site"},
                                                   {"release", "1.site"},
                                                   {"provides", with(p, name + " = " + v + ".site")},
                                                   {"files", f}}));
        // Changed version plus a provide and a file the baseline lacks.
        different_.push_back(member_text(name, {{"gpg_id", other_gpg},
                                                {"version", v + ".local"},
                                                {"release", "1"},
                                                {"provides", with(p, "libsite-extra.so.1()(64bit)")},
                                                {"files", with(f, "/opt/site/" + name + "/patch")}}));
    }
    // drawn_packages picks indices below same_.size(), so with no usable record nothing could be
    // drawn.
    if (same_.empty()) {
        throw std::invalid_argument("the baseline has no package records to draw reports from");
    }
    // A fixed pool of 64 extra packages, all under one key id. It caps how many foreign packages a
    // single report can hold.
    for (int k = 0; k < 64; ++k) {
        const std::string name = "site-agent-" + std::to_string(k);
        const std::string version = "2." + std::to_string(k);
        foreign_.push_back(
            member_text(name, {{"gpg_id", "fedcba9876543210"},
                               {"version", version},
                               {"release", "1"},
                               {"provides", json::array{json::string(name + " = " + version)}},
                               {"files", json::array{json::string("/opt/" + name + "/bin/agent"),
                                                     json::string("/opt/" + name + "/etc/agent.conf")}}}));
    }
}

// A template missing "host_type", "host_info" or "rpm_list", or holding one of the wrong type,
// makes at() or as_*() fail.
ReportSet::ReportSet(const std::vector<std::string>& template_files, Options options) : options_(std::move(options)) {
    for (const std::string& file : template_files) {
        json::value report = parse_json(read_text(file));
        json::object& members = report.as_object();
        // rpm_list is serialized once to compact text, so body() and record() carry the same
        // bytes.
        templates_.push_back({std::string(members.at("host_type").as_string()), members.at("host_info").as_object(),
                              json::serialize(members.at("rpm_list"))});
    }
    if (templates_.empty()) {
        throw std::invalid_argument("no report templates");
    }
}

std::string ReportSet::host_ip(std::size_t index) {
    // Index 70000 (0x011170) gives 10.1.17.112. From 2^24 on, the addresses repeat.
    return "10." + std::to_string((index >> 16) & 255) + "." + std::to_string((index >> 8) & 255) + "." +
           std::to_string(index & 255);
}

// body() and record() each call this separately, so every value must come out the same on each
// call for a given index.
ReportSet::Parts ReportSet::parts(std::size_t index) const {
    static const char* const host_types[] = {"container", "virtual machine", "physical machine"};
    Parts parts;
    parts.host_ip = host_ip(index);
    parts.host_id = "host-" + std::to_string(index);
    // Architectures are dealt in turn: with {"x86_64", "aarch64"}, index 3 gets "aarch64".
    parts.host_arch = options_.arches[index % options_.arches.size()];
    if (!templates_.empty()) {
        const Template& t = templates_[index % templates_.size()];
        parts.host_type = t.host_type;
        json::object host_info = t.host_info;
        // The template's hostname is replaced by the host id, so hosts sharing one template still
        // differ.
        host_info["hostname"] = parts.host_id;
        parts.host_info = json::serialize(host_info);
        parts.rpm_list = t.rpm_list;
        return parts;
    }
    parts.rpm_list = joined(drawn_packages(index));
    parts.host_type = host_types[index % 3];
    // Every field is derived from the index. For index 17: kernel "5.10.0-17.qz.x86_64", 5 cpus
    // and 4096 MB.
    parts.host_info = json::serialize(json::object{
        {"hostname", parts.host_id},
        {"os", "Quzen 22.03 LTS"},
        {"kernel", "5.10.0-" + std::to_string(index % 50) + ".qz." + parts.host_arch},
        {"cpus", 2 + static_cast<int>(index % 14)},
        {"memory_mb", 2048 * static_cast<int>(1 + index % 8)},
        {"disks", json::array{"vda", "vdb"}},
    });
    return parts;
}

std::vector<const std::string*> ReportSet::drawn_packages(std::size_t index) const {
    // Shares of same, similar by version, similar by provides and files, different, foreign:
    // half the hosts close to the baseline, some customized, some far from it.
    static const double mixes[3][5] = {
        {0.98, 0.01, 0.01, 0.0, 0.0},
        {0.60, 0.20, 0.15, 0.05, 0.0},
        {0.30, 0.10, 0.10, 0.30, 0.20},
    };
    // Indices ending in 0–4 use the first mix, those ending in 5–7 the second, and those ending in
    // 8–9 the third.
    const double* mix = mixes[index % 10 < 5 ? 0 : index % 10 < 8 ? 1 : 2];
    // The generator depends only on the seed and the index, so repeated calls for one report draw
    // the same packages in the same order. Without this, body() and record() would disagree.
    std::mt19937_64 rng(options_.seed * 0x9E3779B97F4A7C15ULL + index);

    const std::size_t total = options_.packages_per_report;
    // E.g. the third mix with 300 packages gives 0.20 × 300 = 60 foreign packages, never more than
    // the pool's 64.
    const std::size_t foreign = std::min(foreign_.size(), static_cast<std::size_t>(mix[4] * total));
    std::vector<const std::string*> chosen;
    for (const std::size_t k : pick(foreign_.size(), foreign, rng)) {
        chosen.push_back(&foreign_[k]);
    }
    std::uniform_real_distribution<double> share(0.0, 1.0);
    // The rest come from the baseline, without repeats (all of it when it is smaller). A uniform
    // draw falls through the cumulative thresholds, and anything past the third becomes
    // "different".
    for (const std::size_t k : pick(same_.size(), total - foreign, rng)) {
        const double x = share(rng);
        const std::vector<std::string>* kind = &different_;
        if (x < mix[0]) {
            kind = &same_;
        } else if (x < mix[0] + mix[1]) {
            kind = &similar_version_;
        } else if (x < mix[0] + mix[1] + mix[2]) {
            kind = &similar_sets_;
        }
        // Each baseline index is picked once, so a package name appears at most once per report,
        // in exactly one kind.
        chosen.push_back(&(*kind)[k]);
    }
    // Without this, the foreign packages would all come first.
    std::shuffle(chosen.begin(), chosen.end(), rng);
    return chosen;
}

std::string ReportSet::body(std::size_t index) const {
    const Parts p = parts(index);
    // Members in another order than the stored record's: the order of a report does not matter.
    std::string text;
    // About 200 extra bytes for the member names and the short scalar values.
    text.reserve(p.rpm_list.size() + p.host_info.size() + 200);
    text.append("{\"host_info\":").append(p.host_info);
    text.append(",\"host_arch\":").append(json_quoted(p.host_arch));
    text.append(",\"rpm_list\":").append(p.rpm_list);
    text.append(",\"host_type\":").append(json_quoted(p.host_type));
    text.append(",\"host_id\":").append(json_quoted(p.host_id));
    text.append(",\"host_ip\":").append(json_quoted(p.host_ip));
    text.push_back('}');
    return text;
}

// The record leaves out "host_arch" and fixes the member order. check_host_info compares the
// decrypted files with this text byte for byte.
std::string ReportSet::record(std::size_t index) const {
    const Parts p = parts(index);
    std::string text;
    text.reserve(p.rpm_list.size() + p.host_info.size() + 200);
    text.append("{\"host_ip\":").append(json_quoted(p.host_ip));
    text.append(",\"host_id\":").append(json_quoted(p.host_id));
    text.append(",\"host_type\":").append(json_quoted(p.host_type));
    text.append(",\"host_info\":").append(p.host_info);
    text.append(",\"rpm_list\":").append(p.rpm_list);
    text.push_back('}');
    return text;
}

}  // namespace qz::test
