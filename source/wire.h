// Little-endian encoding, byte by byte. Every header and payload field on the
// wire goes through these helpers; structs are never cast to bytes.
#pragma once

#include <cstdint>

namespace vexo::wire {

inline void putU8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putI64(uint8_t* p, int64_t v) { putU64(p, static_cast<uint64_t>(v)); }

inline uint8_t getU8(const uint8_t* p) { return p[0]; }
inline uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t getU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline int64_t getI64(const uint8_t* p) { return static_cast<int64_t>(getU64(p)); }

}  // namespace vexo::wire
