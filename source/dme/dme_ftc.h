// DME_FTC: fetch-all request and answer (the node list of a network).
// Both directions print a byte dump of the header to standard output.
#pragma once

#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeFtcHeaderSize = 44;

class DME_FTC : public DME {
 public:
  DME_FTC() = default;
  explicit DME_FTC(uint16_t typeset) : DME(typeset) {}
  DME_FTC(uint16_t typeset, uint64_t destination) : DME(typeset, destination) {}
  DME_FTC(const DME_FTC&) = default;

  void decodeHeader(const uint8_t* buf) override;
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override { return kDmeFtcHeaderSize; }
  std::unique_ptr<DME> clone() const override;

  uint64_t getRequester() const { return requester_; }
  void setRequester(uint64_t din) { requester_ = din; }
  uint64_t getSid() const { return sid_; }
  void setSid(uint64_t sid) { sid_ = sid; }
  uint8_t getTtl() const { return ttl_; }
  void setTtl(uint8_t ttl) { ttl_ = ttl; }
  uint8_t getRequestId() const { return requestId_; }
  void setRequestId(uint8_t id) { requestId_ = id; }

 private:
  uint64_t requester_ = 0;
  uint64_t sid_ = 0;
  uint8_t ttl_ = 0;
  uint8_t requestId_ = 0;
};

}  // namespace vexo
