// DME_NET: network access request and answer; carries the sid concerned.
#pragma once

#include "dme/dme.h"

namespace vexo {

// The encoded header is 34 bytes: the sid takes bytes 26..33.
constexpr uint8_t kDmeNetHeaderSize = 34;

class DME_NET : public DME {
 public:
  DME_NET() = default;
  explicit DME_NET(uint16_t typeset) : DME(typeset) {}
  DME_NET(uint16_t typeset, uint64_t destination) : DME(typeset, destination) {}
  DME_NET(const DME_NET&) = default;

  void decodeHeader(const uint8_t* buf) override;
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override { return kDmeNetHeaderSize; }
  std::unique_ptr<DME> clone() const override;

  uint64_t getSid() const { return sid_; }
  void setSid(uint64_t sid) { sid_ = sid; }

 private:
  // Stays 0 until it is set or decoded; the defaulted copy constructor that clone uses carries it
  // over.
  uint64_t sid_ = 0;
};

}  // namespace vexo
