// DME_ATS: a time-synchronisation stage. The header is all there is; what
// matters is its timestamp against the receive time.
#pragma once

#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeAtsHeaderSize = 34;

class DME_ATS : public DME {
 public:
  DME_ATS() = default;
  explicit DME_ATS(uint16_t typeset) : DME(typeset) {}
  DME_ATS(uint16_t typeset, uint64_t destination) : DME(typeset, destination) {}
  DME_ATS(const DME_ATS&) = default;

  void decodeHeader(const uint8_t* buf) override;
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override { return kDmeAtsHeaderSize; }
  std::unique_ptr<DME> clone() const override;
};

}  // namespace vexo
