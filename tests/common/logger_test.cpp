/*
 * Checks Logger's line format, its queue of pending entries and escape_controls. format_line is
 * tested alone under several TZ settings. The queue tests log to a file, /dev/null or /dev/full
 * and call flush before reading back, since a call that finds room in the queue writes nothing.
 * Failed writes are counted by failed_writes instead of stopping or blocking callers.
 * ScopedTimeZone and ScopedFileSizeLimit change process-wide state and restore it in their
 * destructors, so each test leaves TZ, RLIMIT_FSIZE and the SIGXFSZ handler as it found them.
 */
#include "common/logger.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace qz {
namespace {

// Sets TZ for its lifetime; tzset is called after each change so the C library re-reads the
// variable before any time is converted.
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
    // Left empty when TZ was unset, so the destructor removes TZ again instead of setting it to an
    // empty value.
    std::optional<std::string> previous_;
};

// Builds a time point from whole seconds plus milliseconds; at(t, 42) gives the ".042" seen in the
// expected line.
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
    // The clock time follows TZ while the suffix stays the literal "+0800": UTC keeps 09:05,
    // Asia/Shanghai adds eight hours to 17:05, New York subtracts five to 04:05. An empty message
    // leaves nothing after the bracket, and format_line passes a newline through unescaped.
    const std::vector<Case> cases{
        {"UTC", Severity::Info, 42, "Do judge", "[2026-12-14T09:05:07.042+0800|INFO]Do judge"},
        {"UTC", Severity::Debug, 7, "", "[2026-12-14T09:05:07.007+0800|DEBUG]"},
        {"UTC", Severity::Error, 999, "a\nb", "[2026-12-14T09:05:07.999+0800|ERROR]a\nb"},
        {"Asia/Shanghai", Severity::Info, 0, "x", "[2026-12-14T17:05:07.000+0800|INFO]x"},
        {"America/New_York", Severity::Warn, 1, "x", "[2026-12-14T04:05:07.001+0800|WARN]x"},
    };
    for (const auto& c : cases) {
        // Built inside the loop so each case restores TZ before the next one sets its own.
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
    // However many calls were made, the queue never holds more than queue_capacity entries, yet
    // flush still yields every entry in call order.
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

TEST(LoggerQueue, TheWriterWritesEveryEntryAsOneLineInTheLineFormat) {
    test::TempDir dir;
    const std::string path = dir / "w.log";
    const std::string long_text(300000, 'x');
    std::vector<std::pair<std::string, std::string>> expected;  // severity name, message
    {
        Logger logger(path);
        // Past one write call's share of lines, with empty, long and moved-in messages.
        for (int i = 0; i < 1203; ++i) {
            // Messages at 7 and 8 in each hundred are empty and 300000 bytes long; even entries
            // are moved into debug, odd ones passed to error as lvalues.
            std::string message = i % 100 == 7 ? "" : i % 100 == 8 ? long_text : "line " + std::to_string(i);
            expected.emplace_back(i % 2 == 0 ? "DEBUG" : "ERROR", message);
            if (i % 2 == 0) {
                logger.debug(std::move(message));
            } else {
                logger.error(message);
            }
        }
        // The newline splits the message into two file lines, the second bare with no stamp; an
        // empty severity marks such a row in expected.
        logger.info("two\nrows");
        expected.emplace_back("INFO", "two");
        expected.emplace_back("", "rows");
    }
    const auto lines = test::split_lines(test::read_file(path));
    ASSERT_EQ(lines.size(), expected.size());
    // The head of a line, 'd' standing for any digit.
    const std::string stamp = "[dddd-dd-ddTdd:dd:dd.ddd+0800|";
    const auto has_stamp = [&stamp](const std::string& line) {
        if (line.size() < stamp.size()) {
            return false;
        }
        for (std::size_t i = 0; i < stamp.size(); ++i) {
            // A 'd' in the pattern accepts any digit, every other pattern character must match
            // exactly.
            if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != stamp[i]) {
                return false;
            }
        }
        return true;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [severity, message] = expected[i];
        if (severity.empty()) {
            EXPECT_EQ(lines[i], message);
            continue;
        }
        ASSERT_TRUE(has_stamp(lines[i])) << "line " << i << ": " << lines[i].substr(0, 80);
        EXPECT_EQ(lines[i].substr(stamp.size(), severity.size() + 1), severity + "]") << "line " << i;
        EXPECT_EQ(lines[i].substr(stamp.size() + severity.size() + 1), message) << "line " << i;
    }
}

TEST(LoggerQueue, AWrittenLongLineLeavesItsRoomForTheNext) {
    Logger logger("/dev/null");
    logger.debug(std::string(100, 'a'));
    logger.flush();
    // take_line_buffer hands over the writer's spare string only after it has written a line, and
    // only once.
    EXPECT_LT(logger.take_line_buffer().capacity(), 1000u) << "short lines leave nothing";

    logger.debug(std::string(3 << 20, 'a'));
    EXPECT_LT(logger.take_line_buffer().capacity(), 1000u) << "a queued line is not the logger's to give";
    logger.flush();
    const std::string buffer = logger.take_line_buffer();
    EXPECT_EQ(buffer, std::string(3 << 20, 'a')) << "the written text, to write over";
    EXPECT_LT(logger.take_line_buffer().capacity(), 1000u) << "the room is given once";
}

/// Limits the size of the files this process writes, as a full disk would.
class ScopedFileSizeLimit {
public:
    // SIGXFSZ is ignored so that exceeding the limit makes the write fail instead of ending the
    // process; only the soft limit is lowered.
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = nullptr;
};

TEST(LoggerQueue, ALineCutShortByAFailedWriteSpoilsNoOtherLine) {
    test::TempDir dir;
    const std::string path = dir / "cut.log";
    Logger logger(path);
    logger.info("whole");
    logger.flush();
    const std::size_t whole_size = test::read_file(path).size();
    {
        // The limit leaves room for 100 more bytes: the 500-byte line is cut there and "lost too"
        // gets nothing, so both count in failed_writes.
        ScopedFileSizeLimit limit(whole_size + 100);
        logger.info(std::string(500, 'c'));  // only its first 100 bytes fit
        logger.info("lost too");
        logger.flush();
    }
    EXPECT_EQ(logger.failed_writes(), 2u);
    logger.info("after");
    logger.flush();

    const auto lines = test::split_lines(test::read_file(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("|INFO]whole"));
    EXPECT_EQ(lines[1].size(), 100u) << "the cut line ends where the write stopped";
    // The line after the cut one must still start with its own stamp, so a short write never runs
    // into the next entry.
    EXPECT_TRUE(lines[2].starts_with("[") && lines[2].ends_with("|INFO]after")) << lines[2];
}

TEST(LoggerEscape, ControlCharactersAreEscapedAndOtherTextsStayAsTheyAre) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},
        {"10.0.0.1", "10.0.0.1"},
        {R"(back\slash "quoted" and \n as text)", R"(back\slash "quoted" and \n as text)"},
        {"caf\u00e9 \u65e5\u672c \x80\xff", "caf\u00e9 \u65e5\u672c \x80\xff"},  // bytes from 0x80 on stay
        {"a\nb", R"(a\nb)"},
        {"a\r\n[2026-12-14T09:05:07.042+0800|INFO]forged", R"(a\r\n[2026-12-14T09:05:07.042+0800|INFO]forged)"},
        {"tab\there", R"(tab\there)"},
        {"cut\0short"s, R"(cut\u0000short)"},
        {"\x01\x1b[31m\x1f\x7f", R"(\u0001\u001b[31m\u001f\u007f)"},
        {"\n", R"(\n)"},
        {"end\n", R"(end\n)"},
    };
    for (const auto& [text, escaped] : table) {
        EXPECT_EQ(escape_controls(text), escaped) << ::testing::PrintToString(text);
    }
}

// An rvalue with nothing to escape is returned with its storage intact, so the data pointer is
// unchanged.
TEST(LoggerEscape, ATemporaryWithoutControlCharactersIsHandedBackUncopied) {
    std::string line(100000, 'x');
    const char* data = line.data();
    const std::string same = escape_controls(std::move(line));
    EXPECT_EQ(same.data(), data);
    EXPECT_EQ(same, std::string(100000, 'x'));
}

// Every write to /dev/full fails; 3000 calls exceed the queue bound yet all return, and each entry
// counts once in failed_writes.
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
