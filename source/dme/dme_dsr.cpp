/*
 * Discovery messages do not use encodePrefix. A search puts the sid where other kinds put the
 * destination and carries no timestamp, while a join ends its header at byte 20. The URI follows
 * the header and is read either from a whole datagram with decodeUri or from a channel with
 * decodePayload.
 */
#include "dme/dme_dsr.h"

#include <cstring>

#include "dme/driver_read.h"
#include "dme/typesets.h"
#include "drivers/idriver.h"
#include "wire.h"

namespace vexo {

uint8_t DME_DSR::getHeaderSize() const {
  return getTypeset() == kTypesetDiscoveryJoin ? kDmeDsrJoinHeaderSize : kDmeDsrHeaderSize;
}

void DME_DSR::setUri(const char* text) {
  size_t len = 0;
  while (text != nullptr && len < 254 && text[len] != '\0') ++len;
  if (len != 0) std::memcpy(uri_, text, len);
  uri_[len] = '\0';
  uriLength_ = static_cast<uint8_t>(len + 1);
}

void DME_DSR::encodeHeader(uint8_t* buf) {
  const uint8_t h = getHeaderSize();
  const uint32_t room = static_cast<uint32_t>(kDiscoveryBeaconSize) - h;
  // The announced length is cut together with the text, so a receiver never expects bytes past the
  // end of the datagram.
  const uint8_t uriBytes = static_cast<uint8_t>(uriLength_ < room ? uriLength_ : room);

  wire::putU16(buf, getTypeset());
  wire::putU64(buf + 2, getOrigin());
  wire::putU64(buf + 10, sid_);
  if (getTypeset() == kTypesetDiscoverySearch) {
    wire::putU32(buf + 18, reserved32_);
    wire::putU16(buf + 22, reserved16_);
    wire::putU8(buf + 24, uriBytes);
    wire::putU8(buf + 25, reserved8_);
  } else {
    wire::putU8(buf + 18, uriBytes);
    wire::putU8(buf + 19, reserved8_);
    if (h > 20) std::memset(buf + 20, 0, h - 20u);
  }
  // uri_ always holds at least uriLength_ bytes (text and zero fill).
  std::memcpy(buf + h, uri_, uriBytes);
}

// Offsets are 2 below those in encodeHeader because the buffer starts after the typeset.
void DME_DSR::decodeHeader(const uint8_t* buf) {
  setOrigin(wire::getU64(buf));
  sid_ = wire::getU64(buf + 8);
  if (getTypeset() == kTypesetDiscoverySearch) {
    reserved32_ = wire::getU32(buf + 16);
    reserved16_ = wire::getU16(buf + 20);
    uriLength_ = wire::getU8(buf + 22);
    reserved8_ = wire::getU8(buf + 23);
  } else {
    uriLength_ = wire::getU8(buf + 16);
    reserved8_ = wire::getU8(buf + 17);
  }
}

uint32_t DME_DSR::decodeUri(const uint8_t* datagram, size_t length) {
  const size_t h = getHeaderSize();
  size_t n = length > h ? length - h : 0;
  // Takes the smaller of the bytes actually present and the announced length, so a short datagram
  // yields a short URI.
  if (n > uriLength_) n = uriLength_;
  if (n != 0) std::memcpy(uri_, datagram + h, n);
  uri_[n] = '\0';
  return static_cast<uint32_t>(n);
}

uint32_t DME_DSR::decodePayload(IDriver* driver, uint32_t sub) {
  // A u8 length always fits the text array with its terminator.
  static_assert(kDmeDsrUriCapacity > 255);
  const uint32_t n = readPatiently(driver, sub, reinterpret_cast<uint8_t*>(uri_), uriLength_,
                                   kDsrUriEmptyReads, kDsrUriWaitMs, idleWaitHook());
  uri_[n] = '\0';
  return n;
}

std::unique_ptr<DME> DME_DSR::clone() const { return std::make_unique<DME_DSR>(*this); }

}  // namespace vexo
