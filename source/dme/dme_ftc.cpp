/*
 * Fetch-all messages: the shared prefix, then the requester, the sid, a TTL byte and a request id,
 * 44 bytes in all. Encoding and decoding each log the fields and print a hex dump of the header
 * bytes to standard output.
 */
#include "dme/dme_ftc.h"

#include <cstdio>

#include "logger.h"
#include "wire.h"

namespace vexo {

namespace {

void printU64Bytes(const char* label, const uint8_t* p) {
  // Bytes are printed in buffer order, so the dump shows the wire byte order whatever the host's
  // byte order.
  std::printf("%s%02X %02X %02X %02X %02X %02X %02X %02X\n", label, p[0], p[1], p[2], p[3], p[4],
              p[5], p[6], p[7]);
}

// Dumps the header bytes after the typeset (`p` points at the origin).
void printBody(const uint8_t* p) {
  printU64Bytes("Origin DIN: ", p);
  printU64Bytes("Dest DIN: ", p + 8);
  printU64Bytes("Timestamp: ", p + 16);
  printU64Bytes("Requester: ", p + 24);
  printU64Bytes("SID: ", p + 32);
  std::printf("TTL: %02X\n", p[40]);
  std::printf("Request ID: %02X\n", p[41]);
}

}  // namespace

void DME_FTC::encodeHeader(uint8_t* buf) {
  encodePrefix(buf);
  wire::putU64(buf + 26, requester_);
  wire::putU64(buf + 34, sid_);
  // Requester at 26, sid at 34, TTL at 42 and request id at 43 end the header at 44 bytes, which
  // is kDmeFtcHeaderSize.
  wire::putU8(buf + 42, ttl_);
  wire::putU8(buf + 43, requestId_);

  VEXO_INFO("DME_FTC::encodeHeader", "BYTES: ");
  // The typeset is dumped separately here because printBody starts at the origin, matching the
  // buffer that decodeHeader receives.
  std::printf("Typeset: %02X %02X\n", buf[0], buf[1]);
  printBody(buf + 2);
  VEXO_INFO("DME_FTC::encodeHeader",
            "Encoded DME_FTC: typeset=%d, origin_din=%llu, dest_din=%llu, timestamp=%llu, "
            "requester=%llu, sid=%llu, ttl=%d, request_id=%d\n",
            getTypeset(), static_cast<unsigned long long>(getOrigin()),
            static_cast<unsigned long long>(getDestination()),
            static_cast<unsigned long long>(getTimestamp()),
            static_cast<unsigned long long>(requester_), static_cast<unsigned long long>(sid_),
            ttl_, requestId_);
}

void DME_FTC::decodeHeader(const uint8_t* buf) {
  decodePrefix(buf);
  // Each offset is 2 less than in encodeHeader because the buffer begins after the typeset.
  requester_ = wire::getU64(buf + 24);
  sid_ = wire::getU64(buf + 32);
  ttl_ = wire::getU8(buf + 40);
  requestId_ = wire::getU8(buf + 41);

  VEXO_INFO("DME_FTC::decodeHeader", "BYTES: ");
  printBody(buf);
  VEXO_INFO("DME_FTC::decodeHeader",
            "Decoded DME_FTC: origin_din=%llu, dest_din=%llu, timestamp=%llu, requester=%llu, "
            "sid=%llu, ttl=%d, request_id=%d\n",
            static_cast<unsigned long long>(getOrigin()),
            static_cast<unsigned long long>(getDestination()),
            static_cast<unsigned long long>(getTimestamp()),
            static_cast<unsigned long long>(requester_), static_cast<unsigned long long>(sid_),
            ttl_, requestId_);
}

std::unique_ptr<DME> DME_FTC::clone() const { return std::make_unique<DME_FTC>(*this); }

}  // namespace vexo
