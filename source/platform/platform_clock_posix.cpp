/*
 * Gives the POSIX side of platform.h's clocks: wall and monotonic milliseconds come from
 * std::chrono, calendar fields from localtime_r, and sleeping blocks only the calling thread.
 */
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace vexo::platform {

uint64_t nowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t monotonicMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t wallSeconds() { return static_cast<int64_t>(::time(nullptr)); }

LocalTime localTime(int64_t secondsSinceEpoch) {
  time_t t = static_cast<time_t>(secondsSinceEpoch);
  struct tm tmv{};
  ::localtime_r(&t, &tmv);
  // struct tm counts months from 0 and years from 1900, so tm_mon 11 is reported as month 12.
  return LocalTime{tmv.tm_mday, tmv.tm_mon + 1, tmv.tm_year + 1900,
                   tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
}

void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vexo::platform
