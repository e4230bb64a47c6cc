#include "dme/driver_read.h"

#include "drivers/idriver.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace vexo {

// The pause after an empty read. It ends as soon as the sub-channel has bytes
// again: the rest of a message split on the wire usually follows within
// microseconds, and sleeping the whole pause would stall the channel for it.
void pauseAfterEmptyRead(IDriver* driver, uint32_t sub, uint32_t waitMs, IdleWait wait) {
  if (wait != nullptr) {
    wait(waitMs);
    return;
  }
  // An empty read means the driver holds nothing, so the handle tells.
  const int handle = driver->native_handle(sub);
  if (handle < 0 || platform::waitReadable(handle, static_cast<int32_t>(waitMs)) < 0) platform::sleepMs(waitMs);
}

uint32_t readPatiently(IDriver* driver, uint32_t sub, uint8_t* dst, uint32_t n,
                       uint32_t maxEmptyReads, uint32_t waitMs, IdleWait wait) {
  uint32_t got = 0;
  uint32_t attempts = maxEmptyReads;
  while (got < n && attempts > 0) {
    const uint32_t missing = n - got;
    const int32_t r = driver->read(sub, dst + got, missing);
    if (r > 0) {
      // A driver never returns more than asked; should one, the excess was
      // never ours to count.
      got += static_cast<uint32_t>(r) < missing ? static_cast<uint32_t>(r) : missing;
      continue;
    }
    pauseAfterEmptyRead(driver, sub, waitMs, wait);
    --attempts;
  }
  return got;
}

}  // namespace vexo
