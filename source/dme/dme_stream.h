// DME_STREAM: open, data, acknowledgement and close of a stop-and-wait
// stream. Only data (0x7FFC) has a payload; its header is 4 bytes longer to
// announce the size.
#pragma once

#include "dme/dme.h"

namespace vexo {

constexpr uint8_t kDmeStreamHeaderSize = 36;
constexpr uint8_t kDmeStreamDataHeaderSize = 40;
// Every read of a stream payload, empty or not, uses up one of these.
constexpr uint32_t kStreamPayloadAttempts = 1000;
constexpr uint32_t kStreamPayloadWaitMs = 100;

class DME_STREAM : public DME {
 public:
  DME_STREAM() = default;
  DME_STREAM(uint16_t typeset, uint64_t destination, uint32_t streamId, uint32_t sequence)
      : DME(typeset, destination), streamId_(streamId), sequence_(sequence) {}
  DME_STREAM(const DME_STREAM& other);
  DME_STREAM& operator=(const DME_STREAM&) = delete;

  void decodeHeader(const uint8_t* buf) override;
  void encodeHeader(uint8_t* buf) override;
  uint8_t getHeaderSize() const override;
  uint32_t decodePayload(IDriver* driver, uint32_t sub) override;
  // Buffer size for data, 0 for the other kinds.
  uint32_t getPayloadSize() const override;
  std::unique_ptr<DME> clone() const override;
  uint32_t declaredPayloadSize() const override;

  // Replaces the payload with a copy of `data`; false (payload empty) when
  // the buffer cannot be allocated.
  bool setPayload(const uint8_t* data, uint32_t length);
  const uint8_t* getPayloadBuffer() const { return buffer_.get(); }
  // Moves the payload out (the message is left without one); its length in
  // *length.
  std::unique_ptr<uint8_t[]> takePayload(uint32_t* length);
  uint32_t getBufferSize() const { return bufferSize_; }
  uint32_t getAnnouncedSize() const { return announcedSize_; }
  uint32_t getBytesReceived() const { return bytesReceived_; }
  uint32_t getStreamId() const { return streamId_; }
  void setStreamId(uint32_t id) { streamId_ = id; }
  uint32_t getSequence() const { return sequence_; }
  void setSequence(uint32_t seq) { sequence_ = seq; }

 private:
  bool isData() const;
  void releaseBuffer();

  uint32_t streamId_ = 0;
  uint32_t sequence_ = 0;
  uint32_t announcedSize_ = 0;  // from the received header (data only)
  std::unique_ptr<uint8_t[]> buffer_;  // bufferSize_ bytes, or null
  uint32_t bufferSize_ = 0;
  uint32_t bytesReceived_ = 0;
};

}  // namespace vexo
