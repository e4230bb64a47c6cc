// DME: the abstract message that travels between two nodes. It holds the
// addressing fields every kind shares and the virtual operations with which
// the protocol encodes and decodes a message without knowing its kind. The
// concrete class of a message is fixed by its typeset (dmeCategoryOf).
#pragma once

#include <cstdint>
#include <memory>

#include "dme/peer_clock.h"

namespace vexo {

class IDriver;

// Message categories; the index of a protocol's decode object per kind.
enum DmeCategory : uint8_t {
  DME_CATEGORY_USR = 0,
  DME_CATEGORY_ATS = 1,
  DME_CATEGORY_DSR = 2,
  DME_CATEGORY_LCT = 3,
  DME_CATEGORY_NET = 4,
  DME_CATEGORY_LCK = 5,
  DME_CATEGORY_DPF = 6,
  DME_CATEGORY_STREAM = 7,
  DME_CATEGORY_SYS = 8,
  DME_CATEGORY_ACK = 9,
  DME_CATEGORY_FTC = 10,
};
constexpr uint8_t kDmeCategories = 11;

// Flags word, bit 0: the sender asks for a DME_ACK.
constexpr uint16_t kDmeFlagAckRequest = 0x0001;

// Upper bound on a payload size a peer may announce (user and stream data).
// Above it the decode refuses without allocating, so a corrupt or hostile
// header cannot make the node reserve gigabytes. 16 MiB is far above any
// legitimate message; a host that needs more raises it.
constexpr uint32_t kDefaultMaxPayloadSize = 16u * 1024u * 1024u;
void setMaxPayloadSize(uint32_t bytes);
uint32_t maxPayloadSize();

class DME {
 public:
  DME() = default;
  explicit DME(uint16_t typeset) : typeset_(typeset) {}
  DME(uint16_t typeset, uint64_t destination) : destination_(destination), typeset_(typeset) {}
  virtual ~DME() = default;

  virtual uint64_t getOrigin() const { return origin_; }
  virtual void setOrigin(uint64_t din) { origin_ = din; }
  virtual void setDestination(uint64_t din) { destination_ = din; }
  virtual uint64_t getDestination() const { return destination_; }
  virtual bool isDestination(uint64_t din) const { return din == getDestination(); }
  virtual void setBridge(uint64_t din) { bridge_ = din; }
  virtual uint64_t getBridge() const { return bridge_; }
  // `buf` holds the header bytes after the 2-byte typeset (getHeaderSize() - 2).
  virtual void decodeHeader(const uint8_t* buf) = 0;
  // Writes the whole header, typeset included; `buf` holds at least
  // kMaxEncodedHeader bytes.
  virtual void encodeHeader(uint8_t* buf) = 0;
  // Header bytes on the wire, typeset included.
  virtual uint8_t getHeaderSize() const { return 0; }
  // Reads this message's payload from the driver's sub-channel; the count read.
  virtual uint32_t decodePayload(IDriver* driver, uint32_t sub);
  virtual uint32_t reservedQuery() const { return 0; }
  virtual uint32_t getPayloadSize() const { return 0; }
  virtual uint16_t getTypeset() const { return typeset_; }
  virtual void setTypeset(uint16_t t) { typeset_ = t; }
  virtual uint16_t computeChecksum() { return 0; }
  virtual void setTimestamp(uint64_t ms) { timestamp_ = ms; }
  virtual uint64_t getTimestamp() const { return timestamp_; }
  virtual std::unique_ptr<DME> clone() const = 0;

  // Payload bytes the last decoded header announced, i.e. what decodePayload
  // must deliver for the message to be whole.
  virtual uint32_t declaredPayloadSize() const { return getPayloadSize(); }

  uint16_t getFlags() const { return flags_; }
  void setFlags(uint16_t f) { flags_ = f; }
  bool ackRequested() const { return (flags_ & kDmeFlagAckRequest) != 0; }
  uint32_t getSendAttempts() const { return sendAttempts_; }
  void setSendAttempts(uint32_t n) { sendAttempts_ = n; }
  uint64_t getReceiveTime() const { return receiveTime_; }
  void setReceiveTime(uint64_t ms) { receiveTime_ = ms; }

  // Where decodes take the peer time and how they wait between empty reads;
  // neither is owned. Null: the core clock and a real sleep.
  void setDecodeHooks(IPeerClock* clock, IdleWait wait) {
    peerClock_ = clock;
    idleWait_ = wait;
  }

 protected:
  DME(const DME&) = default;
  DME& operator=(const DME&) = default;

  // Peer time of this message's origin, now.
  uint64_t peerTimeOfOrigin() const;
  void idle(uint32_t ms) const;
  IdleWait idleWaitHook() const { return idleWait_; }
  // Common 26-byte prefix: typeset, origin, destination, timestamp.
  void encodePrefix(uint8_t* buf) const;
  // Reads origin, destination and timestamp from the bytes after the typeset.
  void decodePrefix(const uint8_t* buf);
  void orFlags(uint16_t f) { flags_ |= f; }

 private:
  uint64_t origin_ = 0;
  uint64_t destination_ = 0;
  uint64_t bridge_ = 0;
  uint16_t typeset_ = 0;
  uint16_t flags_ = 0;
  uint32_t sendAttempts_ = 0;
  uint64_t timestamp_ = 0;
  uint64_t receiveTime_ = 0;
  IPeerClock* peerClock_ = nullptr;  // not owned
  IdleWait idleWait_ = nullptr;
};

// Size of the common prefix and the largest header any class encodes,
// counting the key or URI bytes written right after a lock or discovery header.
constexpr uint32_t kDmePrefixSize = 26;
constexpr uint32_t kMaxEncodedHeader = 26 + 255;

uint8_t dmeCategoryOf(uint16_t typeset);
uint8_t dmeCategoryOf(const DME& message);

// A default-constructed decode object of the given category (null above 10).
std::unique_ptr<DME> makeDmeOfCategory(uint8_t category);

}  // namespace vexo
