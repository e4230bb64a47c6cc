// Puts messages on one channel (a driver sub-channel) and takes them off it.
// One instance per channel; no lock of its own beyond what the implementation
// documents.
#pragma once

#include <memory>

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

  // --- receiving without waiting (all on the receiving thread) ---
  // As protocolDecodeHeader, which reports a header only once its whole
  // message has arrived, so that protocolDecodePayload never waits for bytes.
  // `mayRead` false: decode only what is already buffered. `takeUserData`
  // false: a user-data message is left where it is (the channel is held).
  virtual bool protocolDecodeNext(bool mayRead, bool takeUserData) {
    return mayRead && takeUserData && protocolDecodeHeader();
  }
  // The next message, buffered whole or in part, carries user data.
  virtual bool userDataNext() const { return false; }
  // The channel is held on purpose (nothing is read from it for a while):
  // the time allowed for an incomplete message starts again.
  virtual void holdReading() {}
  // The peer has closed the channel (or the protocol was detached from it)
  // and no whole message is left to decode.
  virtual bool ended() { return false; }
  // The sub-channel no longer belongs to this protocol: nothing more is read
  // from it; messages already buffered whole can still be decoded.
  virtual void detach() {}
  // Monotonic ms at which bytes last arrived (0: never).
  virtual uint64_t lastArrivalMs() const { return 0; }
  // A whole message is buffered and waits to be decoded.
  virtual bool messageBuffered() { return false; }
  // The older connection of the same peer, read to its end before this one
  // so that the peer's messages keep their order. Set before the protocol is
  // published on a channel.
  virtual void setPredecessor(std::shared_ptr<IProtocol> /*older*/) {}
  // The predecessor still has (or may still get) messages to deliver first.
  virtual bool waitsForPredecessor() { return false; }
  // The connection generation of the driver sub-channel (IDriver::sub_generation).
  virtual uint32_t subGeneration() const { return 0; }
};

}  // namespace vexo
