// DME_SYS: a system message whose content is one u32 value (for node
// features, the sender's feature bitmask). Also the decode object of every
// system typeset without a class of its own.
#pragma once

#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeSysHeaderSize = 32;

class DME_SYS : public DME {
 public:
  DME_SYS() = default;
  explicit DME_SYS(uint16_t typeset) : DME(typeset) {}
  DME_SYS(uint16_t typeset, uint64_t destination) : DME(typeset, destination) {}
  DME_SYS(const DME_SYS&) = default;

  void decodeHeader(const uint8_t* buf) override;
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override { return kDmeSysHeaderSize; }
  std::unique_ptr<DME> clone() const override;

  uint32_t getValue() const { return value_; }
  void setValue(uint32_t v) { value_ = v; }

 private:
  uint32_t value_ = 0;
};

}  // namespace vexo
