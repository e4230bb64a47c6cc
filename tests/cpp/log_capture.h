// Captures standard output around a call and splits the console log lines in
// it into (level, function, message) entries.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace vexo::test {

struct LogEntry {
  std::string level;
  std::string function;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

inline void PrintTo(const LogEntry& e, std::ostream* os) {
  *os << "{" << e.level << ", " << e.function << ", \"" << e.message << "\"}";
}

// Every log entry in `out`, in order. Text outside log lines is ignored.
inline std::vector<LogEntry> parseLog(const std::string& out) {
  static const std::regex prefix(
      R"(\x1b\[3\dm\[(INFO|WARNING|ERROR) - \S+:\d+ ([^\]]*)\] \d\d-\d\d-\d{4} \d\d:\d\d:\d\d - )");
  const std::string end = "\x1b[0m\n";
  std::vector<LogEntry> entries;
  auto it = std::sregex_iterator(out.begin(), out.end(), prefix);
  for (; it != std::sregex_iterator(); ++it) {
    const size_t start = static_cast<size_t>(it->position(0) + it->length(0));
    const size_t stop = out.find(end, start);
    entries.push_back({(*it)[1].str(), (*it)[2].str(), out.substr(start, stop - start)});
  }
  return entries;
}

template <class F>
std::vector<LogEntry> captureLog(F&& body) {
  testing::internal::CaptureStdout();
  body();
  return parseLog(testing::internal::GetCapturedStdout());
}

template <class F>
std::string captureStdout(F&& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

}  // namespace vexo::test
