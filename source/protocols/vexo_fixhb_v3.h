// The fixed-header framing: messages back to back on one driver sub-channel,
// each its typeset, the rest of its fixed-size header, then its payload cut
// into chunks of the driver's MTU.
//
// Threads: decoding (header, payload, discard) runs on the receiving thread,
// which the channel owner serialises; encoding may come from any thread and
// is serialised here, so two messages never interleave on the wire.
//
// Receiving never waits: each read takes what the sub-channel holds into the
// channel's own buffer, a header is reported only once its whole message is
// there, and a partial message stays buffered for the next read. A message
// that stops arriving for kIncompleteMessagePatienceMs, or a peer that closes
// in the middle of one, is a framing error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dme/dme.h"
#include "dme/peer_clock.h"
#include "protocols/iprotocol.h"

namespace vexo {

class IDriver;

// How long an incomplete message (a header or payload cut short) may go
// without a new byte before the channel counts as broken: the patience given
// to a user payload (50 empty reads, 10 ms apart).
constexpr uint32_t kIncompleteMessagePatienceMs = 500;
// Bytes a channel buffers between reads; a message larger than this is
// collected in a buffer of its own size, up to maxPayloadSize().
constexpr uint32_t kReceiveBufferBytes = 64 * 1024;

class ProtoVEXOFIXHBV3 : public IProtocol {
 public:
  // `owner`: din of the peer. `driver` is not owned. `context` is kept for
  // whoever created the protocol and never used here.
  ProtoVEXOFIXHBV3(uint64_t owner, IDriver* driver, uint32_t sub, void* context);
  ~ProtoVEXOFIXHBV3() override;
  ProtoVEXOFIXHBV3(const ProtoVEXOFIXHBV3&) = delete;
  ProtoVEXOFIXHBV3& operator=(const ProtoVEXOFIXHBV3&) = delete;

  bool protocolRestart() override;
  bool protocolReset() override;
  bool protocolDecodeHeader() override;
  bool protocolDecodePayload() override;
  bool protocolEncode(DME* message) override;
  bool protocolFlush() override;
  bool discardPayload() override;
  DME* protocolGetDME() override { return current_; }
  bool framingError() const override { return framingError_.load(std::memory_order_acquire); }
  bool protocolDecodeNext(bool mayRead, bool takeUserData) override;
  bool userDataNext() const override;
  void holdReading() override;
  bool ended() override;
  void detach() override { detached_ = true; }
  uint64_t lastArrivalMs() const override { return lastArrival_; }
  bool messageBuffered() override;
  void setPredecessor(std::shared_ptr<IProtocol> older) override { predecessor_ = std::move(older); }
  bool waitsForPredecessor() override;
  uint32_t subGeneration() const override { return generation_; }

  // How long an incomplete message may stall; tests shorten it.
  void setPatienceMs(uint32_t ms) { patienceMs_ = ms; }
  // Bytes received and not decoded yet.
  size_t bufferedBytes() const { return inTail_ - inHead_; }

  // Source of receive and completion times (not owned; null: the core clock).
  // Set before the channel starts receiving.
  void setPeerClock(IPeerClock* clock);
  // Pause between empty reads of the decode objects (null: a real sleep).
  // Set before receiving.
  void setIdleWait(IdleWait wait);

  uint64_t getOwner() const { return owner_; }
  IDriver* getDriver() const { return driver_; }
  uint32_t getSub() const { return sub_; }
  void* getContext() const { return context_; }
  // Payload chunk size: the driver's MTU.
  uint32_t getBufferSize() const { return chunkSize_; }

 private:
  // The reset itself; leaves a framing error standing.
  void resetState();
  // Whether a whole message starts at inHead_: decodes its header into the
  // prototype of its kind and sets frameSize_. False while bytes are missing
  // (or on a framing error, which it raises).
  bool frameReady();
  // One read from the driver into the buffer, making room for `need` bytes
  // of the message being collected. False when nothing came.
  bool pull(size_t need);
  // A framing error: logged by the caller; everything buffered is dropped.
  void failFraming();
  uint64_t now() const;
  void setFramingError() { framingError_.store(true, std::memory_order_release); }
  // Writes one message; txMutex_ held.
  bool encodeLocked(DME* message);

  const uint64_t owner_;
  IDriver* const driver_;  // not owned
  void* const context_;    // not owned, not used
  const uint32_t sub_;
  uint32_t chunkSize_;

  // Receive side: used only by the receiving thread.
  std::unique_ptr<uint8_t[]> in_;  // bytes read, from inHead_ to inTail_ not decoded yet
  size_t inCap_ = 0;
  size_t inHead_ = 0;
  size_t inTail_ = 0;
  size_t frameSize_ = 0;       // header + payload bytes of the message at inHead_ once ready
  uint32_t probeSkipped_ = 0;  // probe payload bytes already dropped (they are never kept)
  bool probeHeaderHeld_ = false;  // a probe header is decoded, its payload still arriving
  uint64_t lastArrival_ = 0;   // monotonic ms of the last bytes read, or of the last hold
  uint32_t patienceMs_ = kIncompleteMessagePatienceMs;
  bool peerClosed_ = false;
  bool detached_ = false;
  std::shared_ptr<IProtocol> predecessor_;
  DME* current_ = nullptr;  // one of prototypes_
  std::array<std::unique_ptr<DME>, kDmeCategories> prototypes_;
  uint32_t decodeState_ = 0;  // 0 idle, 3 header decoded and payload due
  IPeerClock* peerClock_ = nullptr;  // not owned
  IdleWait idleWait_ = nullptr;
  uint32_t generation_ = 0;  // of the sub-channel when the protocol was made

  std::mutex txMutex_;  // guards tx_; held for the whole of one encode
  std::vector<uint8_t> tx_;

  std::atomic<bool> framingError_{false};
};

}  // namespace vexo
