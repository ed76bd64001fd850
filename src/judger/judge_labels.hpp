#pragma once
// The texts a judge run labels hosts and packages with: the host types, the host classes and
// the match results, and the orders in which the table of results and the reports list them.

#include <array>
#include <cstdint>
#include <string_view>

namespace qz::labels {

/// The host types, in the order of the table of results (and so of every report walking it).
inline constexpr std::array<std::string_view, 3> host_types = {"container", "virtual machine", "physical machine"};

/// The host classes.
inline constexpr std::string_view customized = "customized";
inline constexpr std::string_view noncustomized = "noncustomized";
inline constexpr std::string_view nonmatching = "nonmatching";
/// The classes in the order the table of results holds them under each host type: customized first.
inline constexpr std::array<std::string_view, 3> table_class_order = {customized, noncustomized, nonmatching};
/// The classes in the order of the judge summary and "judge_detail.csv", whatever order the table
/// holds them in: noncustomized first.
inline constexpr std::array<std::string_view, 3> report_class_order = {noncustomized, customized, nonmatching};

/// The match results of a package, best first.
inline constexpr std::string_view same = "same";
inline constexpr std::string_view similar = "similar";
inline constexpr std::string_view different = "different";
inline constexpr std::array<std::string_view, 3> match_results = {same, similar, different};
/// Their positions in match_results.
inline constexpr std::int32_t same_position = 0;
inline constexpr std::int32_t similar_position = 1;
inline constexpr std::int32_t different_position = 2;

/// Whether `text` is one of `labels` (exact comparison, letter case included).
inline bool is_one_of(std::string_view text, const std::array<std::string_view, 3>& labels) {
    for (const std::string_view label : labels) {
        if (text == label) {
            return true;
        }
    }
    return false;
}

}  // namespace qz::labels
