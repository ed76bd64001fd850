#include "common/fs.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qz {
namespace {

// These texts reach the operator when the judge server cannot read its baseline folder.
TEST(Fs, FolderThatCannotBeOpenedNamesTheFailure) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    for (const std::string& path : {dir / "file", dir / "missing"}) {
        try {
            fs::list_dir(path);
            ADD_FAILURE() << path << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Error opening directory: " + path + ": ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace qz
