/*
 * Encodes and parses the node lock message. encodeHeader writes the typeset, origin, destination
 * and key length, then the key bytes right after the 19-byte header. decodeHeader reads only what
 * follows the typeset and records the key length. decodePayload then reads that many key bytes
 * from the driver, except for an answer, which has no key.
 */
#include "dme/dme_lck.h"

#include <cstring>

#include "dme/driver_read.h"
#include "dme/typesets.h"
#include "wire.h"

namespace vexo {

void DME_LCK::setKey(const uint8_t* data, size_t length) {
  // The length is clamped to 255 so the terminator always fits: a 300-byte input stores 255 bytes
  // and puts the 0 at key_[255].
  const size_t n = length < kDmeLckKeyCapacity - 1 ? length : kDmeLckKeyCapacity - 1;
  if (n != 0) std::memcpy(key_, data, n);
  key_[n] = 0;
  keyLength_ = static_cast<uint8_t>(n);
}

void DME_LCK::encodeHeader(uint8_t* buf) {
  wire::putU16(buf, getTypeset());
  wire::putU64(buf + 2, getOrigin());
  wire::putU64(buf + 10, getDestination());
  wire::putU8(buf + 18, keyLength_);
  std::memcpy(buf + kDmeLckHeaderSize, key_, keyLength_);
}

void DME_LCK::decodeHeader(const uint8_t* buf) {
  setOrigin(wire::getU64(buf));
  setDestination(wire::getU64(buf + 8));
  keyLength_ = wire::getU8(buf + 16);
}

uint32_t DME_LCK::decodePayload(IDriver* driver, uint32_t sub) {
  if (getTypeset() == kTypesetLockAnswer) return 0;
  // A u8 length always fits the key array with its terminator.
  static_assert(kDmeLckKeyCapacity > 255);
  // readPatiently can return fewer than keyLength_ bytes after 50 empty reads, so the terminator
  // goes after what actually arrived.
  const uint32_t n = readPatiently(driver, sub, key_, keyLength_, kLckKeyEmptyReads,
                                   kLckKeyWaitMs, idleWaitHook());
  key_[n] = 0;
  return n;
}

std::unique_ptr<DME> DME_LCK::clone() const { return std::make_unique<DME_LCK>(*this); }

}  // namespace vexo
