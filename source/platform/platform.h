// The engine's only window on the operating system. Nothing outside
// source/platform/ includes an OS header; a port writes another platform_*.cpp.
#pragma once

#include <cstdint>

namespace vexo::platform {

// --- Clocks ----------------------------------------------------------------
// Wall clock in milliseconds since 1970-01-01 UTC (the core clock).
uint64_t nowMs();
// Monotonic milliseconds, for deadlines that must not jump with the wall clock.
uint64_t monotonicMs();

struct LocalTime {
  int day, month, year, hour, minute, second;  // month 1..12, four-digit year
};
// Calendar time `secondsSinceEpoch` broken down in the local time zone.
LocalTime localTime(int64_t secondsSinceEpoch);
int64_t wallSeconds();

void sleepMs(uint32_t ms);

}  // namespace vexo::platform
