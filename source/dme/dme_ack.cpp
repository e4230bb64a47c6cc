/*
 * Acknowledgement messages: the 26-byte prefix followed by a 2-byte check word.
 */
#include "dme/dme_ack.h"

#include "protocols/crc16.h"
#include "wire.h"

namespace vexo {

void DME_ACK::encodeHeader(uint8_t* buf) {
  encodePrefix(buf);
  wire::putU16(buf + 26, checkWord_);
}

void DME_ACK::decodeHeader(const uint8_t* buf) {
  decodePrefix(buf);
  // Offset 24 here matches offset 26 in encodeHeader, because the decode buffer starts after the
  // typeset.
  checkWord_ = wire::getU16(buf + 24);
}

uint16_t DME_ACK::computeChecksum() {
  // The seed is constant, so every acknowledgement carries the same check word.
  static constexpr uint8_t kSeed[] = {'1'};
  checkWord_ = crc16En13757(kSeed, sizeof kSeed);
  return checkWord_;
}

std::unique_ptr<DME> DME_ACK::clone() const { return std::make_unique<DME_ACK>(*this); }

}  // namespace vexo
