// DME_LCK: node lock request and answer. The request carries a key (the
// requester's URI text) right after its 19-byte header; the answer has none.
// No timestamp travels.
#pragma once

#include <cstddef>

#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeLckHeaderSize = 19;
constexpr size_t kDmeLckKeyCapacity = 256;  // key bytes plus a terminating 0
// The key may arrive in pieces; empty reads tolerated and the pause after each.
constexpr uint32_t kLckKeyEmptyReads = 50;
constexpr uint32_t kLckKeyWaitMs = 10;

class DME_LCK : public DME {
 public:
  DME_LCK() = default;
  explicit DME_LCK(uint16_t typeset) : DME(typeset) {}
  DME_LCK(uint16_t typeset, uint64_t destination) : DME(typeset, destination) {}
  DME_LCK(const DME_LCK&) = default;

  void decodeHeader(const uint8_t* buf) override;
  // Writes the header and the key bytes after it (19 + key length bytes).
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override { return kDmeLckHeaderSize; }
  // A request's key: key-length bytes, however they are cut. An answer
  // reads nothing.
  uint32_t decodePayload(IDriver* driver, uint32_t sub) override;
  uint32_t getPayloadSize() const override { return keyLength_; }
  std::unique_ptr<DME> clone() const override;

  // Copies at most 255 bytes; the stored key is always 0-terminated.
  void setKey(const uint8_t* data, size_t length);
  uint8_t getKeyLength() const { return keyLength_; }
  const uint8_t* getKey() const { return key_; }

 private:
  uint8_t keyLength_ = 0;
  uint8_t key_[kDmeLckKeyCapacity] = {};
};

}  // namespace vexo
