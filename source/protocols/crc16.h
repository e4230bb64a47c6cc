// CRC-16/EN-13757: polynomial 0x3D65, initial value 0, no reflection, final
// value inverted. Guards the channel auth header and the acknowledgement's
// check word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo {

uint16_t crc16En13757(const uint8_t* data, size_t length);

}  // namespace vexo
