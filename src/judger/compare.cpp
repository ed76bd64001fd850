// Comparison of one report's packages with the loaded baselines, and the classification of the
// host. The baselines are hashed once at load time; a report costs a hash probe per text.

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "common/logger.hpp"
#include "judger/qzjudger.hpp"

namespace qz {

namespace {

constexpr std::size_t same_position = 0;
constexpr std::size_t similar_position = 1;
constexpr std::size_t different_position = 2;

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c == 0x7f; }

/// Whether none of the eight bytes of `word` needs escaping (bit tricks on all bytes at once:
/// the log texts run to many megabytes per report, almost all plain).
bool plain_word(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool has_control = ((word - ones * 0x20) & ~word & highs) != 0;
    return !has_control && !has_zero_byte(word ^ (ones * '"')) && !has_zero_byte(word ^ (ones * '\\')) &&
           !has_zero_byte(word ^ (ones * 0x7f));
}

/// Position of the first byte from `from` on that needs escaping, or the text's size.
std::size_t next_escape(std::string_view text, std::size_t from) {
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (!plain_word(word)) {
            break;
        }
    }
    if (i + 8 > text.size() && i < text.size()) {
        // The short tail, padded with plain bytes, in one more word.
        std::uint64_t word = 0x6161616161616161ULL;
        std::memcpy(&word, text.data() + i, text.size() - i);
        if (plain_word(word)) {
            return text.size();
        }
    }
    while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    return i;
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, start)) {
        // Escaped so that one log entry stays one line and a quote cannot end a text early.
        out.append(text.substr(start, i - start));
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default: {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", c);
                out.append(code);
            }
        }
        start = i + 1;
    }
    out.append(text.substr(start));
    out.push_back('"');
}

void append_map(std::string& out, const json::object& object);

/// The size of a value's log text when nothing in it needs escaping: reserved up front, since
/// the texts of a whole report run to tens of megabytes and growing by doubling copies them.
std::size_t plain_size(const json::value& value) {
    switch (value.kind()) {
        case json::kind::string:
            return value.get_string().size() + 2;
        case json::kind::array: {
            std::size_t size = 2;
            for (const auto& element : value.get_array()) {
                size += plain_size(element) + 2;
            }
            return size;
        }
        case json::kind::object: {
            std::size_t size = 2;
            for (const auto& member : value.get_object()) {
                size += member.key().size() + 2 + 4 + plain_size(member.value()) + 2;
            }
            return size;
        }
        default:
            return 24;
    }
}

void append_value(std::string& out, const json::value& value, bool quote_text) {
    switch (value.kind()) {
        case json::kind::string:
            if (quote_text) {
                append_quoted(out, value.get_string());
            } else {
                out.append(value.get_string());
            }
            return;
        case json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) {
                    out.append(", ");
                }
                first = false;
                append_value(out, element, true);
            }
            out.push_back(']');
            return;
        }
        case json::kind::object:
            append_map(out, value.get_object());
            return;
        default:
            out.append(json_to_text(value));
            return;
    }
}

void append_map(std::string& out, const json::object& object) {
    out.push_back('{');
    bool first = true;
    for (const auto& member : object) {
        if (!first) {
            out.append(", ");
        }
        first = false;
        append_quoted(out, member.key());
        out.append(" => ");
        append_value(out, member.value(), true);
    }
    out.push_back('}');
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const auto part : parts) {
        size += part.size();
    }
    std::string text;
    text.reserve(size);
    for (const auto part : parts) {
        text.append(part);
    }
    return text;
}

bool present(const json::value* value) { return value != nullptr && !value->is_null(); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void fail_package(std::string_view name, std::string_view what) {
    throw std::invalid_argument(concat({"package \"", name, "\": ", what}));
}

[[noreturn]] void fail_baseline(std::string_view version, std::string_view what) {
    throw std::invalid_argument(concat({"baseline", version, ": ", what}));
}

[[noreturn]] void fail_record(std::string_view version, std::string_view name, std::string_view what) {
    fail_baseline(version, concat({"record \"", name, "\" ", what}));
}

/// One reported package as the baseline tests read it. Members are checked when first read
/// and the sets of "provides" and "files" are made once, for every baseline to use.
class HostPackage {
public:
    HostPackage(std::string_view name, const json::value& value) : name_(name), value_(value) {}

    const json::object& object() const {
        if (!value_.is_object()) {
            fail_package(name_, "not an object");
        }
        return value_.get_object();
    }

    /// The members that the tests read, each a text or an array of texts; null when absent.
    /// Checked on the first read only: every baseline reads them again.
    const json::value* gpg_id() { return member(gpg_id_, "gpg_id"); }
    const json::value* version() { return member(version_, "version"); }
    const json::value* provides() { return member(provides_member_, "provides"); }
    const json::value* files() { return member(files_member_, "files"); }

    void check_members() const {
        for (const auto& member : object()) {
            check_member(member.key(), member.value());
        }
    }

    const TextSet& provides_set() {
        if (!provides_made_) {
            provides_ = TextSet(provides()->get_array());
            provides_made_ = true;
        }
        return provides_;
    }

    /// "provides" and "files" as the verdict lines of the provides and files test show them;
    /// the same text for every baseline, so it is made once.
    const std::string& provides_and_files_text() {
        if (!provides_and_files_made_) {
            append_value(provides_and_files_, *provides(), false);
            provides_and_files_.append(" && ");
            append_value(provides_and_files_, *files(), false);
            provides_and_files_made_ = true;
        }
        return provides_and_files_;
    }

    const TextSet& files_set() {
        if (!files_made_) {
            files_ = TextSet(files()->get_array());
            files_made_ = true;
        }
        return files_;
    }

private:
    struct Member {
        bool read = false;
        const json::value* value = nullptr;
    };

    const json::value* member(Member& slot, std::string_view key) {
        if (!slot.read) {
            slot.value = object().if_contains(key);
            if (slot.value != nullptr) {
                check_member(key, *slot.value);
            }
            slot.read = true;
        }
        return slot.value;
    }

    void check_member(std::string_view key, const json::value& value) const {
        if (value.is_string()) {
            return;
        }
        if (value.is_array()) {
            for (const auto& element : value.get_array()) {
                if (!element.is_string()) {
                    fail_package(name_, concat({"member \"", key, "\" holds an element that is not a text"}));
                }
            }
            return;
        }
        fail_package(name_, concat({"member \"", key, "\" is neither a text nor an array of texts"}));
    }

    std::string_view name_;
    const json::value& value_;
    Member gpg_id_;
    Member version_;
    Member provides_member_;
    Member files_member_;
    TextSet provides_;
    TextSet files_;
    std::string provides_and_files_;
    bool provides_made_ = false;
    bool files_made_ = false;
    bool provides_and_files_made_ = false;
};

/// A record member read by a test: the record must be an object; null when absent or null.
const json::value* record_member(const Baseline& baseline, std::string_view name, const json::value& record,
                                 std::string_view key) {
    if (!record.is_object()) {
        fail_record(baseline.version(), name, "is not an object");
    }
    const json::value* found = record.get_object().if_contains(key);
    return present(found) ? found : nullptr;
}

std::size_t element_count(const Baseline& baseline, std::string_view name, std::string_view key,
                          const json::value& value) {
    if (value.is_array()) {
        return value.get_array().size();
    }
    if (value.is_object()) {
        return value.get_object().size();
    }
    fail_record(baseline.version(), name, concat({"has \"", key, "\" neither an array nor an object"}));
}

BaselineTexts record_set(const Baseline& baseline, std::string_view name, std::size_t position, bool files) {
    BaselineTexts texts = baseline.record_texts(position, files);
    if (texts.texts == nullptr) {
        fail_record(baseline.version(), name,
                    files ? "has \"files\" not an array of texts" : "has \"provides\" not an array of texts");
    }
    return texts;
}

}  // namespace

std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// ---- TextSet

TextSet::TextSet(const json::array& texts) {
    texts_.reserve(texts.size());
    hashes_.reserve(texts.size());
    std::size_t slots = 16;
    while (slots < texts.size() * 2) {
        slots *= 2;
    }
    slots_.assign(slots, 0);
    for (const auto& text : texts) {
        insert(text.get_string());
    }
}

void TextSet::grow() {
    std::size_t slots = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t position = 0; position < texts_.size(); ++position) {
        std::size_t slot = hashes_[position] & mask;
        while (slots_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots_[slot] = static_cast<std::uint32_t>(position + 1);
    }
}

void TextSet::insert(std::string_view text, std::uint64_t hash) {
    if ((texts_.size() + 1) * 2 > slots_.size()) {
        grow();
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    while (slots_[slot] != 0) {
        const std::size_t position = slots_[slot] - 1;
        if (hashes_[position] == hash && texts_[position] == text) {
            return;
        }
        slot = (slot + 1) & mask;
    }
    texts_.push_back(text);
    hashes_.push_back(hash);
    slots_[slot] = static_cast<std::uint32_t>(texts_.size());
}

std::size_t TextSet::find(std::string_view text, std::uint64_t hash) const {
    if (slots_.empty()) {
        return npos;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    while (slots_[slot] != 0) {
        const std::size_t position = slots_[slot] - 1;
        if (hashes_[position] == hash && texts_[position] == text) {
            return position;
        }
        slot = (slot + 1) & mask;
    }
    return npos;
}

// ---- Baseline and BaselinesTable

Baseline::Baseline(std::string version, json::object data) : version_(std::move(version)), data_(std::move(data)) {
    index();
}

void Baseline::index() {
    gpg_id_ = data_.if_contains("gpg_id");
    records_.assign(data_.size(), RecordIndex{});
    const auto slice_of = [this](const json::value* member) {
        Slice slice;
        if (member == nullptr || !member->is_array()) {
            return slice;
        }
        for (const auto& element : member->get_array()) {
            if (!element.is_string()) {
                return slice;
            }
        }
        slice.begin = static_cast<std::uint32_t>(hashes_.size());
        for (const auto& element : member->get_array()) {
            hashes_.push_back(text_hash(element.get_string()));
        }
        slice.size = static_cast<std::uint32_t>(member->get_array().size());
        slice.valid = true;
        return slice;
    };
    std::size_t position = 0;
    for (const auto& member : data_) {
        if (const json::object* record = member.value().if_object()) {
            records_[position].provides = slice_of(record->if_contains("provides"));
            records_[position].files = slice_of(record->if_contains("files"));
        }
        ++position;
    }
}

const json::value* Baseline::find_record(std::string_view name, std::size_t& position) const {
    const auto found = data_.find(name);
    if (found == data_.end()) {
        return nullptr;
    }
    position = static_cast<std::size_t>(found - data_.begin());
    return &found->value();
}

BaselineTexts Baseline::record_texts(std::size_t position, bool files) const {
    const RecordIndex& record = records_[position];
    const Slice& slice = files ? record.files : record.provides;
    if (!slice.valid) {
        return {};
    }
    const json::value& member = data_.begin()[position].value().get_object().at(files ? "files" : "provides");
    return {&member.get_array(), std::span<const std::uint64_t>(hashes_.data() + slice.begin, slice.size)};
}

void BaselinesTable::set(std::string version, json::object data) {
    for (auto& entry : entries_) {
        if (entry->version() == version) {
            entry = std::make_unique<Baseline>(std::move(version), std::move(data));
            return;
        }
    }
    entries_.push_back(std::make_unique<Baseline>(std::move(version), std::move(data)));
}

// ---- Text forms

std::string map_text(const json::object& object) {
    std::string text;
    std::size_t size = 2;
    for (const auto& member : object) {
        size += member.key().size() + 8 + plain_size(member.value());
    }
    text.reserve(size);
    append_map(text, object);
    return text;
}

// ---- QZJudger

QZJudger::QZJudger() : logger(&Logger::get_logger()) {}

const std::vector<std::string>& QZJudger::match_results() {
    static const std::vector<std::string> results{"same", "similar", "different"};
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

bool QZJudger::compare_sets(std::string_view name, const TextSet& host, const BaselineTexts& baseline) const {
    // Probing the baseline's texts into the host set marks everything the baseline also has;
    // what stays unmarked is the host's surplus, in the host's order.
    std::vector<char> in_baseline(host.size(), 0);
    if (baseline.texts != nullptr) {
        const json::array& texts = *baseline.texts;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::size_t position = host.find(texts[i].get_string(), baseline.hashes[i]);
            if (position != TextSet::npos) {
                in_baseline[position] = 1;
            }
        }
    }
    // The package's own entries: name + " =" or name + "(" at the start.
    const auto own_entry = [name](std::string_view text) {
        if (!text.starts_with(name)) {
            return false;
        }
        const std::string_view rest = text.substr(name.size());
        return rest.starts_with(" =") || rest.starts_with("(");
    };
    std::string line = "Set{";
    bool rest_empty = true;
    for (std::size_t position = 0; position < host.size(); ++position) {
        const std::string_view text = host[position];
        if (in_baseline[position] != 0 || own_entry(text)) {
            continue;
        }
        if (!rest_empty) {
            line.append(", ");
        }
        rest_empty = false;
        append_quoted(line, text);
    }
    line.push_back('}');
    logger->debug(line);
    return rest_empty;
}

json::object QZJudger::compare_version_similar(JudgeInput input) const {
    const std::vector<std::string>& results = match_results();
    const auto total = static_cast<std::int32_t>(base_rpm_list.size());
    logger->info("recv pkgs: " + std::to_string(input.rpm_list.size()));

    json::object judge_result;
    judge_result.emplace("host_ip", input.host_ip);
    judge_result.emplace("host_id", input.host_id);
    judge_result.emplace("host_type", input.host_type);

    if (input.rpm_list.empty()) {
        judge_result.emplace("judge_result", "nonmatching");
        judge_result.emplace("matching_rpm_list", json::object());
        judge_result.emplace("rpm_detail_list", json::object());
        logger->info("rpmlist is empty, do not compare. Quit:\n " + map_text(judge_result));
        return judge_result;
    }

    // The architecture test depends on the baseline alone, so it is made once per report.
    std::vector<const Baseline*> baselines;
    if (input.base_data != nullptr) {
        for (std::size_t i = 0; i < input.base_data->size(); ++i) {
            const Baseline& baseline = (*input.base_data)[i];
            if (baseline.version().find(input.host_arch) != std::string::npos) {
                baselines.push_back(&baseline);
            }
        }
    }

    std::vector<std::int32_t> matched_in(baselines.size(), 0);
    std::vector<std::size_t> first_matches;  // baselines in the order of their first match
    const auto count_match = [&](std::size_t b) {
        if (matched_in[b]++ == 0) {
            first_matches.push_back(b);
        }
    };
    std::array<std::int32_t, 3> counts{};
    json::object details;
    details.reserve(input.rpm_list.size());

    for (auto& reported : input.rpm_list) {
        const std::string_view name = reported.key();
        HostPackage package(name, reported.value());
        std::int32_t result = -1;  // no detail entry yet

        for (std::size_t b = 0; b < baselines.size(); ++b) {
            const Baseline& baseline = *baselines[b];
            const std::string_view version = baseline.version();
            std::size_t position = 0;
            const json::value* record = baseline.find_record(name, position);
            if (record == nullptr) {
                logger->info(concat({name, "=> is not at repo: ", version}));
                continue;
            }

            std::int32_t fresh = -1;
            bool counted = false;
            const json::value* host_gpg_id = package.gpg_id();
            const json::value* base_gpg_id = baseline.gpg_id();
            if (present(host_gpg_id) && present(base_gpg_id)) {
                if (!base_gpg_id->is_string()) {
                    fail_baseline(version, "\"gpg_id\" is not a text");
                }
                if (host_gpg_id->is_string() &&
                    equal_ignoring_case(host_gpg_id->get_string(), base_gpg_id->get_string())) {
                    logger->debug(concat({name, " ==> gpg_id is same ", host_gpg_id->get_string()}));
                    fresh = same_position;
                }
            }

            if (fresh == -1) {
                const json::value* host_version = package.version();
                if (present(host_version)) {
                    const json::value* base_version = record_member(baseline, name, *record, "version");
                    if (base_version != nullptr) {
                        if (!base_version->is_string()) {
                            fail_record(version, name, "has \"version\" not a text");
                        }
                        if (host_version->is_string() && host_version->get_string() == base_version->get_string()) {
                            logger->debug(concat({name, " ==>version is same ", host_version->get_string()}));
                            fresh = similar_position;
                        }
                    }
                }
            }

            if (fresh == -1) {
                const json::value* host_provides = package.provides();
                const json::value* base_provides =
                    host_provides ? record_member(baseline, name, *record, "provides") : nullptr;
                const json::value* host_files = base_provides ? package.files() : nullptr;
                const json::value* base_files = host_files ? record_member(baseline, name, *record, "files") : nullptr;
                // A host member given as a single text has no elements to set against the record.
                const bool comparable =
                    base_files != nullptr && host_provides->is_array() &&
                    host_provides->get_array().size() >= element_count(baseline, name, "provides", *base_provides) &&
                    host_files->is_array() &&
                    host_files->get_array().size() >= element_count(baseline, name, "files", *base_files);
                if (!comparable) {
                    logger->info(concat({"not compare result in ", version}));
                    continue;
                }
                const TextSet& provides = package.provides_set();
                const BaselineTexts record_provides = record_set(baseline, name, position, false);
                const TextSet& files = package.files_set();
                const BaselineTexts record_files = record_set(baseline, name, position, true);
                const bool similar =
                    compare_sets(name, provides, record_provides) && compare_sets(name, files, record_files);
                // The verdict line carries all four lists, tens of kilobytes: built in one go.
                const std::string_view host_values = package.provides_and_files_text();
                const std::string_view verdict =
                    similar ? " ==>provides and files is similar: " : " ==>provides and files is not similar: ";
                std::string line;
                line.reserve(name.size() + verdict.size() + host_values.size() + 7 + plain_size(*base_provides) +
                             plain_size(*base_files));
                line.append(name).append(verdict).append(host_values).append(" | ");
                append_value(line, *base_provides, false);
                line.append(" && ");
                append_value(line, *base_files, false);
                if (!similar) {
                    logger->debug(line);
                    logger->info(concat({"not compare result in ", version}));
                    continue;
                }
                fresh = similar_position;
                count_match(b);
                counted = true;
                logger->debug(line);
            }

            if (!counted) {
                count_match(b);
            }
            if (result == -1) {
                // The detail entry is made now: every member of the package must be of its kind.
                package.check_members();
                result = fresh;
            } else {
                const std::int32_t optimum = get_optimum_result(results, results[result], results[fresh]);
                result = optimum != -1 ? optimum : fresh;
            }
            logger->info(concat({"***", name, "=> ", results[result]}));
        }

        if (result == -1) {
            logger->info(concat({name, "=>all repo is not matched"}));
            package.check_members();
            result = different_position;
        }
        ++counts[result];
        // The input is ours: the reported package becomes its own detail entry, without a copy.
        reported.value().get_object()["match_result"] = results[result];
        details.emplace(name, std::move(reported.value()));
    }

    logger->debug(std::to_string(counts[same_position]) + " | " + std::to_string(counts[similar_position]) + " | " +
                  std::to_string(counts[different_position]) + " | " + std::to_string(total));
    const double same_ratio = static_cast<double>(counts[same_position]) / static_cast<double>(total);
    const double close_ratio =
        static_cast<double>(counts[same_position] + counts[similar_position]) / static_cast<double>(total);

    json::object matching;
    for (const std::size_t b : first_matches) {
        matching.emplace(baselines[b]->version(), std::to_string(matched_in[b]));
    }
    logger->debug(map_text(matching) + " | " + format_double(same_ratio) + " | " + format_double(close_ratio));

    const char* host_class = "nonmatching";
    if (same_ratio > similarity_ratio) {
        host_class = "noncustomized";
    } else if (close_ratio > similarity_ratio) {
        host_class = "customized";
    }
    judge_result.emplace("judge_result", host_class);
    judge_result.emplace("matching_rpm_list", std::move(matching));
    judge_result.emplace("rpm_detail_list", std::move(details));
    logger->debug(map_text(judge_result));
    return judge_result;
}

}  // namespace qz
