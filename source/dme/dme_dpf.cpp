/*
 * Throughput-probe messages: the prefix followed by a 4-byte probe size. The receiver discards the
 * announced bytes.
 */
#include "dme/dme_dpf.h"

#include "drivers/idriver.h"
#include "wire.h"

namespace vexo {

void DME_DPF::encodeHeader(uint8_t* buf) {
  encodePrefix(buf);
  wire::putU32(buf + 26, probeSize_);
}

void DME_DPF::decodeHeader(const uint8_t* buf) {
  decodePrefix(buf);
  probeSize_ = wire::getU32(buf + 24);
}

uint32_t DME_DPF::decodePayload(IDriver* driver, uint32_t sub) {
  if (!driver->flush(sub, probeSize_)) {
    completionTime_ = 0;
    return 0;
  }
  // The completion time is taken only after the driver has discarded all the probe bytes.
  completionTime_ = peerTimeOfOrigin();
  return probeSize_;
}

std::unique_ptr<DME> DME_DPF::clone() const { return std::make_unique<DME_DPF>(*this); }

}  // namespace vexo
