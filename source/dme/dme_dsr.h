// DME_DSR: discovery search, response and join. Sent as 255-byte datagrams;
// a search or a join carries URI text right after its header.
#pragma once

#include <cstddef>

#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeDsrHeaderSize = 26;
constexpr uint8_t kDmeDsrJoinHeaderSize = 20;
constexpr size_t kDmeDsrUriCapacity = 257;  // 256 characters plus terminator
// Over a channel the URI may arrive in pieces; empty reads tolerated and the
// pause after each.
constexpr uint32_t kDsrUriEmptyReads = 50;
constexpr uint32_t kDsrUriWaitMs = 10;

class DME_DSR : public DME {
 public:
  DME_DSR() = default;
  explicit DME_DSR(uint16_t typeset) : DME(typeset) {}
  DME_DSR(uint16_t typeset, uint64_t destination) : DME(typeset, destination) {}
  DME_DSR(const DME_DSR&) = default;

  // Fixed fields only; the URI text is taken with decodeUri or decodePayload.
  void decodeHeader(const uint8_t* buf) override;
  // Header, then the URI text, never more than one datagram (255 bytes): a
  // longer URI is cut and its announced length with it.
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override;
  // URI-length bytes into the URI text, however they are cut; the text is
  // then terminated.
  uint32_t decodePayload(IDriver* driver, uint32_t sub) override;
  uint32_t getPayloadSize() const override { return uriLength_; }
  std::unique_ptr<DME> clone() const override;

  // Takes the URI text of a received datagram of `length` bytes (typeset
  // included): URI-length bytes from the header end, never past the
  // datagram. Returns the bytes copied; the text is always terminated.
  uint32_t decodeUri(const uint8_t* datagram, size_t length);

  uint64_t getSid() const { return sid_; }
  void setSid(uint64_t sid) { sid_ = sid; }
  // Stores the text and sets the URI length to its length plus the NUL
  // (text cut at 254 characters so the length fits its byte).
  void setUri(const char* text);
  const char* getUri() const { return uri_; }
  uint8_t getUriLength() const { return uriLength_; }

 private:
  uint64_t sid_ = 0;
  uint32_t reserved32_ = 0;
  uint16_t reserved16_ = 0;
  uint8_t uriLength_ = 0;  // URI bytes including the terminating NUL
  uint8_t reserved8_ = 0;
  char uri_[kDmeDsrUriCapacity] = {};
};

}  // namespace vexo
