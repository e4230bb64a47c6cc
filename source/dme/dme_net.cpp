/*
 * Encodes and decodes the network access header: the common prefix, then the u64 sid, which ends
 * at byte 34.
 */
#include "dme/dme_net.h"

#include "wire.h"

namespace vexo {

void DME_NET::encodeHeader(uint8_t* buf) {
  encodePrefix(buf);
  wire::putU64(buf + 26, sid_);
}

void DME_NET::decodeHeader(const uint8_t* buf) {
  decodePrefix(buf);
  sid_ = wire::getU64(buf + 24);
}

std::unique_ptr<DME> DME_NET::clone() const { return std::make_unique<DME_NET>(*this); }

}  // namespace vexo
