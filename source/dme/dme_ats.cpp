/*
 * Time-sync stage messages: the shared 26-byte prefix followed by 8 zero reserved bytes, which
 * decoding ignores.
 */
#include "dme/dme_ats.h"

#include <cstring>

namespace vexo {

void DME_ATS::encodeHeader(uint8_t* buf) {
  encodePrefix(buf);
  std::memset(buf + 26, 0, 8);  // reserved
}

void DME_ATS::decodeHeader(const uint8_t* buf) { decodePrefix(buf); }

std::unique_ptr<DME> DME_ATS::clone() const { return std::make_unique<DME_ATS>(*this); }

}  // namespace vexo
