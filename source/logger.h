// The console logger: one coloured, levelled, time-stamped line per call on
// standard output, or, once a host installs a LogSink, one call of that sink
// per line instead. Use VEXO_LOG so that a call below the host's minimum level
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

// Receives each line in place of standard output. Called on whatever thread
// logs (the host's and the engine threads, at once), possibly with engine
// locks held: an implementation copies the line and returns, it never blocks
// on anything another thread may hold while logging. `message` is the
// formatted text without its trailing newline and without colour sequences;
// it is valid for the call only.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void line(int level, const char* file, int lineNo, const char* function, const char* message,
                    size_t length) = 0;
};

// Installs `sink` (null: back to standard output). Not owned: a sink must stay
// valid for as long as the process may log, even after it is replaced.
// `minLevel` filters the sink's lines on top of setLogLevel, so lines nobody
// would read are never formatted. Thread-safe.
void setLogSink(LogSink* sink, int minLevel = LOG_INFO);
void setLogSinkLevel(int minLevel);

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
