/*
 * Encodes and decodes a system message: after the prefix come one u32 value and u16 flags, 32
 * bytes in all. Decoded flags are ORed into those already held.
 */
#include "dme/dme_sys.h"

#include "wire.h"

namespace vexo {

void DME_SYS::encodeHeader(uint8_t* buf) {
  encodePrefix(buf);
  wire::putU32(buf + 26, value_);
  wire::putU16(buf + 30, getFlags());
}

void DME_SYS::decodeHeader(const uint8_t* buf) {
  decodePrefix(buf);
  value_ = wire::getU32(buf + 24);
  orFlags(wire::getU16(buf + 28));
}

std::unique_ptr<DME> DME_SYS::clone() const { return std::make_unique<DME_SYS>(*this); }

}  // namespace vexo
