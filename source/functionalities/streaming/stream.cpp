/*
 * Runs the stream slot table: engine calls open, close, read and handle the peer's open, data, ack
 * and close messages, and host calls wait on changed_ for opens and acknowledgements. Each call
 * takes mutex_ only to read or change slots and build the messages it needs; sending, notifying
 * and raising events happen after the lock is released. A slot's generation lets a waiting send
 * tell its own stream from a later one that reused the slot. An open request counts as block 0 in
 * flight, so its acknowledgement advances the opener's tx_seq to 1, the first data sequence the
 * acceptor expects.
 */
#include "functionalities/streaming/stream.h"

#include <algorithm>
#include <cstring>

#include "core.h"
#include "dme/ddo/ddo.h"
#include "dme/dme_stream.h"
#include "dme/typesets.h"
#include "logger.h"
#include "platform/platform.h"
#include "vexo_api_event.h"

namespace vexo {

namespace {
using ull = unsigned long long;

// How long an end may wait for a running clock sync before its close goes.
constexpr uint64_t kCloseSyncWaitMs = 1000;

// A negative timeout is clamped to 0, giving a deadline of now.
uint64_t deadlineIn(int32_t ms) { return platform::monotonicMs() + static_cast<uint64_t>(std::max(ms, 0)); }
}  // namespace

StreamService::StreamService(Core& core) : core_(core) {}

// --- the table ------------------------------------------------------------------

int StreamService::allocLocked(uint64_t peer, bool opener) {
  // Takes the lowest free slot. An opener uses the slot index as stream id; an acceptor's id is
  // replaced with the peer's. generations_ only grows, so every new stream gets a generation of at
  // least 1.
  for (int i = 0; i < kStreamSlots; ++i) {
    Slot& s = slots_[static_cast<size_t>(i)];
    if (s.state != kFree) continue;
    s = Slot{};
    s.peer = peer;
    s.id = opener ? static_cast<uint32_t>(i) : 0;
    s.state = kAllocated;
    s.generation = ++generations_;
    return i;
  }
  VEXO_ERROR("alloc_stream", "No free stream slots available\n");
  return -1;
}

// Resetting to Slot{} also sets generation to 0, which never matches a stream's generation, so a
// send waiting on this slot sees its stream as gone.
void StreamService::freeLocked(int index) {
  if (index < 0 || index >= kStreamSlots) return;
  // The queued blocks go with it.
  slots_[static_cast<size_t>(index)] = Slot{};
}

// Draining slots are skipped, so late messages for a stream the peer closed are not matched to its
// leftovers; a new open with the same id gets a fresh slot.
int StreamService::findLocked(uint64_t peer, uint32_t id) const {
  for (int i = 0; i < kStreamSlots; ++i) {
    const Slot& s = slots_[static_cast<size_t>(i)];
    if (s.state != kFree && s.state != kDraining && s.peer == peer && s.id == id) return i;
  }
  return -1;
}

int StreamService::findOpenLocked(uint64_t peer) const {
  for (int i = 0; i < kStreamSlots; ++i) {
    const Slot& s = slots_[static_cast<size_t>(i)];
    if ((s.state == kOpen || s.state == kAwaitingAck) && s.peer == peer) return i;
  }
  return -1;
}

// Leftovers of a closed stream are read before any open stream with the same peer, keeping the
// peer's bytes in order.
int StreamService::findReadableLocked(uint64_t peer) const {
  for (int i = 0; i < kStreamSlots; ++i) {
    const Slot& s = slots_[static_cast<size_t>(i)];
    if (s.state == kDraining && s.peer == peer) return i;
  }
  return findOpenLocked(peer);
}

std::unique_ptr<DME_STREAM> StreamService::control(uint16_t typeset, uint64_t peer, uint32_t id, uint32_t seq) const {
  auto m = std::make_unique<DME_STREAM>(typeset, peer, id, seq);
  m->setOrigin(core_.localDin());
  return m;
}

void StreamService::sendFromEngine(DME& dme) {
  // The receive thread must not wait for a sync: it delivers the sync's own
  // messages. The TX queue holds the message until the sync is over.
  if (core_.sendDME(dme) == ERROR_ATS_NOT_SYNCED) core_.enqueueDME(dme.clone());
}

void StreamService::raise(uint64_t peer, uint8_t kind, uint32_t id) {
  core_.triggerEvent(EVENT_STREAM_INFO_RECEIVED, peer, kind, id);
}

// Out-of-range indexes return an all-zero view without locking.
stream_slot_view StreamService::slot(int index) {
  stream_slot_view v;
  if (index < 0 || index >= kStreamSlots) return v;
  std::lock_guard<std::mutex> lock(mutex_);
  const Slot& s = slots_[static_cast<size_t>(index)];
  v.peer = s.peer;
  v.id = s.id;
  v.tx_seq = s.tx_seq;
  v.acked_seq = s.acked_seq;
  v.rx_expected_seq = s.rx_expected_seq;
  v.tx_busy = s.tx_busy;
  v.state = s.state;
  v.rx_capacity = s.rx_capacity;
  v.rx_used = s.rx_used;
  v.rx_blocks = static_cast<uint32_t>(s.rx.size());
  return v;
}

bool StreamService::isOpen(uint64_t peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  return findOpenLocked(peer) >= 0;
}

// Waiting sends and opens wake, find their slots freed and return.
void StreamService::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kStreamSlots; ++i) freeLocked(i);
  }
  changed_.notify_all();
}

// --- engine operations ----------------------------------------------------------

bool StreamService::openStream(uint64_t peer, uint32_t rxCapacity, uint64_t deadline) {
  std::unique_ptr<DME_STREAM> request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (findOpenLocked(peer) >= 0) {
      VEXO_WARN("Agent::openStream", "Trying to open a stream with peer %llu but a stream is already open\n",
                static_cast<ull>(peer));
      return true;
    }
    const int i = allocLocked(peer, true);
    if (i < 0) {
      VEXO_WARN("Agent::openStream",
                "Trying to open a stream with peer %llu but no free stream slots are available\n",
                static_cast<ull>(peer));
      return false;
    }
    Slot& s = slots_[static_cast<size_t>(i)];
    s.tx_seq = 0;
    s.acked_seq = 0;
    s.rx_expected_seq = 0;
    // The open request is treated as block 0 in flight: its acknowledgement with seq 0 matches
    // acked_seq 0, clears tx_busy, sets kOpen and moves tx_seq to 1.
    s.tx_busy = 1;
    s.rx_capacity = rxCapacity != 0 ? rxCapacity : core_.options().rt_buffer_size.load();
    request = control(kTypesetStreamOpen, peer, s.id, 0);
  }
  // Sent after the lock is released, because mutex_ is never held while sending.
  if (deadline != 0) {
    core_.sendWhenSynced(*request, deadline);
  } else {
    core_.sendDME(*request);
  }
  return true;
}

// Every slot of the peer is freed, including one still waiting for its open answer or one that is
// draining.
void StreamService::closeStream(uint64_t peer) {
  std::vector<std::unique_ptr<DME_STREAM>> closes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kStreamSlots; ++i) {
      Slot& s = slots_[static_cast<size_t>(i)];
      if (s.state == kFree || s.peer != peer) continue;
      // A stream the peer has closed already needs no word.
      if (s.state != kDraining) closes.push_back(control(kTypesetStreamClose, peer, s.id, 0));
      freeLocked(i);
    }
  }
  changed_.notify_all();
  // One deadline is shared by all the closes, so the total wait for a clock sync stays near one
  // second.
  const uint64_t deadline = platform::monotonicMs() + kCloseSyncWaitMs;
  for (auto& m : closes) core_.sendWhenSynced(*m, deadline);
}

int32_t StreamService::receiveStream(uint64_t peer, std::unique_ptr<uint8_t[]>* out) {
  std::unique_ptr<DME_STREAM> nudge;
  int32_t length;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = findReadableLocked(peer);
    if (i < 0) return -1;
    Slot& s = slots_[static_cast<size_t>(i)];
    // A stream exists but has nothing queued yet.
    if (s.rx.empty()) return 0;
    Block b = std::move(s.rx.front());
    s.rx.pop_front();
    s.rx_used -= b.length;
    length = static_cast<int32_t>(b.length);
    if (out) *out = std::move(b.bytes);
    // A draining slot is freed by the read that empties it; later reads return -1.
    if (s.state == kDraining && s.rx.empty()) {
      freeLocked(i);
    } else if (s.refused && fits(s, s.refused_length)) {
      // Room for the block refused last: the sender hears it from the repeated
      // acknowledgement of the block before it.
      s.refused = false;
      // Example: block 5 was refused, so the ack carries 4. The sender, waiting with acked_seq 5,
      // sees 4 == 5 - 1 and resends at once.
      nudge = control(kTypesetStreamAck, s.peer, s.id, s.refused_seq - 1);
    }
  }
  if (nudge) core_.sendDME(*nudge);
  return length;
}

uint32_t StreamService::pendingStreamBytes(uint64_t peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int i = findReadableLocked(peer);
  if (i < 0) return 0;
  const Slot& s = slots_[static_cast<size_t>(i)];
  return s.rx.empty() ? 0 : s.rx.front().length;
}

void StreamService::processStreamDME(uint64_t peer, DME& dme) {
  auto* m = dynamic_cast<DME_STREAM*>(&dme);
  if (m == nullptr) return;
  const uint16_t typeset = m->getTypeset();
  const uint32_t id = m->getStreamId();
  const uint32_t seq = m->getSequence();
  std::unique_ptr<DME_STREAM> answer;
  bool event = false;
  uint8_t kind = STREAM_OPEN;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int i = findLocked(peer, id);
    // Only an open may create a slot; any other message must match a live stream of this peer.
    if (i < 0 && typeset != kTypesetStreamOpen) {
      VEXO_WARN("Agent::processStreamDME", "Received stream DME for unknown stream. Peer: %llu, Stream ID: %d\n",
                static_cast<ull>(peer), static_cast<int>(id));
      return;
    }
    switch (typeset) {
      case kTypesetStreamOpen: {
        // A repeated open finds its slot and skips this branch, so it only gets its
        // acknowledgement again.
        if (i < 0) {
          i = allocLocked(peer, false);
          if (i < 0) {
            VEXO_ERROR("Agent::processStreamDME", "No free stream slots\n");
            return;
          }
          Slot& s = slots_[static_cast<size_t>(i)];
          s.id = id;
          s.tx_busy = 0;
          s.state = kOpen;
          s.tx_seq = 0;
          // Expecting 1 matches the opener, whose first data block uses tx_seq 1 after the open
          // acknowledgement.
          s.rx_expected_seq = 1;
          s.rx_capacity = core_.options().rt_buffer_size.load();
          event = true;
          kind = STREAM_OPEN;
        }
        // A repeated request (its answer was lost) is answered again.
        answer = control(kTypesetStreamAck, peer, id, 0);
        break;
      }
      case kTypesetStreamData: {
        Slot& s = slots_[static_cast<size_t>(i)];
        const uint32_t n = m->getBufferSize();
        if (n == 0 || m->getPayloadBuffer() == nullptr) {
          VEXO_WARN("Agent::processStreamDME", "Empty stream block %u from peer %llu ignored\n", seq,
                    static_cast<ull>(peer));
          return;
        }
        // Example: with rx_expected_seq 4, a second copy of block 3 is acknowledged again but not
        // queued.
        if (seq == s.rx_expected_seq - 1) {
          // Sent again because our acknowledgement was late: it is queued
          // already, only the acknowledgement goes again.
          answer = control(kTypesetStreamAck, peer, id, seq);
          break;
        }
        // Any other out-of-order block is dropped without an acknowledgement and is sent again by
        // the sender.
        if (seq != s.rx_expected_seq) return;
        if (!fits(s, n)) {
          // Not acknowledged and its sequence not used up: the sender sends it
          // again, and it is taken once the application has made room.
          s.refused = true;
          s.refused_seq = seq;
          s.refused_length = n;
          VEXO_INFO("Agent::processStreamDME",
                    "Stream block %u of %u bytes from peer %llu waits for room (%u of %u bytes queued)\n", seq, n,
                    static_cast<ull>(peer), s.rx_used, s.rx_capacity);
          return;
        }
        uint32_t length = 0;
        Block b;
        b.bytes = m->takePayload(&length);
        b.length = length;
        s.rx.push_back(std::move(b));
        // rx_used may exceed rx_capacity only when this block went into an empty queue.
        s.rx_used += length;
        ++s.rx_expected_seq;
        s.refused = false;
        event = true;
        kind = STREAM_DATA;
        answer = control(kTypesetStreamAck, peer, id, seq);
        break;
      }
      case kTypesetStreamAck: {
        Slot& s = slots_[static_cast<size_t>(i)];
        // Only the acknowledgement of the block in flight finishes it. One for the block before
        // asks for a resend. Any other acknowledgement, including a repeated open answer, is
        // ignored.
        if (s.tx_busy && seq == s.acked_seq) {
          s.tx_busy = 0;
          s.state = kOpen;
          ++s.tx_seq;
          s.resend = false;
        } else if (s.tx_busy && seq == s.acked_seq - 1) {
          s.resend = true;  // the peer has room again for the block in flight
        } else {
          return;
        }
        break;
      }
      case kTypesetStreamClose: {
        Slot& s = slots_[static_cast<size_t>(i)];
        // With nothing left to read, the slot is freed at once; otherwise the leftovers stay
        // readable and any send still waiting on it returns 0.
        if (s.rx.empty()) {
          freeLocked(i);
        } else {
          // What the peer sent before it closed is still the application's.
          s.state = kDraining;
          s.tx_busy = 0;
          s.refused = false;
        }
        event = true;
        kind = STREAM_CLOSE;
        break;
      }
      default:
        return;
    }
  }
  // Waiters are woken even when nothing changed for them; each one checks its own condition again.
  changed_.notify_all();
  if (answer) sendFromEngine(*answer);
  if (event) raise(peer, kind, id);
}

// --- waiting operations --------------------------------------------------------------

bool StreamService::use(uint64_t peer, uint32_t rxQueueSize, int32_t retry, int32_t timeoutMs) {
  // A retry of 0 or less still gets one try.
  const int32_t tries = std::max(retry, 1);
  for (int32_t t = 0; t < tries; ++t) {
    const uint64_t deadline = deadlineIn(timeoutMs);
    if (!openStream(peer, rxQueueSize, deadline)) break;  // every slot is taken: no try can do better
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait ends as soon as a slot for the peer is kOpen or kAwaitingAck, whether that slot
    // came from this try or not.
    if (core_.awaitEngine(lock, changed_, deadline, [&] { return findOpenLocked(peer) >= 0; })) return true;
    lock.unlock();
    // Frees the unanswered slot so the next try's openStream allocates a fresh stream instead of
    // returning early.
    closeStream(peer);
  }
  VEXO_ERROR("VexoAPI::use", "Failed to open stream to %llu\n", static_cast<ull>(peer));
  return false;
}

uint32_t StreamService::send(uint64_t peer, const uint8_t* data, uint32_t length, int32_t timeoutMs, int32_t retry) {
  if (length == 0 || data == nullptr) {
    VEXO_WARN("VexoAPI::send", "Refusing an empty stream block to peer %llu\n", static_cast<ull>(peer));
    return 0;
  }
  std::unique_ptr<DME_STREAM> block;
  int index;
  uint32_t seq;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    index = findOpenLocked(peer);
    if (index < 0) return 0;
    Slot& s = slots_[static_cast<size_t>(index)];
    // Stop-and-wait: a second caller gets 0 rather than waiting its turn.
    if (s.tx_busy) return 0;  // another block is in flight
    block = std::make_unique<DME_STREAM>(kTypesetStreamData, peer, s.id, s.tx_seq);
    block->setOrigin(core_.localDin());
    if (!block->setPayload(data, length)) {
      VEXO_ERROR("Agent::sendStream", "Failed to allocate payload for stream data. Requested: %d, allocated: %d\n",
                 static_cast<int>(length), 0);
      return 0;
    }
    seq = s.tx_seq;
    generation = s.generation;
    s.tx_busy = 1;
    s.state = kAwaitingAck;
    // acked_seq records the block in flight; the ack handler compares against it and against
    // acked_seq - 1.
    s.acked_seq = seq;
    s.resend = false;
  }
  // This reference stays valid because slots_ is a fixed array. Its fields are read only through
  // the lambdas, which run with mutex_ held.
  const Slot& slot = slots_[static_cast<size_t>(index)];
  // Read with mutex_ held. The stream is still the one the block went on, and
  // the block was acknowledged (only that moves tx_seq on while it waits).
  auto alive = [&] { return slot.generation == generation && slot.state != kDraining; };
  auto acked = [&] { return slot.tx_seq != seq; };
  int32_t resends = 0;
  for (;;) {
    const uint64_t deadline = deadlineIn(timeoutMs);
    core_.sendWhenSynced(*block, deadline);
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout returns here as well; the checks below tell a timeout from the other wake-ups.
    core_.awaitEngine(lock, changed_, deadline, [&] { return !alive() || acked() || slot.resend; });
    if (!alive()) return 0;  // closed meanwhile
    if (acked()) return length;
    if (slot.resend) {
      // Room again at the peer: at once, and not counted as a retry.
      slots_[static_cast<size_t>(index)].resend = false;
      continue;
    }
    // Example: retry 2 allows three sends of the block before giving up; resends triggered by
    // slot.resend are not counted.
    if (resends >= retry) break;
    ++resends;
  }
  VEXO_WARN("VexoAPI::send",
            "Stream block %u to peer %llu not acknowledged after %d attempts; closing the stream\n", seq,
            static_cast<ull>(peer), resends + 1);
  // Runs after the loop's lock is released, because closeStream takes mutex_ itself.
  closeStream(peer);
  return 0;
}

}  // namespace vexo
