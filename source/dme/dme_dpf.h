// DME_DPF: a throughput-probe block. The header announces the probe size;
// that many zero bytes follow, which the receiver discards unread.
#pragma once

#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeDpfHeaderSize = 30;

class DME_DPF : public DME {
 public:
  explicit DME_DPF(uint32_t probeSize = 0) : probeSize_(probeSize) {}
  DME_DPF(uint16_t typeset, uint64_t destination, uint32_t probeSize)
      : DME(typeset, destination), probeSize_(probeSize) {}
  DME_DPF(const DME_DPF&) = default;

  void decodeHeader(const uint8_t* buf) override;
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override { return kDmeDpfHeaderSize; }
  // Discards the probe bytes; probe size on success, 0 (and completion
  // time 0) when the driver could not discard them.
  uint32_t decodePayload(IDriver* driver, uint32_t sub) override;
  uint32_t getPayloadSize() const override { return probeSize_; }
  std::unique_ptr<DME> clone() const override;

  uint32_t getProbeSize() const { return probeSize_; }
  void setProbeSize(uint32_t n) { probeSize_ = n; }
  uint64_t getCompletionTime() const { return completionTime_; }

 private:
  uint32_t probeSize_ = 0;
  uint64_t completionTime_ = 0;
};

}  // namespace vexo
