// DME_USR: a message that carries a DDO. Origin, typeset, timestamp and
// payload live in the DDO; the DME fields of the same names stay untouched.
// Also the wire format of the system kinds that travel as user data.
#pragma once

#include "dme/ddo/ddo.h"
#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeUsrHeaderSize = 36;
// Empty reads tolerated while a payload arrives, and the pause after each.
constexpr uint32_t kUsrPayloadEmptyReads = 50;
constexpr uint32_t kUsrPayloadWaitMs = 10;

class DME_USR : public DME, public DDO {
 public:
  DME_USR() = default;
  // Carries a deep copy of `ddo`.
  DME_USR(uint64_t destination, const DDO& ddo);
  DME_USR(uint64_t destination, uint16_t typeset);
  DME_USR(const DME_USR&) = default;
  ~DME_USR() override = default;

  uint64_t getOrigin() const override { return DDO::getOrigin(); }
  void setOrigin(uint64_t din) override { DDO::setOrigin(din); }
  uint16_t getTypeset() const override { return DDO::getTypeset(); }
  void setTypeset(uint16_t t) override { DDO::setTypeset(t); }
  uint64_t getTimestamp() const override { return DDO::getTimestamp(); }
  void setTimestamp(uint64_t ms) override { DDO::setTimestamp(ms); }
  uint32_t getPayloadSize() const override { return DDO::getPayloadSize(); }

  void decodeHeader(const uint8_t* buf) override;
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override { return kDmeUsrHeaderSize; }
  uint32_t decodePayload(IDriver* driver, uint32_t sub) override;
  // The payload of a message received whole: `n` bytes copied from `data`,
  // completion stamped now. The count taken (0 when refused).
  uint32_t takePayload(const uint8_t* data, uint32_t n);
  std::unique_ptr<DME> clone() const override;
  uint32_t declaredPayloadSize() const override { return declaredSize_; }

  uint64_t getCompletionTime() const { return completionTime_; }
  uint32_t getBytesReceived() const { return bytesReceived_; }
  uint32_t getDeclaredSize() const { return declaredSize_; }
  uint32_t getReservedWord() const { return reservedWord_; }

 private:
  uint64_t completionTime_ = 0;
  uint32_t bytesReceived_ = 0;
  uint32_t declaredSize_ = 0;
  uint32_t reservedWord_ = 0;  // header bytes 30..33 as received; sent as 0
};

}  // namespace vexo
