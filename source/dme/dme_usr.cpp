/*
 * Wire format of DME_USR. After the prefix, the header carries the payload size, a reserved word
 * sent as 0, and the flags. The payload itself lives in the DDO base. decodePayload reads the
 * declared size from the driver in pieces; takePayload copies a payload that was already received
 * whole. Both stamp a completion time: the origin's peer time when there is payload, the receive
 * time when it is empty. Both return 0 when they refuse or fail.
 */
#include "dme/dme_usr.h"

#include "dme/driver_read.h"
#include "logger.h"
#include "wire.h"

namespace vexo {

DME_USR::DME_USR(uint64_t destination, const DDO& ddo) : DDO(ddo) { setDestination(destination); }

DME_USR::DME_USR(uint64_t destination, uint16_t typeset) : DDO(typeset) {
  setDestination(destination);
}

void DME_USR::encodeHeader(uint8_t* buf) {
  encodePrefix(buf);
  // The size is taken from the DDO payload, so the header announces exactly what follows.
  wire::putU32(buf + 26, getPayloadSize());
  wire::putU32(buf + 30, 0);
  wire::putU16(buf + 34, getFlags());
  VEXO_INFO("DME_USR::encodeHeader", "Encoding DME_USR to DIN %llu, typeset %u, payload size %d\n",
            static_cast<unsigned long long>(getDestination()), getTypeset(),
            static_cast<int>(getPayloadSize()));
}

void DME_USR::decodeHeader(const uint8_t* buf) {
  decodePrefix(buf);
  declaredSize_ = wire::getU32(buf + 24);
  reservedWord_ = wire::getU32(buf + 28);
  // Flags accumulate on a reused decode object.
  orFlags(wire::getU16(buf + 32));
}

uint32_t DME_USR::decodePayload(IDriver* driver, uint32_t sub) {
  // Clearing first ensures a refused or failed decode leaves no payload from an earlier message.
  clearPayload();
  bytesReceived_ = 0;
  if (declaredSize_ > maxPayloadSize()) {
    VEXO_ERROR("DME_USR::decodePayload", "Refusing a payload of %u bytes, above the maximum of %u\n",
               declaredSize_, maxPayloadSize());
    return 0;
  }
  if (declaredSize_ != 0) {
    // Any shortfall in the allocated count is treated as failure.
    if (allocatePayload(declaredSize_) != declaredSize_) return 0;
    bytesReceived_ = readPatiently(driver, sub, getPayloadBuffer(), declaredSize_,
                                   kUsrPayloadEmptyReads, kUsrPayloadWaitMs, idleWaitHook());
    // Fewer bytes means 50 empty reads passed. The partial payload is discarded rather than kept.
    if (bytesReceived_ < declaredSize_) {
      VEXO_ERROR("DME_USR::decodePayload",
                 "Timeout while receiving DME_USR payload. Received %u bytes out of %u\n",
                 bytesReceived_, declaredSize_);
      clearPayload();
      bytesReceived_ = 0;
      return 0;
    }
    completionTime_ = peerTimeOfOrigin();
  } else {
    completionTime_ = getReceiveTime();
  }
  return bytesReceived_;
}

uint32_t DME_USR::takePayload(const uint8_t* data, uint32_t n) {
  clearPayload();
  bytesReceived_ = 0;
  // The same maxPayloadSize limit applies as when reading from a driver.
  if (n > maxPayloadSize()) return 0;
  if (n != 0) {
    if (setPayload(data, n) != n) return 0;
    bytesReceived_ = n;
    completionTime_ = peerTimeOfOrigin();
  } else {
    completionTime_ = getReceiveTime();
  }
  return bytesReceived_;
}

std::unique_ptr<DME> DME_USR::clone() const { return std::make_unique<DME_USR>(*this); }

}  // namespace vexo
