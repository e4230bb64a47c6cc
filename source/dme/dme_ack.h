// DME_ACK: the answer to a message that asked for an acknowledgement.
// Header only; its check word is stored but never verified.
#pragma once

#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeAckHeaderSize = 28;

class DME_ACK : public DME {
 public:
  DME_ACK() = default;
  explicit DME_ACK(uint16_t typeset) : DME(typeset) {}
  DME_ACK(uint16_t typeset, uint64_t destination) : DME(typeset, destination) {}
  DME_ACK(const DME_ACK&) = default;

  void decodeHeader(const uint8_t* buf) override;
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override { return kDmeAckHeaderSize; }
  // Sets the check word to the CRC of "1" and returns it.
  uint16_t computeChecksum() override;
  std::unique_ptr<DME> clone() const override;

  uint16_t getCheckWord() const { return checkWord_; }

 private:
  uint16_t checkWord_ = 0;
};

}  // namespace vexo
