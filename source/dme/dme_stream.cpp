/*
 * Carries stream open, data, acknowledgement and close messages. Open, ack and close have a
 * 36-byte header; data has a 40-byte header that announces the payload size. encodeHeader always
 * announces the size of the buffer actually held. decodeHeader drops any earlier buffer and
 * records the announced size. decodePayload then allocates that many bytes and fills them from the
 * driver within a fixed budget of reads. The buffer is owned by the message: the copy constructor
 * and clone deep-copy it, and takePayload moves it out.
 */
#include "dme/dme_stream.h"

#include <cstring>

#include "dme/ddo/ddo.h"
#include "dme/driver_read.h"
#include "dme/typesets.h"
#include "drivers/idriver.h"
#include "logger.h"
#include "wire.h"

namespace vexo {

DME_STREAM::DME_STREAM(const DME_STREAM& other)
    : DME(other),
      streamId_(other.streamId_),
      sequence_(other.sequence_),
      announcedSize_(other.announcedSize_),
      bytesReceived_(other.bytesReceived_) {
  // A deep copy. If allocation fails, the copy keeps every header field but holds no payload, and
  // bufferSize_ stays 0.
  if (other.buffer_ && other.bufferSize_ != 0) {
    buffer_ = allocateBytes(other.bufferSize_);
    if (buffer_) {
      bufferSize_ = other.bufferSize_;
      std::memcpy(buffer_.get(), other.buffer_.get(), bufferSize_);
    }
  }
}

bool DME_STREAM::isData() const { return getTypeset() == kTypesetStreamData; }

void DME_STREAM::releaseBuffer() {
  buffer_.reset();
  bufferSize_ = 0;
}

uint8_t DME_STREAM::getHeaderSize() const {
  return isData() ? kDmeStreamDataHeaderSize : kDmeStreamHeaderSize;
}

uint32_t DME_STREAM::getPayloadSize() const { return isData() ? bufferSize_ : 0; }

uint32_t DME_STREAM::declaredPayloadSize() const { return isData() ? announcedSize_ : 0; }

bool DME_STREAM::setPayload(const uint8_t* data, uint32_t length) {
  releaseBuffer();
  // announcedSize_ follows the new payload, so declaredPayloadSize matches getPayloadSize on a
  // data message. A zero length succeeds and leaves no buffer.
  announcedSize_ = 0;
  if (length == 0) return true;
  buffer_ = allocateBytes(length);
  if (!buffer_) return false;
  std::memcpy(buffer_.get(), data, length);
  bufferSize_ = length;
  announcedSize_ = length;
  return true;
}

std::unique_ptr<uint8_t[]> DME_STREAM::takePayload(uint32_t* length) {
  *length = buffer_ ? bufferSize_ : 0;
  // bufferSize_ is zeroed so the message no longer claims the bytes that were moved out.
  bufferSize_ = 0;
  return std::move(buffer_);
}

void DME_STREAM::encodeHeader(uint8_t* buf) {
  encodePrefix(buf);
  wire::putU32(buf + 26, streamId_);
  wire::putU32(buf + 30, sequence_);
  // The size announced is the size of the buffer that follows, so the header
  // can never promise bytes that are not sent.
  const uint32_t payload = getPayloadSize();
  // For data, the size goes at 34 and the flags at 38 (40 bytes). For the other kinds, the flags
  // go at 34 (36 bytes).
  if (isData()) {
    wire::putU32(buf + 34, payload);
    wire::putU16(buf + 38, getFlags());
  } else {
    wire::putU16(buf + 34, getFlags());
  }
  VEXO_INFO("DME_STREAM::encodeHeader",
            "Encoding DME_STREAM to DIN %llu, typeset %u, stream_id %u, seq %u, payload %u\n",
            static_cast<unsigned long long>(getDestination()), getTypeset(), streamId_, sequence_,
            payload);
}

void DME_STREAM::decodeHeader(const uint8_t* buf) {
  decodePrefix(buf);
  streamId_ = wire::getU32(buf + 24);
  sequence_ = wire::getU32(buf + 28);
  // The previous message's payload must not pass as this one's.
  releaseBuffer();
  bytesReceived_ = 0;
  // Flags are ORed into those already held, not replaced.
  if (isData()) {
    announcedSize_ = wire::getU32(buf + 32);
    orFlags(wire::getU16(buf + 36));
  } else {
    announcedSize_ = 0;
    orFlags(wire::getU16(buf + 32));
  }
}

uint32_t DME_STREAM::decodePayload(IDriver* driver, uint32_t sub) {
  bytesReceived_ = 0;
  if (!isData() || announcedSize_ == 0) {
    announcedSize_ = 0;
    releaseBuffer();
    return 0;
  }
  releaseBuffer();
  // The size is checked against maxPayloadSize before allocating, so a header cannot trigger an
  // unbounded allocation.
  if (announcedSize_ > maxPayloadSize()) {
    VEXO_ERROR("DME_STREAM::decodePayload",
               "Refusing a payload of %u bytes, above the maximum of %u\n", announcedSize_,
               maxPayloadSize());
    return 0;
  }
  buffer_ = allocateBytes(announcedSize_);
  if (!buffer_) {
    VEXO_ERROR("DME_STREAM::decodePayload", "Failed to allocate payload of size %u\n",
               announcedSize_);
    return 0;
  }
  bufferSize_ = announcedSize_;

  // Unlike readPatiently, every read uses up an attempt, whether it delivers or not. Example: 1000
  // attempts allow up to 999 pauses of at most 100 ms each.
  uint32_t attempts = kStreamPayloadAttempts;
  while (bytesReceived_ < bufferSize_ && attempts > 0) {
    --attempts;
    const uint32_t missing = bufferSize_ - bytesReceived_;
    const int32_t r = driver->read(sub, buffer_.get() + bytesReceived_, missing);
    if (r > 0) {
      // The count is clamped to what was asked for, so bytesReceived_ never passes bufferSize_.
      bytesReceived_ += static_cast<uint32_t>(r) < missing ? static_cast<uint32_t>(r) : missing;
      continue;
    }
    // The read gives up only when the last attempt returned nothing. In that case the partial
    // buffer is dropped and 0 is returned.
    if (attempts == 0) {
      VEXO_ERROR("DME_STREAM::decodePayload",
                 "Failed to read payload for DME_STREAM after multiple attempts. Remaining bytes: %u\n",
                 missing);
      releaseBuffer();
      bytesReceived_ = 0;
      return 0;
    }
    VEXO_WARN("DME_STREAM::decodePayload", "Read returned %d, attempts left: %u\n", r, attempts);
    // The rest of a block split on the wire usually follows at once.
    pauseAfterEmptyRead(driver, sub, kStreamPayloadWaitMs, idleWaitHook());
  }
  return bytesReceived_;
}

std::unique_ptr<DME> DME_STREAM::clone() const { return std::make_unique<DME_STREAM>(*this); }

}  // namespace vexo
