// The host's event handler. The engine never calls it from a thread that holds
// an engine lock: events are queued and delivered in order by the event
// dispatcher (see event_dispatcher.h).
#pragma once

#include <cstdint>

#include "vexo_types.h"

namespace vexo {

class IVexoApiEvent {
 public:
  virtual ~IVexoApiEvent() = default;
  virtual void dinAccepted(uint64_t din) = 0;
  virtual void ddoReceived(int32_t payloadSize, uint16_t typeset, uint64_t origin) = 0;
  virtual void frisbeeReceived(uint64_t din) = 0;
  virtual void nodeStateReceived(uint64_t din) = 0;
  virtual void atsSyncCompleted(uint64_t din) = 0;
  virtual void frisbeeDperfCompleted(uint64_t din, uint32_t packets, uint32_t blockSize) = 0;
  virtual void networkDiscovered(uint64_t din, uint64_t sid, link_t link) = 0;
  virtual void nodeConnectedToNetwork(uint64_t sid, uint64_t din) = 0;
  virtual void streamInfoReceived(uint64_t din, stream_type kind, uint32_t streamId) = 0;
};

// Engine event codes.
enum EventCode : uint32_t {
  EVENT_DDO_RECEIVED = 1001,
  EVENT_DIN_ACCEPTED = 1002,  // _VEXO_NEW_DIN_ACCEPTED
  EVENT_FRISBEE_RECEIVED = 1003,
  EVENT_NODE_STATE_RECEIVED = 1004,
  EVENT_ATS_SYNC_COMPLETED = 1005,
  EVENT_FRISBEE_DPERF_COMPLETED = 1006,
  EVENT_NETWORK_DISCOVERED = 1007,
  EVENT_NODE_CONNECTED_TO_NETWORK = 1008,
  EVENT_STREAM_INFO_RECEIVED = 1009,
};

}  // namespace vexo
