/*
 * Computes CRC-16/EN-13757 with a lookup table: the 256 entries are built at compile time by
 * shifting each byte value through the polynomial, and then each input byte costs one lookup.
 */
#include "protocols/crc16.h"

#include <array>

namespace vexo {

namespace {

constexpr uint16_t kPoly = 0x3D65;

constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ kPoly) : static_cast<uint16_t>(c << 1);
    }
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = makeTable();

}  // namespace

uint16_t crc16En13757(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    // The high byte of the running CRC, XORed with the next data byte, selects the table entry.
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFF]);
  }
  // The result is inverted at the end, so empty input gives 0xFFFF.
  return static_cast<uint16_t>(~crc);
}

}  // namespace vexo
