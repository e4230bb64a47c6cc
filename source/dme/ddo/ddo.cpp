/*
 * Manages the byte payload of a DDO. A caller either replaces the whole buffer with setPayload, or
 * calls allocatePayload and then appendPayloadData repeatedly, each call advancing the write
 * offset. readPayload gives bounded reads. Copies are deep and start at write offset 0, and copy
 * assignment builds a copy and then moves it in. payloadHex renders a possibly cut prefix of the
 * payload for logs.
 */
#include "dme/ddo/ddo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "logger.h"

namespace vexo {

// nothrow new turns an allocation failure into a null result, and the trailing ()
// value-initialises every byte to zero.
std::unique_ptr<uint8_t[]> allocateBytes(size_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]());
}

namespace {
// For bytes that are overwritten at once: no zero-fill first.
std::unique_ptr<uint8_t[]> allocateForCopy(size_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}
}  // namespace

DDO::DDO(const DDO& other)
    : typeset_(other.typeset_), timestamp_(other.timestamp_), origin_(other.origin_) {
  // A null or empty source leaves the copy with no buffer and size 0. A failed allocation also
  // keeps the size at 0, so size and buffer never disagree.
  if (other.payloadSize_ != 0 && other.payload_) {
    payload_ = allocateForCopy(other.payloadSize_);
    if (payload_) {
      payloadSize_ = other.payloadSize_;
      std::memcpy(payload_.get(), other.payload_.get(), payloadSize_);
    }
  }
}

DDO& DDO::operator=(const DDO& other) {
  if (this != &other) {
    DDO copy(other);
    *this = std::move(copy);
  }
  return *this;
}

uint32_t DDO::allocatePayload(uint32_t size) {
  payload_.reset();
  // The size drops to 0 before allocating, so a failure leaves no stale size beside a null buffer.
  payloadSize_ = 0;
  payload_ = allocateBytes(size);
  if (!payload_) {
    writeOffset_ = 0;
    VEXO_ERROR("DDO::allocatePayload", "Failed to allocate payload of size %u\n", size);
    return 0;
  }
  payloadSize_ = size;
  return size;
}

uint32_t DDO::appendPayloadData(const uint8_t* data, uint32_t length) {
  // The offset check comes first so that payloadSize_ - writeOffset_ cannot wrap. Example: with
  // size 10 and offset 6, length 4 is accepted and length 5 is rejected.
  if (!payload_ || writeOffset_ >= payloadSize_ || length > payloadSize_ - writeOffset_) {
    VEXO_WARN("DDO::appendPayloadData", "Trying to set a payload bigger than allocated buffer");
    return 0;
  }
  if (length != 0) std::memcpy(payload_.get() + writeOffset_, data, length);
  writeOffset_ += length;
  return length;
}

uint32_t DDO::setPayload(const uint8_t* data, uint32_t length) {
  payload_.reset();
  payloadSize_ = 0;
  payload_ = allocateForCopy(length);
  if (!payload_) {
    writeOffset_ = 0;
    VEXO_ERROR("DDO::setPayload", "Failed to allocate payload of size %u\n", length);
    return 0;
  }
  payloadSize_ = length;
  if (length != 0) std::memcpy(payload_.get(), data, length);
  return length;
}

void DDO::clearPayload() {
  if (!payload_) return;
  payload_.reset();
  payloadSize_ = 0;
  writeOffset_ = 0;
}

uint32_t DDO::readPayload(uint8_t* dest, uint32_t offset, uint32_t maximum) const {
  if (dest == nullptr || !payload_ || offset >= payloadSize_) return 0;
  // offset < size is known at this point, so the subtraction cannot wrap. Example: size 10, offset
  // 7 and maximum 8 copy 3 bytes.
  const uint32_t n = std::min(maximum, payloadSize_ - offset);
  std::memcpy(dest, payload_.get() + offset, n);
  return n;
}

}  // namespace vexo

namespace vexo {

std::string payloadHex(const DDO& ddo, uint32_t maxBytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const uint32_t size = ddo.getPayloadSize();
  // Example with a 5-byte payload: maxBytes 2 gives n = 2, so four digits followed by "...".
  // maxBytes 0 or 9 prints all 10 digits.
  const uint32_t n = (maxBytes == 0 || maxBytes >= size) ? size : maxBytes;
  const uint8_t* p = ddo.getPayloadBuffer();
  std::string out;
  out.reserve(2 * static_cast<size_t>(n) + 3);
  for (uint32_t i = 0; i < n && p != nullptr; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0F]);
  }
  if (n < size) out += "...";
  return out;
}

}  // namespace vexo
