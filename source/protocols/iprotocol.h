// Puts messages on one channel (a driver sub-channel) and takes them off it.
// One instance per channel; no lock of its own beyond what the implementation
// documents.
#pragma once

namespace vexo {

class DME;

class IProtocol {
 public:
  virtual ~IProtocol() = default;
  // Resets; called once when the protocol is bound to a channel context.
  virtual bool protocolRestart() = 0;
  virtual bool protocolReset() = 0;
  // Reads and decodes the next header; true when one was decoded.
  virtual bool protocolDecodeHeader() = 0;
  // Reads the payload of the decoded header; true on success.
  virtual bool protocolDecodePayload() = 0;
  // Writes one message; true on success.
  virtual bool protocolEncode(DME* message) = 0;
  // Drains the undelivered rest of a user payload, then resets.
  virtual bool discardPayload() = 0;
  // The message filled by the last decode; owned by the protocol and reused
  // by the next decode.
  virtual DME* protocolGetDME() = 0;
};

}  // namespace vexo
