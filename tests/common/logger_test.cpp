#include "common/logger.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qz {
namespace {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        if (old != nullptr) {
            previous_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

std::chrono::system_clock::time_point at(std::int64_t seconds, int millis) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

TEST(LoggerFormat, LocalTimeWithMillisecondsAndLiteralZone) {
    // 2026-12-14T09:05:07Z
    const std::int64_t t = 1797239107;
    struct Case {
        const char* zone;
        Severity severity;
        int millis;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases{
        {"UTC", Severity::Info, 42, "Do judge", "[2026-12-14T09:05:07.042+0800|INFO]Do judge"},
        {"UTC", Severity::Debug, 7, "", "[2026-12-14T09:05:07.007+0800|DEBUG]"},
        {"UTC", Severity::Error, 999, "a\nb", "[2026-12-14T09:05:07.999+0800|ERROR]a\nb"},
        {"Asia/Shanghai", Severity::Info, 0, "x", "[2026-12-14T17:05:07.000+0800|INFO]x"},
        {"America/New_York", Severity::Warn, 1, "x", "[2026-12-14T04:05:07.001+0800|WARN]x"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(Logger::format_line({c.severity, c.message, at(t, c.millis)}), c.line) << c.zone;
    }
}

TEST(LoggerQueue, CallsQueueAndTheWriterKeepsOrderPastTheBound) {
    test::TempDir dir;
    const std::string path = dir / "q.log";
    Logger logger(path);

    logger.info("first");
    EXPECT_EQ(logger.queued(), 1u);
    EXPECT_EQ(test::read_file(path), "") << "a call with room in the queue must not write";

    const int total = 5000;  // well past the 2048 bound, with no task ever giving way
    for (int i = 1; i < total; ++i) {
        logger.debug("entry " + std::to_string(i));
    }
    EXPECT_LE(logger.queued(), Logger::queue_capacity);
    logger.flush();
    const auto lines = test::split_lines(test::read_file(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(total));
    EXPECT_NE(lines[0].find("|INFO]first"), std::string::npos);
    for (int i = 1; i < total; ++i) {
        ASSERT_NE(lines[static_cast<std::size_t>(i)].find("|DEBUG]entry " + std::to_string(i)), std::string::npos)
            << "line " << i;
    }
}

TEST(LoggerQueue, AFullDiskNeitherStopsNorBlocksTheCallers) {
    Logger logger("/dev/full");
    for (int i = 0; i < 3000; ++i) {
        logger.error("lost");
    }
    logger.flush();
    EXPECT_EQ(logger.queued(), 0u);
    EXPECT_EQ(logger.failed_writes(), 3000u);
}

}  // namespace
}  // namespace qz
