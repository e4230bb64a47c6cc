// The 40-byte header a node writes as the first bytes of every channel it
// opens: who it is (sid, din, features), the framing protocol it speaks and a
// CRC over the first 24 bytes. The key area travels as zeros.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo {

constexpr size_t kAuthHeaderSize = 40;
// Bytes the CRC covers; the accepting side waits until this many are readable.
constexpr size_t kAuthHeaderCrcCovered = 24;
// Bytes up to and including the CRC: fewer cannot be checked.
constexpr size_t kAuthHeaderChecked = 26;
constexpr size_t kAuthKeyAreaOffset = 26;
constexpr size_t kAuthKeyAreaSize = 14;
constexpr uint8_t kAuthProtoFixHbV3 = 3;

struct auth_header_t {
  uint64_t sid = 0;
  uint64_t din = 0;
  uint32_t features = 0;
  uint8_t sklen = 0;
  uint8_t x = 0;
  uint8_t proto = kAuthProtoFixHbV3;
  uint8_t codec = 0;
  uint16_t crc = 0;             // as received
  uint16_t calculated_crc = 0;  // over the received bytes 0..23
  uint8_t key[kAuthKeyAreaSize] = {};
  uint8_t key_received = 0;     // key-area bytes actually present

  bool crcOk() const { return crc == calculated_crc; }
};

// The header of a channel opener: sklen 0, x 0, proto 3, codec 0, key area zero.
void buildAuthHeader(uint64_t sid, uint64_t din, uint32_t features, uint8_t out[kAuthHeaderSize]);

// Decodes `length` received bytes (at most 40 are looked at). False when
// fewer than 26 arrived, since the CRC itself would be missing.
bool parseAuthHeader(const uint8_t* in, size_t length, auth_header_t& out);

}  // namespace vexo
