#include "protocols/vexo_fixhb_v3.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "dme/driver_read.h"
#include "dme/dme_stream.h"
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
  // Headers are encoded and decoded whole, so the buffers hold the largest
  // one even on a driver with a smaller MTU; payload chunks follow the MTU.
  const uint32_t capacity = std::max(mtu, kMaxEncodedHeader);
  chunkSize_ = mtu != 0 ? mtu : capacity;
  rx_.assign(capacity, 0);
  tx_.assign(capacity, 0);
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
  decodeState_ = kDecodeIdle;
  std::fill(rx_.begin(), rx_.end(), 0);
  {
    std::lock_guard<std::mutex> lock(txMutex_);
    std::fill(tx_.begin(), tx_.end(), 0);
  }
  static_cast<DME_USR*>(prototypes_[DME_CATEGORY_USR].get())->clearPayload();
  for (auto& p : prototypes_) p->setBridge(owner_);
  VEXO_INFO("ProtoVEXOFIXHBV3::protocolReset", "PROTOCOL OWNER: %llu\n",
            static_cast<unsigned long long>(owner_));
}

bool ProtoVEXOFIXHBV3::protocolDecodeHeader() {
  decodeState_ = kDecodeIdle;
  // Past a framing error the next header cannot be found.
  if (driver_ == nullptr || framingError()) return false;
  if (!driver_->has_bytes(sub_)) return false;

  const int32_t r = driver_->read(sub_, rx_.data(), kTypesetBytes);
  if (r <= 0) return false;  // nothing consumed
  uint32_t got = std::min(static_cast<uint32_t>(r), kTypesetBytes);
  if (got < kTypesetBytes) {
    // The typeset itself was split: its second byte must follow.
    got += readPatiently(driver_, sub_, rx_.data() + got, kTypesetBytes - got, kHeaderEmptyReads,
                         kHeaderWaitMs, idleWait_);
    if (got < kTypesetBytes) {
      VEXO_ERROR(kFnDecodeHeader, "Header cut short. Received %u bytes out of %u\n", got,
                 kTypesetBytes);
      setFramingError();
      resetState();
      return false;
    }
  }

  const uint16_t typeset = wire::getU16(rx_.data());
  const uint8_t category = dmeCategoryOf(typeset);
  current_ = prototypes_[category].get();
  if (category == DME_CATEGORY_USR) static_cast<DME_USR*>(current_)->clearPayload();
  // The header size of some kinds depends on the typeset (stream data,
  // discovery join), so it is set before the size is asked.
  current_->setTypeset(typeset);

  const uint32_t need = current_->getHeaderSize() - kTypesetBytes;
  got = readPatiently(driver_, sub_, rx_.data(), need, kHeaderEmptyReads, kHeaderWaitMs, idleWait_);
  if (got < need) {
    VEXO_ERROR(kFnDecodeHeader, "Header cut short. Received %u bytes out of %u\n",
               got + kTypesetBytes, need + kTypesetBytes);
    setFramingError();
    resetState();
    return false;
  }
  current_->decodeHeader(rx_.data());
  current_->setReceiveTime(peerClock_ != nullptr ? peerClock_->peerTimeOf(current_->getOrigin())
                                                 : platform::nowMs());
  VEXO_INFO(kFnDecodeHeader, "Decoding header for typeset: %d\n", typeset);
  decodeState_ = kDecodePayloadDue;
  return true;
}

bool ProtoVEXOFIXHBV3::protocolDecodePayload() {
  if (decodeState_ != kDecodePayloadDue) return false;
  decodeState_ = kDecodeIdle;
  if (dmeCategoryOf(*current_) == DME_CATEGORY_ACK) return true;

  const uint32_t n = current_->decodePayload(driver_, sub_);
  const uint32_t expected = current_->declaredPayloadSize();
  if (n == expected) return true;

  VEXO_ERROR(kFnDecodePayload,
             "Size-mismatch while decoding the payload. Size mismatch: expected %llu, received %llu\n",
             static_cast<unsigned long long>(expected), static_cast<unsigned long long>(n));
  setFramingError();
  resetState();
  return false;
}

bool ProtoVEXOFIXHBV3::discardPayload() {
  bool drained = true;
  if (current_ != nullptr && decodeState_ == kDecodePayloadDue) {
    // The header was read, its payload was not: take it off the wire so the
    // next header starts where expected.
    const uint32_t pending =
        dmeCategoryOf(*current_) == DME_CATEGORY_ACK ? 0 : current_->declaredPayloadSize();
    if (pending != 0) {
      drained = driver_ != nullptr && driver_->is_enabled() && driver_->flush(sub_, pending);
      if (!drained) setFramingError();
    }
  }
  resetState();
  return drained;
}

namespace {
thread_local bool holding = false;
}  // namespace

bool holdingSends() { return holding; }
void setHoldingSends(bool on) { holding = on; }

bool ProtoVEXOFIXHBV3::protocolFlush() {
  if (driver_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(txMutex_);
  return driver_->send_held(sub_) == 0;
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
    const int32_t w = last && !hold ? driver_->write(sub_, data, n) : driver_->write_more(sub_, data, n);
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
