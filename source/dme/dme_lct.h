// DME_LCT: locate request and answer. Hops fold their link figures into the
// minimum throughput, maximum delay and link mask as the message travels.
#pragma once

#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeLctHeaderSize = 55;
constexpr uint32_t kLctThroughputUnknown = 0xFFFFFFFF;

class DME_LCT : public DME {
 public:
  DME_LCT() = default;
  DME_LCT(uint64_t origin, uint8_t ttl) : ttl_(ttl) { setOrigin(origin); }
  DME_LCT(const DME_LCT&) = default;

  void decodeHeader(const uint8_t* buf) override;
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override { return kDmeLctHeaderSize; }
  std::unique_ptr<DME> clone() const override;

  uint64_t getRequester() const { return requester_; }
  void setRequester(uint64_t din) { requester_ = din; }
  uint64_t getTarget() const { return target_; }
  void setTarget(uint64_t din) { target_ = din; }
  uint8_t getTtl() const { return ttl_; }
  void setTtl(uint8_t ttl) { ttl_ = ttl; }
  uint32_t getMinThroughput() const { return minThroughput_; }
  void setMinThroughput(uint32_t bps) { minThroughput_ = bps; }
  uint32_t getMaxDelay() const { return maxDelay_; }
  void setMaxDelay(uint32_t ms) { maxDelay_ = ms; }
  uint32_t getLinkMask() const { return linkMask_; }
  void setLinkMask(uint32_t mask) { linkMask_ = mask; }

 private:
  uint64_t requester_ = 0;
  uint64_t target_ = 0;
  uint8_t ttl_ = 0;
  uint32_t minThroughput_ = kLctThroughputUnknown;
  uint32_t maxDelay_ = 0;
  uint32_t linkMask_ = 0;  // bit n: link type n was used on the path
};

}  // namespace vexo
