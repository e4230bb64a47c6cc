// The console logger: one coloured, levelled, time-stamped line per call on
// standard output. Use VEXO_LOG so that a call below the host's minimum level
// costs one relaxed atomic load (no formatting, no clock read).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo {

enum LogLevel : int { LOG_INFO = 0, LOG_WARNING = 1, LOG_ERROR = 2 };
// Minimum-level value that silences every call.
constexpr int LOG_OFF = 3;

// Prints one line; returns the character count of its last write.
int logMessage(int level, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Calls below `minLevel` are dropped (levels outside 0..2 rank as INFO).
// Default 0: every call prints. LOG_OFF silences the log. Thread-safe.
void setLogLevel(int minLevel);
int getLogLevel();
bool logEnabled(int level);

// Formats the line prefix ("<colour>[LEVEL - file:line function] dd-mm-yyyy hh:mm:ss - ")
// for a given wall-clock second; exposed for tests. Returns the length written.
size_t formatLogPrefix(char* out, size_t cap, int level, const char* file, int line,
                       const char* function, int64_t secondsSinceEpoch);

}  // namespace vexo

#define VEXO_LOG(level, function, ...)                                               \
  do {                                                                               \
    if (::vexo::logEnabled(level))                                                   \
      ::vexo::logMessage((level), __FILE__, (function), __LINE__, __VA_ARGS__);      \
  } while (0)
#define VEXO_INFO(function, ...) VEXO_LOG(::vexo::LOG_INFO, function, __VA_ARGS__)
#define VEXO_WARN(function, ...) VEXO_LOG(::vexo::LOG_WARNING, function, __VA_ARGS__)
#define VEXO_ERROR(function, ...) VEXO_LOG(::vexo::LOG_ERROR, function, __VA_ARGS__)
