#include "dme/driver_read.h"

#include "drivers/idriver.h"
#include "platform/platform.h"

namespace vexo {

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
    if (wait != nullptr) {
      wait(waitMs);
    } else {
      platform::sleepMs(waitMs);
    }
    --attempts;
  }
  return got;
}

}  // namespace vexo
