// Streams: stop-and-wait byte channels between two nodes, carried by
// ordinary messages. The opener sends an open request, the peer takes a slot
// and acknowledges; from then on each data block waits for its own
// acknowledgement before the next one may go. Received blocks wait in the
// slot's receive queue until the application takes them.
//
// Flow control: a block that does not fit in the receive queue is neither
// acknowledged nor counted; the sender sends it again with the same sequence
// number. When the application takes enough, the receiver repeats the
// acknowledgement of the block before the refused one, which tells the
// sender to resend at once instead of after its timeout (a peer that does
// not know this ignores it, as any acknowledgement of another sequence). A
// block sent twice because its acknowledgement was late is acknowledged again
// and not queued twice. So nothing is lost or duplicated, and the queued
// bytes stay within the capacity (a block larger than the whole capacity is
// taken alone, into an empty queue, so that it cannot block the stream).
//
// A stream the peer closes keeps its untaken blocks readable until the
// application has taken them or ends the stream itself.
//
// Threads: the receive thread calls processStreamDME; host threads call the
// rest. The slot table is guarded by mutex_, a leaf lock: no message is sent
// and no event raised while it is held. Waiting calls sleep on changed_,
// which every acknowledgement, open, close and take notifies.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace vexo {

class Core;
class DME;
class DME_STREAM;

constexpr int kStreamSlots = 8;

// What a slot shows of itself (tests and diagnostics).
struct stream_slot_view {
  uint64_t peer = 0;
  uint32_t id = 0;
  uint32_t tx_seq = 0;
  uint32_t acked_seq = 0;
  uint32_t rx_expected_seq = 0;
  uint8_t tx_busy = 0;
  uint8_t state = 0;
  uint32_t rx_capacity = 0;
  uint32_t rx_used = 0;
  uint32_t rx_blocks = 0;
};

class StreamService {
 public:
  // Slot states. kDraining: closed by the peer, blocks still to be taken.
  enum : uint8_t { kFree = 0, kAllocated = 1, kOpen = 2, kAwaitingAck = 3, kDraining = 4 };

  // `core` owns this service and outlives it.
  explicit StreamService(Core& core);
  StreamService(const StreamService&) = delete;
  StreamService& operator=(const StreamService&) = delete;

  // --- engine operations (never wait) ---
  // Sends an open request unless a stream with `peer` is open already (true
  // without sending). `rxCapacity` 0: the rt buffer size. False when every
  // slot is taken.
  // `deadline` (monotonic ms, 0: none): how long the request may wait for a
  // running clock sync with the peer.
  bool openStream(uint64_t peer, uint32_t rxCapacity, uint64_t deadline = 0);
  // Closes every stream with `peer`, telling the peer.
  void closeStream(uint64_t peer);
  // Takes the oldest unread block of `peer`'s stream: its length, its bytes
  // handed to *out; 0 when none is queued; -1 when there is no stream.
  int32_t receiveStream(uint64_t peer, std::unique_ptr<uint8_t[]>* out);
  // Length of the oldest unread block of `peer`'s stream, 0 when none.
  uint32_t pendingStreamBytes(uint64_t peer);
  // Stream messages 0x7FFB..0x7FFE; `origin` is the normalised origin.
  void processStreamDME(uint64_t origin, DME& dme);
  // An open stream with `peer` (a stream waiting for its open answer is not).
  bool isOpen(uint64_t peer);
  // Frees every slot (engine reset).
  void reset();
  stream_slot_view slot(int index);

  // --- waiting operations (host threads) ---
  // Opens a stream and waits up to `timeoutMs` for the peer's answer; up to
  // `retry` tries (at least one). False, with an error logged, when no try
  // was answered.
  bool use(uint64_t peer, uint32_t rxQueueSize, int32_t retry, int32_t timeoutMs);
  // Sends one block and waits for its acknowledgement: `length` when it was
  // acknowledged; 0 when it was refused (no open stream, another block in
  // flight, an empty block) or not acknowledged after `retry` resends, each
  // waited for `timeoutMs`. In the last case whether the peer has the block
  // cannot be known, so the stream is closed: it could not go on without a
  // gap or a duplicate.
  uint32_t send(uint64_t peer, const uint8_t* data, uint32_t length, int32_t timeoutMs, int32_t retry);

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length = 0;
  };
  struct Slot {
    uint64_t peer = 0;
    uint32_t id = 0;
    uint32_t tx_seq = 0;
    uint32_t acked_seq = 0;
    uint32_t rx_expected_seq = 0;
    uint8_t tx_busy = 0;
    uint8_t state = kFree;
    std::deque<Block> rx;
    uint32_t rx_capacity = 0;
    uint32_t rx_used = 0;
    // A block refused for space: its sequence and length, until the sender
    // has been told to send it again.
    bool refused = false;
    uint32_t refused_seq = 0;
    uint32_t refused_length = 0;
    // Set by a repeated acknowledgement: the block in flight goes again now.
    bool resend = false;
    // Tells a stream from a later one in the same slot.
    uint64_t generation = 0;
  };

  // mutex_ held for all of these.
  int allocLocked(uint64_t peer, bool opener);
  void freeLocked(int index);
  // The slot of a live stream (allocated or open) with peer and id; -1.
  int findLocked(uint64_t peer, uint32_t id) const;
  // The first open slot of peer; -1.
  int findOpenLocked(uint64_t peer) const;
  // Where the application reads from: a closed stream's leftovers first.
  int findReadableLocked(uint64_t peer) const;
  bool fits(const Slot& s, uint32_t n) const { return s.rx.empty() || uint64_t{s.rx_used} + n <= s.rx_capacity; }

  // A stream control message (no payload) from us.
  std::unique_ptr<DME_STREAM> control(uint16_t typeset, uint64_t peer, uint32_t id, uint32_t seq) const;
  // Sends from the receive thread: a message refused for a running clock
  // sync waits for it in the TX queue.
  void sendFromEngine(DME& dme);
  void raise(uint64_t peer, uint8_t kind, uint32_t id);

  Core& core_;
  std::mutex mutex_;  // guards slots_ and every field of each slot
  std::condition_variable changed_;
  std::array<Slot, kStreamSlots> slots_;
  uint64_t generations_ = 0;
};

}  // namespace vexo
