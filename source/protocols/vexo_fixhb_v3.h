// The fixed-header framing: messages back to back on one driver sub-channel,
// each its typeset, the rest of its fixed-size header, then its payload cut
// into chunks of the driver's MTU.
//
// Threads: decoding (header, payload, discard) runs on the receiving thread,
// which the channel owner serialises; encoding may come from any thread and
// is serialised here, so two messages never interleave on the wire.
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

// Empty reads tolerated while the rest of a header arrives, and the pause
// after each; the same patience as for a user payload.
constexpr uint32_t kHeaderEmptyReads = 50;
constexpr uint32_t kHeaderWaitMs = 10;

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

  // Source of receive and completion times (not owned; null: the core clock).
  // Set before the channel starts receiving.
  void setPeerClock(IPeerClock* clock);
  // Pause between empty reads (null: a real sleep). Set before receiving.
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
  void setFramingError() { framingError_.store(true, std::memory_order_release); }
  // Writes one message; txMutex_ held.
  bool encodeLocked(DME* message);

  const uint64_t owner_;
  IDriver* const driver_;  // not owned
  void* const context_;    // not owned, not used
  const uint32_t sub_;
  uint32_t chunkSize_;

  // Receive side: used only by the receiving thread.
  std::vector<uint8_t> rx_;
  DME* current_ = nullptr;  // one of prototypes_
  std::array<std::unique_ptr<DME>, kDmeCategories> prototypes_;
  uint32_t decodeState_ = 0;  // 0 idle, 3 header decoded and payload due
  IPeerClock* peerClock_ = nullptr;  // not owned
  IdleWait idleWait_ = nullptr;

  std::mutex txMutex_;  // guards tx_; held for the whole of one encode
  std::vector<uint8_t> tx_;

  std::atomic<bool> framingError_{false};
};

}  // namespace vexo
