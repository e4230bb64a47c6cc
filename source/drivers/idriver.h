// The transport interface. A driver turns one transport into numbered
// byte-stream sub-channels, accepts sub-channels opened by others and carries
// discovery datagrams.
//
// Threading: the core calls `run` (and through it `IDriverEvent`) from the send
// loop, `read`/`bytes_available`/`flush`/`receive_discovery_beacon` from the
// receive loop and `write`/`open_sub` from the sending thread, so a driver
// guards its slots itself: no thread uses a sub-channel half-closed by
// another. Nothing here blocks unboundedly.
#pragma once

#include <cstdint>

#include "drivers/node_uri.h"
#include "vexo_types.h"

namespace vexo {

constexpr int kDiscoveryBeaconSize = 255;

enum DriverState : uint32_t {
  DRIVER_STATE_NONE = 0,
  DRIVER_STATE_INITIALISED = 1,
  DRIVER_STATE_ENABLED = 2,
  DRIVER_STATE_DISABLED = 3,
};

// The core's side of a driver: told of every sub-channel a driver accepts.
class IDriverEvent {
 public:
  virtual ~IDriverEvent() = default;
  // 0: the core has taken the sub-channel; anything else: refused, and the
  // driver closes it.
  virtual int32_t incomingRequest(uint32_t driverIndex, uint32_t sub) = 0;
  // The driver has closed sub-channel `sub` on its own (the peer left or the
  // connection failed). Called before the slot can carry another connection,
  // so whoever still names the sub-channel lets go of it first. Not called
  // for closes the core asks for (close_sub, refusals, disable).
  virtual void subClosed(uint32_t /*driverIndex*/, uint32_t /*sub*/) {}
};

class IDriver {
 public:
  virtual ~IDriver() = default;
  // Prepares the transport from the local URI; keeps a pointer to it (not owned).
  virtual bool init(const node_uri_t* local) = 0;
  // Resets every slot and starts listening; false unless the state allows it.
  virtual bool enable() = 0;
  // Closes open sub-channels and the listener; only from the enabled state.
  virtual void disable() = 0;
  // One non-blocking step: accept pending sub-channels, close dead ones.
  virtual void run() = 0;
  virtual bool is_enabled() = 0;
  virtual bool has_open_subs() = 0;
  virtual link_t get_link() = 0;
  virtual uint32_t get_mtu() = 0;
  virtual uint32_t reserved_query_a() { return 0; }
  virtual uint32_t reserved_query_b() { return 0; }
  virtual uint32_t get_max_subs() = 0;
  // 0 and the slot index in `sub` on success, a non-zero code on failure.
  virtual int32_t open_sub(const node_uri_t* remote, uint32_t* sub) = 0;
  virtual void close_sub(uint32_t sub) = 0;
  // True when the peer has closed or failed, or the slot is invalid or free.
  virtual bool check_sub_closed_connection(uint32_t sub) = 0;
  // At most `capacity` bytes of what is available; 0 when nothing is (or the
  // slot is invalid), -1 on a receive error. Never blocks.
  virtual int32_t read(uint32_t sub, uint8_t* buffer, uint32_t capacity) = 0;
  // Sends the bytes; count sent, or -1 on error or invalid sub.
  virtual int32_t write(uint32_t sub, const uint8_t* data, uint32_t length) = 0;
  // A piece of a message that more pieces will follow: the driver may hold the
  // bytes back so that the whole message leaves in fewer segments; the next
  // `write` on the sub-channel sends them ahead of its own. Count taken, or -1
  // (bytes held back by earlier calls are then lost as well). A caller ends
  // every message with `write`.
  virtual int32_t write_more(uint32_t sub, const uint8_t* data, uint32_t length) {
    return write(sub, data, length);
  }
  // Sends what `write_more` holds back on the sub-channel, as a `write` of
  // nothing would. 0 when nothing was held or all of it went, -1 on failure
  // (the held bytes are then lost). A driver that holds nothing back has
  // nothing to do.
  virtual int32_t send_held(uint32_t /*sub*/) { return 0; }
  // Reads and discards n bytes.
  virtual bool flush(uint32_t sub, uint32_t n) = 0;

  // Which connection a slot carries: a new value each time the slot takes a
  // connection, never 0. Whoever keeps a sub-channel number beyond the call
  // that gave it records the generation with it and passes it back to the
  // calls below, which then fail (-1, or nothing closed) once the slot carries
  // another connection: a reference that outlived its connection never reaches
  // the next peer in the slot. 0 from drivers whose slots are never reused
  // under a holder; 0 passed in skips the check.
  virtual uint32_t sub_generation(uint32_t /*sub*/) { return 0; }
  virtual int32_t read_gen(uint32_t sub, uint32_t /*generation*/, uint8_t* buffer, uint32_t capacity) {
    return read(sub, buffer, capacity);
  }
  // `more`: as write_more, otherwise as write.
  virtual int32_t write_gen(uint32_t sub, uint32_t /*generation*/, const uint8_t* data, uint32_t length,
                            bool more) {
    return more ? write_more(sub, data, length) : write(sub, data, length);
  }
  virtual int32_t send_held_gen(uint32_t sub, uint32_t /*generation*/) { return send_held(sub); }
  virtual void close_sub_gen(uint32_t sub, uint32_t /*generation*/) { close_sub(sub); }
  virtual uint32_t bytes_available(uint32_t sub) = 0;
  // Whether a read would return at least one byte now: bytes_available != 0,
  // for drivers that can tell more cheaply than by counting. Asked once per
  // message by the receive path.
  virtual bool has_bytes(uint32_t sub) { return bytes_available(sub) != 0; }
  // 0 when a full 255-byte datagram was read into `buffer`, -1 otherwise.
  // Does not wait for one: a caller that wants to sleep until one comes
  // waits on discovery_handle().
  virtual int32_t receive_discovery_beacon(uint8_t* buffer) = 0;
  // 0 on success, -1 when discovery is not available.
  virtual int32_t send_discovery_beacon(const uint8_t* buffer) = 0;

  // Descriptor the receive loop may wait on for readability of `sub`
  // (-1 when the driver has none); lets the core sleep until bytes arrive.
  // Bytes a driver has already taken from the descriptor do not make it
  // readable: wait only after `has_bytes(sub)` has said no.
  virtual int native_handle(uint32_t /*sub*/) { return -1; }
  virtual int discovery_handle() { return -1; }
};

}  // namespace vexo
