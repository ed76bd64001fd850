// The end of the process by a stop.

#include "common/stop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include "common/logger.hpp"
#include "support/test_support.hpp"

namespace qz {
namespace {

// A run that a signal ends still leaves what it printed and what it queued for the log: the
// signal is raised again only once both are written.
TEST(StopDeathTest, ASignalStopEndsTheProcessByItOnceOutputAndLogAreWritten) {
    test::TempDir dir;
    Logger& logger = Logger::get_logger();
    EXPECT_EXIT(
        {
            test::ScopedStream out(1, dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
            std::cout << "printed before the end";
            logger.info("queued before the end");
            exit_process(signal_stop(SIGTERM));
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(test::read_file(dir / "out"), "printed before the end");
    EXPECT_TRUE(test::contains(test::own_log_text(), "queued before the end"));
}

}  // namespace
}  // namespace qz
