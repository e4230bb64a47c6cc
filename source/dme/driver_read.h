// Reading an exact byte count from a driver sub-channel that delivers in
// arbitrary pieces, with a bounded number of empty reads.
#pragma once

#include <cstdint>

#include "dme/peer_clock.h"

namespace vexo {

class IDriver;

// Reads into dst until `n` bytes have arrived or `maxEmptyReads` reads have
// returned nothing (each empty read is followed by a pause of `waitMs`, taken
// with `wait`; when null, a wait for the sub-channel to become readable that
// lasts at most `waitMs`). Reads that deliver never use up an
// attempt. Never asks for more than the bytes still missing. Returns the
// bytes read.
// The pause after an empty read: it ends as soon as the sub-channel has bytes
// again, or after `waitMs` (taken with `wait` instead when it is set).
void pauseAfterEmptyRead(IDriver* driver, uint32_t sub, uint32_t waitMs, IdleWait wait);

uint32_t readPatiently(IDriver* driver, uint32_t sub, uint8_t* dst, uint32_t n,
                       uint32_t maxEmptyReads, uint32_t waitMs, IdleWait wait);

}  // namespace vexo
