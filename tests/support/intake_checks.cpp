// The check of the host information files a report load leaves.
#include <algorithm>
#include <filesystem>
#include <set>

#include "common/judger_file.hpp"
#include "support/intake_load.hpp"

namespace qz::test {

namespace stdfs = std::filesystem;

// Each of the `count` reports must have a file named by its host_ip that decrypts with `passwd`
// and equals record(index) byte for byte. Files that match no report are faults too. At most
// `max_faults` texts are kept, though every file is still checked.
std::vector<std::string> check_host_info(const std::string& folder, const ReportSet& reports, std::size_t count,
                                         const std::string& passwd, std::size_t max_faults) {
    std::vector<std::string> faults;
    auto fault = [&](std::string text) {
        if (faults.size() < max_faults) {
            faults.push_back(std::move(text));
        }
    };
    std::set<std::string> present;
    std::error_code ec;
    // On an error the iteration stops and `ec` is set. The listing is then not trusted, and the
    // check ends with that single fault.
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
        present.insert(entry.path().filename().string());
    }
    if (ec) {
        fault("cannot list " + folder + ": " + ec.message());
        return faults;
    }
    for (std::size_t index = 0; index < count; ++index) {
        const std::string name = ReportSet::host_ip(index);
        // Erasing each expected name leaves only the unexpected files in `present` for the final
        // loop.
        if (present.erase(name) == 0) {
            fault(name + ": missing");
            continue;
        }
        if (!JudgerFile::decrypt_read_file(folder + "/" + name, passwd)) {
            fault(name + ": the check value does not verify");
            continue;
        }
        const std::string expected = reports.record(index);
        const std::string& stored = JudgerFile::get_buff();
        if (stored != expected) {
            // The fault gives the first differing byte, or the shorter length when one text is a
            // prefix of the other. Example: "ab" against "abc" gives byte 2.
            const auto mismatch = std::mismatch(stored.begin(), stored.end(), expected.begin(), expected.end());
            fault(name + ": differs from its report's record at byte " +
                  std::to_string(mismatch.first - stored.begin()) + " (" + std::to_string(stored.size()) + " bytes, " +
                  std::to_string(expected.size()) + " expected)");
        }
    }
    for (const std::string& name : present) {
        fault(name + ": no report has this host_ip");
    }
    return faults;
}

}  // namespace qz::test
