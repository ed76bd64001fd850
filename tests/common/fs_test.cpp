#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/test_support.hpp"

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
            EXPECT_TRUE(std::string(e.what()).starts_with("Error opening directory: " + path + ": ")) << e.what();
        }
    }
}

}  // namespace
}  // namespace qz
