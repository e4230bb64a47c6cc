#include "protocols/vexo_fixhb_v3.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "dme/dme_stream.h"
#include "dme/typesets.h"
#include "dme/dme_usr.h"
#include "drivers/idriver.h"
#include "logger.h"
#include "platform/platform.h"
#include "wire.h"

namespace vexo {

namespace {

constexpr uint32_t kDecodeIdle = 0;
constexpr uint32_t kDecodePayloadDue = 3;
constexpr uint32_t kTypesetBytes = 2;

constexpr const char* kFnDecodeHeader = "ProtoVEXOFIXHBV3::protocolDecodeHeader";
constexpr const char* kFnDecodePayload = "ProtoVEXOFIXHBV3::protocolDecodePayload";
constexpr const char* kFnEncode = "ProtoVEXOFIXHBV3::protocolEncode";

}  // namespace

ProtoVEXOFIXHBV3::ProtoVEXOFIXHBV3(uint64_t owner, IDriver* driver, uint32_t sub, void* context)
    : owner_(owner), driver_(driver), context_(context), sub_(sub) {
  const uint32_t mtu = driver_ != nullptr ? driver_->get_mtu() : 0;
  // Headers are encoded whole, so the buffer holds the largest one even on a
  // driver with a smaller MTU; payload chunks follow the MTU.
  const uint32_t capacity = std::max(mtu, kMaxEncodedHeader);
  chunkSize_ = mtu != 0 ? mtu : capacity;
  tx_.assign(capacity, 0);
  // The connection the sub-channel carries now is the only one this
  // protocol ever reads or writes.
  generation_ = driver_ != nullptr ? driver_->sub_generation(sub_) : 0;
  // A new connection counts as active: an older one of the same peer is not
  // taken for quiet before it had its chance to be read.
  lastArrival_ = now();
  for (uint8_t c = 0; c < kDmeCategories; ++c) prototypes_[c] = makeDmeOfCategory(c);
}

ProtoVEXOFIXHBV3::~ProtoVEXOFIXHBV3() = default;

void ProtoVEXOFIXHBV3::setPeerClock(IPeerClock* clock) {
  peerClock_ = clock;
  for (auto& p : prototypes_) p->setDecodeHooks(peerClock_, idleWait_);
}

void ProtoVEXOFIXHBV3::setIdleWait(IdleWait wait) {
  idleWait_ = wait;
  for (auto& p : prototypes_) p->setDecodeHooks(peerClock_, idleWait_);
}

bool ProtoVEXOFIXHBV3::protocolRestart() { return protocolReset(); }

bool ProtoVEXOFIXHBV3::protocolReset() {
  resetState();
  framingError_.store(false, std::memory_order_release);
  return true;
}

void ProtoVEXOFIXHBV3::resetState() {
  // A message whose header was handed out is over; what follows it stays.
  if (decodeState_ == kDecodePayloadDue) inHead_ += frameSize_;
  decodeState_ = kDecodeIdle;
  frameSize_ = 0;
  if (inHead_ >= inTail_) inHead_ = inTail_ = 0;
  {
    std::lock_guard<std::mutex> lock(txMutex_);
    std::fill(tx_.begin(), tx_.end(), 0);
  }
  static_cast<DME_USR*>(prototypes_[DME_CATEGORY_USR].get())->clearPayload();
  for (auto& p : prototypes_) p->setBridge(owner_);
  VEXO_INFO("ProtoVEXOFIXHBV3::protocolReset", "PROTOCOL OWNER: %llu\n",
            static_cast<unsigned long long>(owner_));
}

uint64_t ProtoVEXOFIXHBV3::now() const { return platform::monotonicMs(); }

void ProtoVEXOFIXHBV3::failFraming() {
  setFramingError();
  // Nothing after the break can be framed again: the bytes go, and a large
  // buffer taken for one message is given back.
  inHead_ = inTail_ = 0;
  probeHeaderHeld_ = false;
  probeSkipped_ = 0;
  if (inCap_ > kReceiveBufferBytes) {
    in_.reset();
    inCap_ = 0;
  }
  decodeState_ = kDecodeIdle;
  frameSize_ = 0;
  resetState();
}

bool ProtoVEXOFIXHBV3::pull(size_t need) {
  if (driver_ == nullptr || detached_ || peerClosed_) return false;
  // Room for the message being collected: move the undecoded tail to the
  // front, and take a larger buffer only for a message larger than the usual.
  const size_t held = inTail_ - inHead_;
  const size_t want = std::max<size_t>(std::max(need, held), kReceiveBufferBytes);
  if (!in_ || inCap_ < want) {
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[want]);
    if (!bigger) return false;
    if (held != 0) std::memcpy(bigger.get(), in_.get() + inHead_, held);
    in_ = std::move(bigger);
    inCap_ = want;
    inHead_ = 0;
    inTail_ = held;
  } else if (inHead_ != 0 && inCap_ - inTail_ < std::max<size_t>(need - std::min(need, held), 1)) {
    std::memmove(in_.get(), in_.get() + inHead_, held);
    inHead_ = 0;
    inTail_ = held;
  }
  const uint32_t room = static_cast<uint32_t>(std::min<size_t>(inCap_ - inTail_, 0x7FFFFFFF));
  if (room == 0) return false;
  const int32_t r = driver_->read_gen(sub_, generation_, in_.get() + inTail_, room);
  if (r < 0) {
    // The peer has closed (or the slot moved on to another connection).
    peerClosed_ = true;
    return false;
  }
  if (r == 0) return false;
  inTail_ += std::min<uint32_t>(static_cast<uint32_t>(r), room);
  lastArrival_ = now();
  return true;
}

bool ProtoVEXOFIXHBV3::frameReady() {
  frameSize_ = 0;
  const size_t held = inTail_ - inHead_;
  const uint8_t* at = in_ ? in_.get() + inHead_ : nullptr;
  if (probeHeaderHeld_) {
    // A probe's payload is dropped as it arrives; its header waits aside.
    const uint32_t due = current_->declaredPayloadSize() - probeSkipped_;
    const size_t drop = std::min<size_t>(due, held);
    inHead_ += drop;
    probeSkipped_ += static_cast<uint32_t>(drop);
    if (probeSkipped_ < current_->declaredPayloadSize()) return false;
    return true;
  }
  if (held < kTypesetBytes) return false;
  const uint16_t typeset = wire::getU16(at);
  const uint8_t category = dmeCategoryOf(typeset);
  current_ = prototypes_[category].get();
  // The header size of some kinds depends on the typeset (stream data,
  // discovery join), so it is set before the size is asked.
  current_->setTypeset(typeset);
  const uint32_t h = current_->getHeaderSize();
  if (held < h) return false;
  current_->decodeHeader(at + kTypesetBytes);
  if (category == DME_CATEGORY_ACK) {
    frameSize_ = h;
    return true;
  }
  const uint32_t declared = current_->declaredPayloadSize();
  if (category == DME_CATEGORY_DPF) {
    // A probe may be far larger than any buffer: its header is decoded
    // already and its payload is dropped as it comes.
    inHead_ += h;
    probeHeaderHeld_ = true;
    probeSkipped_ = 0;
    return frameReady();
  }
  if (declared > maxPayloadSize()) {
    VEXO_ERROR(kFnDecodeHeader, "Refusing a payload of %u bytes, above the maximum of %u\n", declared,
               maxPayloadSize());
    failFraming();
    return false;
  }
  const size_t whole = static_cast<size_t>(h) + declared;
  if (held < whole) return false;
  frameSize_ = whole;
  return true;
}

bool ProtoVEXOFIXHBV3::messageBuffered() {
  if (framingError()) return false;
  if (decodeState_ == kDecodePayloadDue) return true;
  return frameReady();
}

bool ProtoVEXOFIXHBV3::userDataNext() const {
  if (probeHeaderHeld_ || inTail_ - inHead_ < kTypesetBytes) return false;
  const uint16_t typeset = wire::getU16(in_.get() + inHead_);
  return dmeCategoryOf(typeset) == DME_CATEGORY_USR && !isSystemTypeset(typeset);
}

void ProtoVEXOFIXHBV3::holdReading() { lastArrival_ = now(); }

bool ProtoVEXOFIXHBV3::ended() {
  if (framingError()) return false;
  return (peerClosed_ || detached_) && decodeState_ != kDecodePayloadDue && !messageBuffered();
}

bool ProtoVEXOFIXHBV3::waitsForPredecessor() {
  if (!predecessor_) return false;
  // The older connection goes first while it holds bytes of its own: a peer
  // that closed it and opened this one sent those first. Once it has nothing
  // buffered and nothing readable, whatever it may still carry (both ends
  // opening at once keeps it alive) is newer than what waits here.
  auto* older = dynamic_cast<ProtoVEXOFIXHBV3*>(predecessor_.get());
  bool waits = false;
  if (older != nullptr && !older->framingError()) {
    waits = older->inTail_ > older->inHead_ || older->probeHeaderHeld_ || older->pull(kReceiveBufferBytes);
  }
  if (!waits) predecessor_.reset();
  return waits;
}

bool ProtoVEXOFIXHBV3::protocolDecodeHeader() { return protocolDecodeNext(true, true); }

bool ProtoVEXOFIXHBV3::protocolDecodeNext(bool mayRead, bool takeUserData) {
  // A header handed out and never followed by its payload is dropped.
  if (decodeState_ == kDecodePayloadDue) {
    inHead_ += frameSize_;
    frameSize_ = 0;
    probeHeaderHeld_ = false;
    probeSkipped_ = 0;
    decodeState_ = kDecodeIdle;
  }
  // Past a framing error the next header cannot be found.
  if (driver_ == nullptr || framingError()) return false;
  if (inHead_ == inTail_ && !probeHeaderHeld_) {
    inHead_ = inTail_ = 0;
    // A buffer taken for one large message is not kept.
    if (inCap_ > kReceiveBufferBytes) {
      in_.reset();
      inCap_ = 0;
    }
  }
  bool ready = frameReady();
  // Reads until the message is whole or the sub-channel has nothing more:
  // one read per readiness when the bytes are there. User data held back is
  // not read further than the read that showed it.
  while (!ready && mayRead && !framingError() && (takeUserData || !userDataNext())) {
    size_t need = kReceiveBufferBytes;
    if (current_ != nullptr && inTail_ - inHead_ >= kTypesetBytes && !probeHeaderHeld_) {
      const uint32_t h = current_->getHeaderSize();
      need = h;
      if (inTail_ - inHead_ >= h && dmeCategoryOf(*current_) != DME_CATEGORY_ACK)
        need = static_cast<size_t>(h) + current_->declaredPayloadSize();
    }
    if (!pull(need)) break;
    ready = frameReady();
  }
  if (framingError()) return false;
  if (!ready) {
    const size_t held = inTail_ - inHead_;
    const bool partial = held != 0 || probeHeaderHeld_;
    if (!partial) return false;
    // A peer that closed or stalled mid-message: the message is lost, and
    // with it the framing.
    const bool onHold = !takeUserData && userDataNext();
    if (onHold) holdReading();
    const bool stalled = mayRead && !onHold && now() - lastArrival_ >= patienceMs_;
    if (peerClosed_ || detached_ || stalled) {
      const bool headerWhole = current_ != nullptr && (probeHeaderHeld_ || held >= current_->getHeaderSize());
      if (headerWhole) {
        const uint32_t expected = current_->declaredPayloadSize();
        const size_t got = probeHeaderHeld_ ? probeSkipped_ : held - current_->getHeaderSize();
        VEXO_ERROR(kFnDecodePayload,
                   "Size-mismatch while decoding the payload. Size mismatch: expected %llu, received %llu\n",
                   static_cast<unsigned long long>(expected), static_cast<unsigned long long>(got));
      } else {
        VEXO_ERROR(kFnDecodeHeader, "Header cut short. Received %u bytes out of %u\n",
                   static_cast<unsigned>(held),
                   current_ != nullptr && held >= kTypesetBytes ? current_->getHeaderSize() : kTypesetBytes);
      }
      failFraming();
    }
    return false;
  }
  if (!takeUserData && userDataNext()) {
    holdReading();
    return false;
  }
  current_->setReceiveTime(peerClock_ != nullptr ? peerClock_->peerTimeOf(current_->getOrigin())
                                                 : platform::nowMs());
  VEXO_INFO(kFnDecodeHeader, "Decoding header for typeset: %d\n", current_->getTypeset());
  decodeState_ = kDecodePayloadDue;
  return true;
}

namespace {

// The payload of one buffered message, read by a decode object as if it came
// from the sub-channel: every byte is there, so no read ever waits.
class BufferedPayload : public IDriver {
 public:
  BufferedPayload(const uint8_t* data, uint32_t size, uint32_t alreadyDropped)
      : data_(data), size_(size), dropped_(alreadyDropped) {}
  int32_t read(uint32_t, uint8_t* buffer, uint32_t capacity) override {
    const uint32_t n = std::min(capacity, size_ - at_);
    if (n != 0) std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return static_cast<int32_t>(n);
  }
  bool flush(uint32_t, uint32_t n) override {
    const uint32_t fromDropped = std::min(n, dropped_);
    dropped_ -= fromDropped;
    n -= fromDropped;
    if (n > size_ - at_) return false;
    at_ += n;
    return true;
  }
  uint32_t bytes_available(uint32_t) override { return size_ - at_; }
  bool is_enabled() override { return true; }
  bool init(const node_uri_t*) override { return true; }
  bool enable() override { return true; }
  void disable() override {}
  void run() override {}
  bool has_open_subs() override { return true; }
  link_t get_link() override { return _LINK_NONE; }
  uint32_t get_mtu() override { return size_; }
  uint32_t get_max_subs() override { return 1; }
  int32_t open_sub(const node_uri_t*, uint32_t*) override { return -1; }
  void close_sub(uint32_t) override {}
  bool check_sub_closed_connection(uint32_t) override { return false; }
  int32_t write(uint32_t, const uint8_t*, uint32_t) override { return -1; }
  int32_t receive_discovery_beacon(uint8_t*) override { return -1; }
  int32_t send_discovery_beacon(const uint8_t*) override { return -1; }

 private:
  const uint8_t* data_;
  uint32_t size_;
  uint32_t dropped_;
  uint32_t at_ = 0;
};

}  // namespace

bool ProtoVEXOFIXHBV3::protocolDecodePayload() {
  if (decodeState_ != kDecodePayloadDue) return false;
  decodeState_ = kDecodeIdle;
  const uint8_t category = dmeCategoryOf(*current_);
  const uint32_t expected = category == DME_CATEGORY_ACK ? 0 : current_->declaredPayloadSize();
  uint32_t n = 0;
  if (probeHeaderHeld_) {
    probeHeaderHeld_ = false;
    BufferedPayload none(nullptr, 0, probeSkipped_);
    probeSkipped_ = 0;
    n = current_->decodePayload(&none, 0);
  } else {
    const uint32_t h = current_->getHeaderSize();
    const uint8_t* payload = in_.get() + inHead_ + h;
    inHead_ += frameSize_;
    frameSize_ = 0;
    if (category == DME_CATEGORY_ACK) return true;
    if (category == DME_CATEGORY_USR) {
      // Straight from the channel's buffer into the object handed on.
      n = static_cast<DME_USR*>(current_)->takePayload(payload, expected);
    } else {
      BufferedPayload source(payload, expected, 0);
      n = current_->decodePayload(&source, 0);
    }
  }
  if (inHead_ >= inTail_) inHead_ = inTail_ = 0;
  if (n == expected) return true;

  VEXO_ERROR(kFnDecodePayload,
             "Size-mismatch while decoding the payload. Size mismatch: expected %llu, received %llu\n",
             static_cast<unsigned long long>(expected), static_cast<unsigned long long>(n));
  failFraming();
  return false;
}

bool ProtoVEXOFIXHBV3::discardPayload() {
  // The whole message is buffered once its header is out: dropping it is
  // stepping over it.
  if (decodeState_ == kDecodePayloadDue && probeHeaderHeld_) {
    probeHeaderHeld_ = false;
    probeSkipped_ = 0;
    decodeState_ = kDecodeIdle;
  }
  resetState();
  return true;
}

namespace {
thread_local bool holding = false;
}  // namespace

bool holdingSends() { return holding; }
void setHoldingSends(bool on) { holding = on; }

bool ProtoVEXOFIXHBV3::protocolFlush() {
  if (driver_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(txMutex_);
  return driver_->send_held_gen(sub_, generation_) == 0;
}

bool ProtoVEXOFIXHBV3::protocolEncode(DME* message) {
  if (driver_ == nullptr || !driver_->is_enabled()) {
    VEXO_ERROR(kFnEncode, "Driver not active\n");
    return false;
  }
  if (message == nullptr) return false;
  std::lock_guard<std::mutex> lock(txMutex_);
  return encodeLocked(message);
}

bool ProtoVEXOFIXHBV3::encodeLocked(DME* message) {
  const uint8_t category = dmeCategoryOf(*message);
  // The peer picks the layout from the typeset; a message of another class
  // would be read with the wrong layout and lose the framing.
  const DME& expectedClass = *prototypes_[category];
  if (typeid(*message) != typeid(expectedClass)) {
    VEXO_ERROR(kFnEncode, "Typeset %u does not belong to this message class\n",
               message->getTypeset());
    return false;
  }

  uint8_t* const tx = tx_.data();
  message->encodeHeader(tx);
  const uint32_t h = message->getHeaderSize();
  const uint32_t p = message->getPayloadSize();
  // Every piece but the last of a message goes out as write_more, so that
  // the driver may send the whole message in as few segments as it can; in
  // a send pass the last one too, and the pass flushes.
  const bool hold = holdingSends();
  auto writeExact = [&](const uint8_t* data, uint32_t n, bool last) {
    // Only ever to the connection the protocol was made for.
    const int32_t w = driver_->write_gen(sub_, generation_, data, n, !last || hold);
    return w == static_cast<int32_t>(n);
  };

  switch (category) {
    case DME_CATEGORY_LCK:
      // Header and key were encoded together and leave in one write.
      if (!writeExact(tx, h + p, true)) {
        VEXO_ERROR(kFnEncode, "Failed to send header\n");
        return false;
      }
      return true;

    case DME_CATEGORY_DPF: {
      if (!writeExact(tx, h, p == 0)) {
        VEXO_ERROR(kFnEncode, "Failed to send header\n");
        return false;
      }
      std::fill(tx_.begin(), tx_.end(), 0);
      for (uint32_t remaining = p; remaining > 0;) {
        const uint32_t c = std::min(chunkSize_, remaining);
        if (!writeExact(tx, c, remaining == c)) {
          VEXO_ERROR(kFnEncode, "Failed to send DPF payload chunk\n");
          return false;
        }
        remaining -= c;
      }
      return true;
    }

    case DME_CATEGORY_STREAM: {
      // Written straight from the message's buffer, never copied whole.
      const uint8_t* data = static_cast<const DME_STREAM*>(message)->getPayloadBuffer();
      if (!writeExact(tx, h, data == nullptr || p == 0)) {
        VEXO_ERROR(kFnEncode, "Failed to send header\n");
        return false;
      }
      if (data == nullptr) return true;
      for (uint32_t off = 0; off < p;) {
        const uint32_t c = std::min(chunkSize_, p - off);
        if (!writeExact(data + off, c, off + c == p)) {
          VEXO_ERROR(kFnEncode, "Failed to send STREAM payload chunk\n");
          return false;
        }
        off += c;
      }
      return true;
    }

    default: {
      if (!writeExact(tx, h, category != DME_CATEGORY_USR || p == 0)) {
        VEXO_ERROR(kFnEncode, "Failed to send header\n");
        return false;
      }
      if (category != DME_CATEGORY_USR) return true;
      const auto* usr = static_cast<const DME_USR*>(message);
      for (uint32_t off = 0; off < p;) {
        const uint32_t c = usr->readPayload(tx, off, chunkSize_);
        if (c == 0 || !writeExact(tx, c, off + c == p)) {
          VEXO_ERROR(kFnEncode, "Failed to send %d bytes of the payload\n", static_cast<int>(c));
          return false;
        }
        off += c;
      }
      return true;
    }
  }
}

}  // namespace vexo
