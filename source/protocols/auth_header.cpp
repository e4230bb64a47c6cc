/*
 * Writes and reads the 40-byte channel auth header at fixed offsets using the wire helpers. The
 * CRC over bytes 0..23 is stored at offset 24, and the key area follows from offset 26.
 */
#include "protocols/auth_header.h"

#include <cstring>

#include "protocols/crc16.h"
#include "wire.h"

namespace vexo {

void buildAuthHeader(uint64_t sid, uint64_t din, uint32_t features, uint8_t out[kAuthHeaderSize]) {
  // Zeroing first makes the key area, bytes 26..39, go out as zeros.
  std::memset(out, 0, kAuthHeaderSize);
  wire::putU64(out, sid);
  wire::putU64(out + 8, din);
  wire::putU32(out + 16, features);
  wire::putU8(out + 20, 0);  // sklen
  wire::putU8(out + 21, 0);  // x
  wire::putU8(out + 22, kAuthProtoFixHbV3);
  wire::putU8(out + 23, 0);  // codec
  // The CRC is written last, because it covers bytes 0..23, which must already be in place.
  wire::putU16(out + 24, crc16En13757(out, kAuthHeaderCrcCovered));
}

bool parseAuthHeader(const uint8_t* in, size_t length, auth_header_t& out) {
  if (in == nullptr || length < kAuthHeaderChecked) return false;
  if (length > kAuthHeaderSize) length = kAuthHeaderSize;
  out.sid = wire::getU64(in);
  out.din = wire::getU64(in + 8);
  out.features = wire::getU32(in + 16);
  out.sklen = wire::getU8(in + 20);
  out.x = wire::getU8(in + 21);
  out.proto = wire::getU8(in + 22);
  out.codec = wire::getU8(in + 23);
  out.crc = wire::getU16(in + 24);
  // A CRC mismatch does not make the parse fail; callers compare the two values with crcOk.
  out.calculated_crc = crc16En13757(in, kAuthHeaderCrcCovered);
  std::memset(out.key, 0, sizeof out.key);
  // With 30 bytes received, 4 key bytes are copied; with exactly 26, none are copied and key stays
  // zero.
  out.key_received = static_cast<uint8_t>(length - kAuthKeyAreaOffset);
  std::memcpy(out.key, in + kAuthKeyAreaOffset, out.key_received);
  return true;
}

}  // namespace vexo
