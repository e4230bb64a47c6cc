// DDO: the unit of user data nodes exchange. A typeset, the origin din, a
// timestamp and an owned, exactly sized byte payload. Not thread-safe: one
// thread uses an object at a time; queues hand over deep copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vexo {

class DDO {
 public:
  DDO() = default;
  explicit DDO(uint16_t typeset) : typeset_(typeset) {}
  DDO(const DDO& other);             // deep copy; the copy's write offset is 0
  DDO& operator=(const DDO& other);  // deep copy
  DDO(DDO&&) noexcept = default;
  DDO& operator=(DDO&&) noexcept = default;
  virtual ~DDO() = default;

  // Frees any previous buffer and allocates `size` zero-filled bytes. The write
  // offset is left as it is. Returns the new size (0 when allocation failed).
  uint32_t allocatePayload(uint32_t size);
  // Copies `length` bytes at the write offset; 0 (and a warning) when they do not fit.
  uint32_t appendPayloadData(const uint8_t* data, uint32_t length);
  // Replaces the payload with a copy of `data`; returns `length`, 0 on allocation failure.
  uint32_t setPayload(const uint8_t* data, uint32_t length);
  void clearPayload();

  uint32_t getPayloadSize() const { return payloadSize_; }
  uint32_t getWriteOffset() const { return writeOffset_; }
  // Copies min(maximum, size - offset) bytes from `offset`; 0 for a null
  // destination or an offset at or past the end.
  uint32_t readPayload(uint8_t* dest, uint32_t offset, uint32_t maximum) const;
  // The payload (may be null). Owned by this object.
  uint8_t* getPayloadBuffer() { return payload_.get(); }
  const uint8_t* getPayloadBuffer() const { return payload_.get(); }

  uint16_t getTypeset() const { return typeset_; }
  void setTypeset(uint16_t t) { typeset_ = t; }
  uint64_t getOrigin() const { return origin_; }
  void setOrigin(uint64_t o) { origin_ = o; }
  uint64_t getTimestamp() const { return timestamp_; }
  void setTimestamp(uint64_t t) { timestamp_ = t; }

 private:
  uint16_t typeset_ = 0;
  uint64_t timestamp_ = 0;
  uint32_t payloadSize_ = 0;
  uint32_t writeOffset_ = 0;
  std::unique_ptr<uint8_t[]> payload_;  // exactly payloadSize_ bytes, or null
  uint64_t origin_ = 0;
};

// Zero-filled byte buffer, or null when the allocation fails (never throws).
std::unique_ptr<uint8_t[]> allocateBytes(size_t size);

}  // namespace vexo

namespace vexo {
// Lowercase hex of the first n payload bytes, n = maxBytes unless it is 0 or
// not below the size (then the whole payload); "..." follows a cut payload.
std::string payloadHex(const DDO& ddo, uint32_t maxBytes);
}  // namespace vexo
