#include "logger.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace vexo {

namespace {

std::atomic<int> g_minLevel{LOG_INFO};
std::atomic<LogSink*> g_sink{nullptr};
std::atomic<int> g_sinkLevel{LOG_INFO};  // applies only while g_sink is set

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
bool logEnabled(int level) {
  const int rank = rankOf(level);
  if (rank < g_minLevel.load(std::memory_order_relaxed)) return false;
  return g_sink.load(std::memory_order_relaxed) == nullptr || rank >= g_sinkLevel.load(std::memory_order_relaxed);
}

void setLogSink(LogSink* sink, int minLevel) {
  g_sinkLevel.store(minLevel, std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
}
void setLogSinkLevel(int minLevel) { g_sinkLevel.store(minLevel, std::memory_order_relaxed); }

namespace {

// Appends to a fixed buffer, stopping one byte short of its end (the result
// is what snprintf would have left there).
struct Appender {
  char* out;
  size_t cap;
  size_t len = 0;

  void text(const char* s, size_t n) {
    if (len + 1 >= cap) return;
    const size_t take = std::min(n, cap - 1 - len);
    std::memcpy(out + len, s, take);
    len += take;
  }
  void text(const char* s) { text(s, std::strlen(s)); }
  void number(int v) {
    char digits[12];
    size_t n = 0;
    // Through unsigned so that the most negative value needs no special case.
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[sizeof digits - 1 - n++] = '-';
    text(digits + sizeof digits - n, n);
  }
};

// "dd-mm-yyyy hh:mm:ss - " for one second. Every line of a second shares the
// text, so the calendar breakdown runs once per second and thread.
struct TimeText {
  int64_t second = INT64_MIN;
  char text[48] = {};
  size_t len = 0;
};

const TimeText& timeTextOf(int64_t secondsSinceEpoch) {
  thread_local TimeText cached;
  if (cached.second != secondsSinceEpoch) {
    const platform::LocalTime t = platform::localTime(secondsSinceEpoch);
    const int n = std::snprintf(cached.text, sizeof cached.text, "%02d-%02d-%04d %02d:%02d:%02d - ", t.day, t.month,
                                t.year, t.hour, t.minute, t.second);
    cached.len = n > 0 ? std::min(static_cast<size_t>(n), sizeof cached.text - 1) : 0;
    cached.second = secondsSinceEpoch;
  }
  return cached;
}

}  // namespace

size_t formatLogPrefix(char* out, size_t cap, int level, const char* file, int line,
                       const char* function, int64_t secondsSinceEpoch) {
  if (out == nullptr || cap == 0) return 0;
  // Built by hand: this runs for every line on the send and receive paths.
  Appender a{out, cap};
  a.text(levelColour(level));
  a.text("[");
  a.text(levelName(level));
  a.text(" - ");
  a.text(file ? file : "");
  a.text(":");
  a.number(line);
  a.text(" ");
  a.text(function ? function : "");
  a.text("] ");
  const TimeText& t = timeTextOf(secondsSinceEpoch);
  a.text(t.text, t.len);
  out[a.len] = '\0';
  return a.len;
}

namespace {

// The message alone, without prefix or colour, for a sink.
int sinkMessage(LogSink* sink, int level, const char* file, const char* function, int line, const char* format,
                va_list ap) {
  char stackBuf[1024];
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, ap);
  const char* text = stackBuf;
  char* heapBuf = nullptr;
  size_t len = 0;
  if (n > 0 && static_cast<size_t>(n) < sizeof stackBuf) {
    len = static_cast<size_t>(n);
  } else if (n > 0) {
    heapBuf = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (heapBuf != nullptr) {
      const int w = std::vsnprintf(heapBuf, static_cast<size_t>(n) + 1, format, again);
      len = w > 0 ? std::min(static_cast<size_t>(w), static_cast<size_t>(n)) : 0;
      text = heapBuf;
    } else {
      len = sizeof stackBuf - 1;  // the part that fitted
    }
  }
  va_end(again);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  sink->line(level, file ? file : "", line, function ? function : "", text, len);
  std::free(heapBuf);
  return static_cast<int>(len);
}

}  // namespace

int logMessage(int level, const char* file, const char* function, int line, const char* format, ...) {
  if (LogSink* sink = g_sink.load(std::memory_order_acquire)) {
    va_list ap;
    va_start(ap, format);
    const int n = sinkMessage(sink, level, file, function, line, format, ap);
    va_end(ap);
    return n;
  }
  // The whole line is built first and written once, so lines of concurrent
  // callers never interleave. Most lines fit the stack buffer and are
  // formatted once; a longer one is formatted again into a heap buffer.
  constexpr size_t kTail = sizeof kReset;  // reset sequence + '\n'
  char stackBuf[1024];
  size_t len = formatLogPrefix(stackBuf, sizeof stackBuf - kTail, level, file, line, function,
                               platform::wallSeconds());
  char* buf = stackBuf;
  char* heapBuf = nullptr;

  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  const size_t room = sizeof stackBuf - kTail - len;  // includes the terminator
  const int msgLen = std::vsnprintf(stackBuf + len, room, format, ap);
  va_end(ap);
  if (msgLen > 0 && static_cast<size_t>(msgLen) < room) {
    len += static_cast<size_t>(msgLen);
  } else if (msgLen > 0) {
    const size_t need = len + static_cast<size_t>(msgLen) + kTail + 1;
    heapBuf = static_cast<char*>(std::malloc(need));
    if (heapBuf != nullptr) {
      std::memcpy(heapBuf, stackBuf, len);
      const int w = std::vsnprintf(heapBuf + len, need - kTail - len, format, again);
      if (w > 0) len += std::min(static_cast<size_t>(w), need - kTail - len - 1);
      buf = heapBuf;
    } else {
      len += room - 1;  // the part that fitted
    }
  }
  va_end(again);
  std::memcpy(buf + len, kReset, kTail - 1);
  buf[len + kTail - 1] = '\n';
  len += kTail;
  std::fwrite(buf, 1, len, stdout);
  std::free(heapBuf);
  return static_cast<int>(kTail);
}

}  // namespace vexo
