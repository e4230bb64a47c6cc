// Puts messages on one channel (a driver sub-channel) and takes them off it.
// One instance per channel; no lock of its own beyond what the implementation
// documents.
#pragma once

namespace vexo {

class DME;

// Set on the send thread while it encodes a pass of queued messages: the
// last piece of each message is held back in the driver like the others
// (write_more), and the pass sends them all with protocolFlush on every
// protocol it used. Other threads write each message out at once.
bool holdingSends();
void setHoldingSends(bool on);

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
  // Sends what encodes inside a SendBatch left held back in the driver; true
  // when it all went (or nothing was held).
  virtual bool protocolFlush() { return true; }
  // Drains the undelivered rest of a payload, then resets.
  virtual bool discardPayload() = 0;
  // The message filled by the last decode; owned by the protocol and reused
  // by the next decode.
  virtual DME* protocolGetDME() = 0;
  // Messages travel back to back with no marker, so once the incoming bytes
  // have lost their framing (a payload shorter than announced, an oversized
  // announcement, a header cut short) nothing can find the next message
  // again. Set from that moment until protocolReset/protocolRestart; the
  // owner of the channel should close it.
  virtual bool framingError() const { return false; }
};

}  // namespace vexo
