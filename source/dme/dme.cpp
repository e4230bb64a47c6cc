/*
 * Holds the behaviour every DME shares and the mapping from a typeset to the concrete class that
 * decodes it. A receiver takes the typeset, gets its category from dmeCategoryOf and an empty
 * object of that class from makeDmeOfCategory. That object's decodeHeader and decodePayload then
 * use the shared prefix layout, the peer-clock hook and the idle hook defined below. The payload
 * limit is a single process-wide value.
 */
#include "dme/dme.h"

#include <atomic>

#include "dme/dme_ack.h"
#include "dme/dme_ats.h"
#include "dme/dme_dpf.h"
#include "dme/dme_dsr.h"
#include "dme/dme_ftc.h"
#include "dme/dme_lck.h"
#include "dme/dme_lct.h"
#include "dme/dme_net.h"
#include "dme/dme_stream.h"
#include "dme/dme_sys.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "platform/platform.h"
#include "wire.h"

namespace vexo {

namespace {
// Relaxed ordering suffices because the limit is a standalone value that orders no other data.
std::atomic<uint32_t> g_maxPayloadSize{kDefaultMaxPayloadSize};
}  // namespace

void setMaxPayloadSize(uint32_t bytes) { g_maxPayloadSize.store(bytes, std::memory_order_relaxed); }
uint32_t maxPayloadSize() { return g_maxPayloadSize.load(std::memory_order_relaxed); }

// Header-only kinds keep this version: nothing is read from the driver and 0 bytes are reported.
uint32_t DME::decodePayload(IDriver*, uint32_t) { return 0; }

uint64_t DME::peerTimeOfOrigin() const {
  // Without a peer clock, the local platform time stands in for the origin's time.
  return peerClock_ != nullptr ? peerClock_->peerTimeOf(getOrigin()) : platform::nowMs();
}

void DME::idle(uint32_t ms) const {
  if (idleWait_ != nullptr) {
    idleWait_(ms);
  } else {
    platform::sleepMs(ms);
  }
}

// Layout: typeset at 0, origin at 2, destination at 10, timestamp at 18, 26 bytes in all.
void DME::encodePrefix(uint8_t* buf) const {
  wire::putU16(buf, getTypeset());
  wire::putU64(buf + 2, getOrigin());
  wire::putU64(buf + 10, getDestination());
  wire::putU64(buf + 18, getTimestamp());
}

// Offsets are 2 less than in encodePrefix because decode buffers begin after the typeset. The
// typeset itself is not read here.
void DME::decodePrefix(const uint8_t* buf) {
  setOrigin(wire::getU64(buf));
  setDestination(wire::getU64(buf + 8));
  setTimestamp(wire::getU64(buf + 16));
}

uint8_t dmeCategoryOf(uint16_t t) {
  switch (t) {
    case kTypesetStreamOpen:
    case kTypesetStreamData:
    case kTypesetStreamAck:
    case kTypesetStreamClose:
      return DME_CATEGORY_STREAM;
    case _VEXO_RQ_FETCH_DIN:
    case _VEXO_RT_FETCH_DIN:
      return DME_CATEGORY_LCT;
    case kTypesetDiscoverySearch:
    case kTypesetDiscoveryJoin:
      return DME_CATEGORY_DSR;
    case _ATS_SYNC_STATE_STAGE_1:
    case _ATS_SYNC_STATE_STAGE_2:
    case _ATS_SYNC_STATE_STAGE_3:
    case kTypesetAtsLast:
      return DME_CATEGORY_ATS;
    case _NET_PARAM_RQ:
    case _NET_PARAM_RS:
      return DME_CATEGORY_NET;
    case _VEXO_LCK_NODE_RQ:
    case kTypesetLockAnswer:
      return DME_CATEGORY_LCK;
    case kTypesetAck:
      return DME_CATEGORY_ACK;
    case _VEXO_FETCHALL_RQ:
    case _VEXO_FETCHALL_RS:
      return DME_CATEGORY_FTC;
    case kTypesetDperfStart:
    case kTypesetDperfData:
    case kTypesetDperfEnd:
      return DME_CATEGORY_DPF;
    // System kinds that travel in the user format.
    case _VEXO_RQ_REPLY_MSG:
    case kTypesetNodeStateRequest:
    case kTypesetNodeState:
    case kTypesetDperfResult:
      return DME_CATEGORY_USR;
    default:
      return isSystemTypeset(t) ? DME_CATEGORY_SYS : DME_CATEGORY_USR;
  }
}

uint8_t dmeCategoryOf(const DME& message) { return dmeCategoryOf(message.getTypeset()); }

// Each category maps back to one class, so calling dmeCategoryOf and then this function yields the
// decoder for any typeset. An unknown category gives null.
std::unique_ptr<DME> makeDmeOfCategory(uint8_t category) {
  switch (category) {
    case DME_CATEGORY_USR: return std::make_unique<DME_USR>();
    case DME_CATEGORY_ATS: return std::make_unique<DME_ATS>();
    case DME_CATEGORY_DSR: return std::make_unique<DME_DSR>();
    case DME_CATEGORY_LCT: return std::make_unique<DME_LCT>();
    case DME_CATEGORY_NET: return std::make_unique<DME_NET>();
    case DME_CATEGORY_LCK: return std::make_unique<DME_LCK>();
    case DME_CATEGORY_DPF: return std::make_unique<DME_DPF>();
    case DME_CATEGORY_STREAM: return std::make_unique<DME_STREAM>();
    case DME_CATEGORY_SYS: return std::make_unique<DME_SYS>();
    case DME_CATEGORY_ACK: return std::make_unique<DME_ACK>();
    case DME_CATEGORY_FTC: return std::make_unique<DME_FTC>();
    default: return nullptr;
  }
}

}  // namespace vexo
