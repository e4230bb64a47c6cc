/*
 * Encodes and decodes the locate header: the common prefix, requester, target, ttl, minimum
 * throughput, maximum delay and link mask, ending at byte 55. Decode offsets are two lower than
 * encode ones because decode starts after the u16 typeset.
 */
#include "dme/dme_lct.h"

#include "wire.h"

namespace vexo {

void DME_LCT::encodeHeader(uint8_t* buf) {
  encodePrefix(buf);
  wire::putU64(buf + 26, requester_);
  wire::putU64(buf + 34, target_);
  wire::putU8(buf + 42, ttl_);
  wire::putU32(buf + 43, minThroughput_);
  wire::putU32(buf + 47, maxDelay_);
  wire::putU32(buf + 51, linkMask_);
}

void DME_LCT::decodeHeader(const uint8_t* buf) {
  decodePrefix(buf);
  requester_ = wire::getU64(buf + 24);
  target_ = wire::getU64(buf + 32);
  ttl_ = wire::getU8(buf + 40);
  minThroughput_ = wire::getU32(buf + 41);
  maxDelay_ = wire::getU32(buf + 45);
  linkMask_ = wire::getU32(buf + 49);
}

std::unique_ptr<DME> DME_LCT::clone() const { return std::make_unique<DME_LCT>(*this); }

}  // namespace vexo
