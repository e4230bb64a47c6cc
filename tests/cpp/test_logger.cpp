#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "logger.h"

using namespace vexo;

namespace {

// Runs the body with TZ=UTC so that wall-clock seconds map to known calendar text.
struct UtcZone {
  UtcZone() {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_;
};

std::string prefix(int level, int64_t secs) {
  char buf[512];
  size_t n = formatLogPrefix(buf, sizeof buf, level, "source/vexo", 163, "VexoAPI::doReset", secs);
  return std::string(buf, n);
}

}  // namespace

TEST(Logger, PrefixFormatPerLevel) {
  UtcZone utc;
  const int64_t newYear2026Plus5s = 1767225600 + 5;  // 01-01-2026 00:00:05 UTC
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
  logMessage(LOG_INFO, "f", "g", 1, "value %d\n", 7);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 5);
  const std::string first = "\x1b[33m[WARNING - source/dme/ddo/ddo:42 DDO::appendPayloadData] ";
  ASSERT_EQ(out.rfind(first, 0), 0u) << out;
  // "dd-mm-yyyy hh:mm:ss - " follows the prefix.
  const std::string rest = out.substr(first.size());
  ASSERT_GE(rest.size(), 22u);
  EXPECT_EQ(rest[2], '-');
  EXPECT_EQ(rest[5], '-');
  EXPECT_EQ(rest.substr(19, 3), " - ");
  const std::string tail1 = "Trying to set a payload bigger than allocated buffer\x1b[0m\n";
  ASSERT_NE(rest.find(tail1), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - std::string("value 7\n\x1b[0m\n").size()), "value 7\n\x1b[0m\n");
}

TEST(Logger, LongMessagesAreNotCut) {
  std::string big(5000, 'x');
  testing::internal::CaptureStdout();
  logMessage(LOG_INFO, "f", "g", 1, "%s", big.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(big + "\x1b[0m\n"), std::string::npos);
}

TEST(Logger, MinimumLevelFiltersAndSilences) {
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
