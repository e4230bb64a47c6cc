/*
 * Tests the logger: the coloured prefix from formatLogPrefix, the whole console line from
 * logMessage, the level filters set through setLogLevel and the VEXO_ macros, and a sink that
 * takes lines instead of standard output. Prefix tests pin the time zone to UTC with UtcZone, so
 * fixed seconds give fixed calendar text. Output tests capture standard output through gtest and
 * check where the message, the colour reset and the final newline land. Tests that change global
 * logger state undo it in a local struct's destructor, so a failed assertion cannot carry a level
 * or a sink into later tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"

using namespace vexo;

namespace {

// Runs the body with TZ=UTC so that wall-clock seconds map to known calendar text.
struct UtcZone {
  UtcZone() {
    // Records whether TZ was set at all, because an unset TZ and an empty one are restored
    // differently; tzset then makes the C library reread TZ so later local-time conversions use
    // UTC.
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    // Puts back the saved value, or removes TZ when it was absent before, then rereads it so the
    // change takes effect.
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_;
};

// Formats the prefix for one level at the given seconds with a fixed file, line and function, and
// keeps only the n characters formatLogPrefix reports rather than the whole 512-byte buffer.
std::string prefix(int level, int64_t secs) {
  char buf[512];
  size_t n = formatLogPrefix(buf, sizeof buf, level, "source/vexo", 163, "VexoAPI::doReset", secs);
  return std::string(buf, n);
}

}  // namespace

TEST(Logger, PrefixFormatPerLevel) {
  UtcZone utc;
  const int64_t newYear2026Plus5s = 1767225600 + 5;  // 01-01-2026 00:00:05 UTC
  // Each case pairs a level with its expected colour escape and name; 7 and -1 lie outside the
  // known levels and fall back to UNKNOWN with the reset escape.
  const struct { int level; const char* colour; const char* name; } cases[] = {
      {0, "\x1b[34m", "INFO"}, {1, "\x1b[33m", "WARNING"}, {2, "\x1b[31m", "ERROR"},
      {7, "\x1b[0m", "UNKNOWN"}, {-1, "\x1b[0m", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefix(c.level, newYear2026Plus5s),
              std::string(c.colour) + "[" + c.name +
                  " - source/vexo:163 VexoAPI::doReset] 01-01-2026 00:00:05 - ");
  }
}

TEST(Logger, WholeLineIsPrefixMessageResetNewline) {
  testing::internal::CaptureStdout();
  int rc = logMessage(LOG_WARNING, "source/dme/ddo/ddo", "DDO::appendPayloadData", 42,
                      "Trying to set a payload bigger than allocated buffer");
  // This message ends in its own newline, which the console keeps: the reset escape and a second
  // newline follow it, as the last check shows.
  logMessage(LOG_INFO, "f", "g", 1, "value %d\n", 7);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 5);
  const std::string first = "\x1b[33m[WARNING - source/dme/ddo/ddo:42 DDO::appendPayloadData] ";
  // rfind from position 0 matches only at the very start, so this asserts the output begins with
  // colour, level, file:line and function.
  ASSERT_EQ(out.rfind(first, 0), 0u) << out;
  // "dd-mm-yyyy hh:mm:ss - " follows the prefix.
  const std::string rest = out.substr(first.size());
  // 22 characters cover the date, the time and the separator after them: dashes at offsets 2 and
  // 5, then " - " at offset 19.
  ASSERT_GE(rest.size(), 22u);
  EXPECT_EQ(rest[2], '-');
  EXPECT_EQ(rest[5], '-');
  EXPECT_EQ(rest.substr(19, 3), " - ");
  const std::string tail1 = "Trying to set a payload bigger than allocated buffer\x1b[0m\n";
  ASSERT_NE(rest.find(tail1), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - std::string("value 7\n\x1b[0m\n").size()), "value 7\n\x1b[0m\n");
}

TEST(Logger, LongMessagesAreNotCut) {
  // 5000 characters is well past the largest size the line-buffer test uses, yet the output must
  // hold all of them followed directly by the reset and newline.
  std::string big(5000, 'x');
  testing::internal::CaptureStdout();
  logMessage(LOG_INFO, "f", "g", 1, "%s", big.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(big + "\x1b[0m\n"), std::string::npos);
}

TEST(Logger, MinimumLevelFiltersAndSilences) {
  // The destructor puts the level back to LOG_INFO on every exit from the test, so later tests
  // start from the default.
  struct Restore { ~Restore() { setLogLevel(LOG_INFO); } } restore;
  EXPECT_TRUE(logEnabled(LOG_INFO));  // default: every call prints
  setLogLevel(LOG_WARNING);
  EXPECT_FALSE(logEnabled(LOG_INFO));
  EXPECT_TRUE(logEnabled(LOG_ERROR));
  testing::internal::CaptureStdout();
  VEXO_INFO("T::f", "hidden %d\n", 1);
  VEXO_ERROR("T::f", "shown %d\n", 2);
  setLogLevel(LOG_OFF);
  VEXO_ERROR("T::f", "silenced\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown 2"), std::string::npos);
  EXPECT_EQ(out.find("silenced"), std::string::npos);
}

TEST(Logger, PrefixFollowsEachSecondAndLine) {
  UtcZone utc;
  const int64_t base = 1767225600;  // 01-01-2026 00:00:00 UTC
  const struct { int64_t secs; int line; const char* want; } cases[] = {
      {base + 5, 163, "source/vexo:163 VexoAPI::doReset] 01-01-2026 00:00:05 - "},
      {base + 5, 0, "source/vexo:0 VexoAPI::doReset] 01-01-2026 00:00:05 - "},
      {base + 6, -12, "source/vexo:-12 VexoAPI::doReset] 01-01-2026 00:00:06 - "},
      {base - 1, 2147483647, "source/vexo:2147483647 VexoAPI::doReset] 31-12-2025 23:59:59 - "},
      {base + 6, -2147483647 - 1, "source/vexo:-2147483648 VexoAPI::doReset] 01-01-2026 00:00:06 - "},
  };
  for (const auto& c : cases) {
    char buf[512];
    const size_t n = formatLogPrefix(buf, sizeof buf, LOG_INFO, "source/vexo", c.line, "VexoAPI::doReset", c.secs);
    EXPECT_EQ(std::string(buf, n), std::string("\x1b[34m[INFO - ") + c.want);
  }
}

TEST(Logger, PrefixIsCutLikeSnprintf) {
  UtcZone utc;
  char full[512];
  const size_t whole = formatLogPrefix(full, sizeof full, LOG_ERROR, "a/b.cpp", 77, "A::b", 1767225605);
  // For cap 1 the wanted length is min(whole, 0) = 0, so only the terminator is written; for cap
  // equal to whole the last character is cut; for whole + 1 the full prefix fits.
  for (size_t cap : {size_t{1}, size_t{2}, size_t{9}, whole, whole + 1}) {
    char buf[512];
    std::memset(buf, '#', sizeof buf);
    const size_t n = formatLogPrefix(buf, cap, LOG_ERROR, "a/b.cpp", 77, "A::b", 1767225605);
    const size_t want = std::min(whole, cap - 1);
    EXPECT_EQ(n, want) << cap;
    EXPECT_EQ(std::string(buf, n), std::string(full, want)) << cap;
    EXPECT_EQ(buf[n], '\0') << cap;
    EXPECT_EQ(buf[cap], '#') << cap;  // nothing written past the capacity
  }
}

// Messages around the size of the line buffer: every one arrives whole.
TEST(Logger, MessagesAroundTheLineBufferSize) {
  // The sizes straddle 1024, so messages under, at and over it are all checked; the '|' after the
  // message shows whether its end was cut before the reset.
  for (size_t size : {size_t{0}, size_t{900}, size_t{950}, size_t{960}, size_t{970}, size_t{1010}, size_t{1024},
                      size_t{1100}}) {
    const std::string msg(size, 'm');
    testing::internal::CaptureStdout();
    logMessage(LOG_INFO, "file", "F::g", 3, "%s|", msg.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string tail = msg + "|\x1b[0m\n";
    ASSERT_GE(out.size(), tail.size()) << size;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << size;
    // The single newline is the last character, so a message longer than the buffer is not split
    // into several lines.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << size;  // one line
  }
}

namespace {

struct Recorded {
  int level;
  std::string file, function, message;
  int line;
};

class RecordingSink : public LogSink {
 public:
  // Copies exactly length bytes of the message and the other fields, so the test can inspect them
  // after the logging calls return.
  void line(int level, const char* file, int lineNo, const char* function, const char* message,
            size_t length) override {
    lines.push_back({level, file, function, std::string(message, length), lineNo});
  }
  std::vector<Recorded> lines;
};

}  // namespace

TEST(Logger, SinkTakesPlainLinesInsteadOfStandardOutput) {
  static RecordingSink sink;  // a sink outlives its installation
  sink.lines.clear();
  // Removes the sink and restores LOG_INFO on every exit, so a failed assertion cannot leave the
  // sink installed for later tests.
  struct Restore { ~Restore() { setLogSink(nullptr); setLogLevel(LOG_INFO); } } restore;
  const std::string big(3000, 'y');
  testing::internal::CaptureStdout();
  setLogSink(&sink, LOG_INFO);
  VEXO_INFO("T::info", "plain %d\n", 1);
  VEXO_WARN("T::warn", "no newline");
  VEXO_ERROR("T::error", "%s\n", big.c_str());
  // Only the sink's filter is raised: the INFO line below is dropped for the sink while the WARN
  // line is kept.
  setLogSinkLevel(LOG_WARNING);  // the sink's own filter
  VEXO_INFO("T::info", "below the sink level\n");
  VEXO_WARN("T::warn", "kept\n");
  setLogSinkLevel(LOG_INFO);
  setLogLevel(LOG_ERROR);  // the host's filter still applies
  VEXO_WARN("T::warn", "below the host level\n");
  setLogLevel(LOG_INFO);
  setLogSink(nullptr);
  VEXO_INFO("T::info", "back on the console\n");
  const std::string out = testing::internal::GetCapturedStdout();

  // Four lines arrive: the INFO line under the sink's WARNING filter and the WARN line under the
  // host's ERROR filter are both dropped.
  ASSERT_EQ(sink.lines.size(), 4u);
  const struct { int level; const char* function; std::string message; } want[] = {
      {LOG_INFO, "T::info", "plain 1"}, {LOG_WARNING, "T::warn", "no newline"},
      {LOG_ERROR, "T::error", big}, {LOG_WARNING, "T::warn", "kept"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sink.lines[i].level, want[i].level) << i;
    EXPECT_EQ(sink.lines[i].function, want[i].function) << i;
    // The sink receives the text without the trailing newline the format ended with, and the
    // 3000-character message whole.
    EXPECT_EQ(sink.lines[i].message, want[i].message) << i;
    EXPECT_NE(sink.lines[i].file.find("test_logger"), std::string::npos) << i;
    EXPECT_GT(sink.lines[i].line, 0) << i;
  }
  // While the sink was installed nothing reached standard output; after removal the console line
  // again ends with the reset and a newline.
  EXPECT_EQ(out.find("plain"), std::string::npos) << out;
  EXPECT_EQ(out.find("kept"), std::string::npos) << out;
  EXPECT_NE(out.find("back on the console\n\x1b[0m\n"), std::string::npos) << out;
}

TEST(Logger, SinkSwappedWhileThreadsLog) {
  struct CountingSink : LogSink {
    std::atomic<int> lines{0};
    // The count is atomic because the three worker threads can call line at the same time.
    void line(int, const char*, int, const char*, const char*, size_t) override { lines.fetch_add(1); }
  };
  static CountingSink sink;  // a sink outlives its installation
  struct Restore { ~Restore() { setLogSink(nullptr); } } restore;
  // Captured because worker lines go to the console whenever the sink is removed during the
  // swapping.
  testing::internal::CaptureStdout();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&stop, t] {
      while (!stop.load()) VEXO_WARN("T::worker", "thread %d\n", t);
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Alternates between installing and removing the sink, with its level switching between
    // LOG_WARNING and LOG_INFO on every third step, while the workers keep logging.
    setLogSink(i % 2 == 0 ? &sink : nullptr, i % 3 == 0 ? LOG_WARNING : LOG_INFO);
    std::this_thread::yield();
  }
  setLogSink(&sink);
  // Once swapping ends, the sink must still receive lines: the wait below needs 100 more than
  // counted here before the workers are stopped.
  const int before = sink.lines.load();
  while (sink.lines.load() < before + 100) std::this_thread::yield();
  stop.store(true);
  for (auto& th : threads) th.join();
  setLogSink(nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_GE(sink.lines.load(), before + 100);
}
