// What a decode needs from the rest of the engine: the peer time of a node
// (stamped on received messages) and a way to pause between empty reads.
#pragma once

#include <cstdint>

namespace vexo {

// Peer time of a node: core clock plus the offset recorded for its user part.
// Implemented by the time-synchronisation component; called from the receive
// thread, so implementations must be thread-safe.
class IPeerClock {
 public:
  virtual ~IPeerClock() = default;
  virtual uint64_t peerTimeOf(uint64_t din) = 0;
};

// Pause between two empty driver reads. Null means a real sleep; tests
// install one that returns at once.
using IdleWait = void (*)(uint32_t ms);

}  // namespace vexo
