#include "logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace vexo {

namespace {

std::atomic<int> g_minLevel{LOG_INFO};

const char* levelName(int level) {
  switch (level) {
    case LOG_INFO: return "INFO";
    case LOG_WARNING: return "WARNING";
    case LOG_ERROR: return "ERROR";
    default: return "UNKNOWN";
  }
}

const char* levelColour(int level) {
  switch (level) {
    case LOG_INFO: return "\x1b[34m";
    case LOG_WARNING: return "\x1b[33m";
    case LOG_ERROR: return "\x1b[31m";
    default: return "\x1b[0m";
  }
}

constexpr char kReset[] = "\x1b[0m";

int rankOf(int level) { return (level >= LOG_INFO && level <= LOG_ERROR) ? level : LOG_INFO; }

}  // namespace

void setLogLevel(int minLevel) { g_minLevel.store(minLevel, std::memory_order_relaxed); }
int getLogLevel() { return g_minLevel.load(std::memory_order_relaxed); }
bool logEnabled(int level) { return rankOf(level) >= g_minLevel.load(std::memory_order_relaxed); }

size_t formatLogPrefix(char* out, size_t cap, int level, const char* file, int line,
                       const char* function, int64_t secondsSinceEpoch) {
  const platform::LocalTime t = platform::localTime(secondsSinceEpoch);
  int n = std::snprintf(out, cap, "%s[%s - %s:%d %s] %02d-%02d-%04d %02d:%02d:%02d - ",
                        levelColour(level), levelName(level), file ? file : "", line,
                        function ? function : "", t.day, t.month, t.year, t.hour, t.minute,
                        t.second);
  if (n < 0) return 0;
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

int logMessage(int level, const char* file, const char* function, int line, const char* format, ...) {
  // The whole line is built first and written once, so lines of concurrent
  // callers never interleave.
  char stackBuf[1024];
  size_t len = formatLogPrefix(stackBuf, sizeof stackBuf, level, file, line, function,
                               platform::wallSeconds());

  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  const int msgLen = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);

  const size_t resetLen = sizeof kReset;  // reset sequence + '\n'
  const size_t need = len + (msgLen > 0 ? static_cast<size_t>(msgLen) : 0) + resetLen + 1;
  char* buf = stackBuf;
  char* heapBuf = nullptr;
  if (need > sizeof stackBuf) {
    heapBuf = static_cast<char*>(std::malloc(need));
    if (heapBuf != nullptr) {
      std::memcpy(heapBuf, stackBuf, len);
      buf = heapBuf;
    }
  }
  const size_t cap = heapBuf ? need : sizeof stackBuf;
  if (msgLen > 0 && len < cap) {
    int w = std::vsnprintf(buf + len, cap - len, format, ap2);
    if (w > 0) len += std::min(static_cast<size_t>(w), cap - len - 1);
  }
  va_end(ap2);
  if (len + resetLen > cap) len = cap - resetLen;
  std::memcpy(buf + len, kReset, resetLen - 1);
  buf[len + resetLen - 1] = '\n';
  len += resetLen;
  std::fwrite(buf, 1, len, stdout);
  std::free(heapBuf);
  return static_cast<int>(resetLen);
}

}  // namespace vexo
