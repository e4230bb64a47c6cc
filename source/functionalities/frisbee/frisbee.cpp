/*
 * Runs a ping and a throughput test against another node over Core's send paths. A ping registers
 * its target in waiting_, sends a request carrying the local din and waits on replied_ until
 * onReply raises that target's reply count; on the far side onRequest throws the payload back. For
 * DPERF, frisbeeDPERF sends a run of blocks, onDperf on the receiver keeps counts per sender and
 * answers the end block with a 48-byte result, and onDperfResult stores that result in result_ and
 * raises the completion event.
 */
#include "functionalities/frisbee/frisbee.h"

#include <algorithm>

#include "core.h"
#include "dme/dme_dpf.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "functionalities/ats/TimeSyncManager.h"
#include "logger.h"
#include "platform/platform.h"
#include "vexo_api_event.h"
#include "wire.h"

namespace vexo {

namespace {
using ull = unsigned long long;
// Six 64-bit fields of 8 bytes each, 6 × 8 = 48; onDperfResult rejects shorter payloads.
constexpr uint32_t kDperfResultSize = 48;

// A message from the receive thread: one refused for a running clock sync
// waits for it in the TX queue (the receive thread delivers the sync).
void sendFromEngine(Core& core, DME& dme) {
  // The handlers build `dme` on their own stack and it ends when they return, so the queue gets a
  // clone. Any error other than ERROR_ATS_NOT_SYNCED drops the message.
  if (core.sendDME(dme) == ERROR_ATS_NOT_SYNCED) core.enqueueDME(dme.clone());
}
}  // namespace

Frisbee::Frisbee(Core& core) : core_(core) {}

// --- ping ------------------------------------------------------------------------

vexo_error_t Frisbee::frisbeeICMP(uint64_t din, int32_t timeoutMs, int32_t retry) {
  uint64_t target = din;
  // A partial din is resolved to a full one, with 0 as the fallback, so a partial din that nobody
  // is mapped to ends here with ERROR_DIN_UNKNOWN.
  if (isPartialDin(din)) {
    target = core_.resolvePartialDin(din, 0);
    if (target == 0) {
      VEXO_ERROR("VexoAPI::frisbeeICMP", "Cannot frisbee to partial din %llu without mapping\n", static_cast<ull>(din));
      return ERROR_DIN_UNKNOWN;
    }
  }
  const uint64_t local = core_.localDin();
  DME_USR request(target, _VEXO_RQ_REPLY_MSG);
  request.DDO::setOrigin(local);
  // The target echoes this payload unchanged, so the reply carries our own din back.
  uint8_t payload[8];
  wire::putU64(payload, local);
  request.DDO::setPayload(payload, sizeof payload);

  uint64_t seen;
  {
    // callers counts the pings to the same target that run at once, so the entry is erased only
    // when the last of them leaves. seen is the reply count before any request goes out, so only
    // later replies answer this call.
    std::lock_guard<std::mutex> lock(mutex_);
    Waiting& w = waiting_[target];
    ++w.callers;
    seen = w.replies;
  }
  // A negative retry counts as 0: retry 2 gives 3 attempts, and each attempt gets a fresh deadline
  // of timeoutMs.
  const int32_t attempts = std::max(retry, 0) + 1;
  bool sent = false;
  int32_t last = ERROR_NONE;
  bool answered = false;
  for (int32_t a = 0; a < attempts && !answered; ++a) {
    const uint64_t deadline = platform::monotonicMs() + static_cast<uint64_t>(std::max(timeoutMs, 0));
    last = core_.sendWhenSynced(request, deadline);
    // Once any attempt went out, the final result is ERROR_NO_DDO_PRESENT rather than a send
    // error.
    sent = sent || last == ERROR_NONE;
    std::unique_lock<std::mutex> lock(mutex_);
    // seen is not updated between attempts, so a late reply to an earlier attempt also ends the
    // wait.
    answered = core_.awaitEngine(lock, replied_, deadline, [&] { return waiting_[target].replies != seen; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(target);
    if (it != waiting_.end() && --it->second.callers == 0) waiting_.erase(it);
    // replyDin_ is cleared only while it still names this target; a later reply from another din
    // is kept.
    if (answered && replyDin_ == target) replyDin_ = 0;
  }
  if (answered) return ERROR_NONE;
  if (sent) return ERROR_NO_DDO_PRESENT;
  // No attempt went out, so last is the error of the final attempt. Only these two errors pass
  // through, and any other becomes ERROR_CHANNEL_FAILURE.
  switch (last) {
    case ERROR_DIN_UNKNOWN:
    case ERROR_ATS_NOT_SYNCED:
      return static_cast<vexo_error_t>(last);
    default:
      return ERROR_CHANNEL_FAILURE;
  }
}

void Frisbee::onRequest(uint64_t origin, DME& dme) {
  auto* usr = dynamic_cast<DME_USR*>(&dme);
  // The payload must hold at least the 8 bytes of the requester's din.
  if (usr == nullptr || usr->DDO::getPayloadSize() < 8 || usr->DDO::getPayloadBuffer() == nullptr) {
    VEXO_WARN("Agent::onRQReplayMessage", "Malformed _VEXO_RQ_REPLY_MSG DDO from din %llu ignored\n",
              static_cast<ull>(origin));
    return;
  }
  // The requester is read from the payload; origin is the node the request arrived from.
  const uint64_t requester = wire::getU64(usr->DDO::getPayloadBuffer());
  if (!core_.isKnownNode(requester)) {
    // An unknown requester is accepted only under trust_all. It is then added and routed through
    // origin.
    if (core_.acceptPolicy() != trust_all) {
      VEXO_WARN("Agent::onRQReplayMessage", "Received a _VEXO_RQ_REPLY_MSG DDO from unknown din: %d\n",
                static_cast<int>(origin));
      return;
    }
    core_.nodes().addNode(requester);
    // The way back is the way the request came.
    core_.learnRoute(requester, origin);
  }
  DME_USR reply(requester, kTypesetFrisbeeReply);
  reply.DDO::setOrigin(core_.localDin());
  // The whole payload is echoed, so the requester finds its own din in the reply.
  reply.DDO::setPayload(usr->DDO::getPayloadBuffer(), usr->DDO::getPayloadSize());
  sendFromEngine(core_, reply);
}

void Frisbee::onReply(uint64_t origin) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // replyDin_ is set for every reply, waited for or not; only targets in waiting_ get a count
    // that wakes a ping.
    replyDin_ = origin;
    auto it = waiting_.find(origin);
    if (it != waiting_.end()) ++it->second.replies;
  }
  // Notified after the lock is released, so woken pings can take mutex_ at once.
  replied_.notify_all();
}

uint64_t Frisbee::lastReplyDin() {
  std::lock_guard<std::mutex> lock(mutex_);
  return replyDin_;
}

// --- DPERF -----------------------------------------------------------------------

vexo_error_t Frisbee::frisbeeDPERF(uint64_t din, uint32_t packets, uint32_t blockSize) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept only for the completion event in onDperfResult; the next run overwrites them.
    packets_ = packets;
    blockSize_ = blockSize;
  }
  DME_DPF block(kTypesetDperfStart, din, blockSize);
  block.setOrigin(core_.localDin());
  // A block refused for a running clock sync waits for it, at most as long
  // as a sync may take.
  auto send = [&](uint16_t typeset) {
    block.setTypeset(typeset);
    // The same block is sent each time and only its typeset changes.
    core_.sendWhenSynced(block, platform::monotonicMs() + kAtsSyncTimeoutMs);
  };
  // packets 5 sends start, 3 data blocks (i = 0, 1, 2 while i + 2 < 5) and end, 5 in all. packets
  // 0 or 1 sends only the end block.
  if (packets > 1) {
    send(kTypesetDperfStart);
    for (uint32_t i = 0; i + 2 < packets; ++i) send(kTypesetDperfData);
  }
  send(kTypesetDperfEnd);
  return ERROR_NONE;
}

dperf_info_result Frisbee::getFrisbeeResultDPERF() {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

void Frisbee::onDperf(uint64_t origin, DME& dme) {
  auto* dpf = dynamic_cast<DME_DPF*>(&dme);
  if (dpf == nullptr) return;
  const uint64_t size = dpf->getProbeSize();
  const uint64_t received = dpf->getCompletionTime();
  const uint64_t stamp = dpf->getTimestamp();
  dperf_info_result answer;
  bool answering = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counters_.find(origin);
    if (it == counters_.end()) {
      // Bounded: runs that ended are forgotten first, then the oldest sender.
      if (counters_.size() >= kMaxDperfSenders) {
        std::erase_if(counters_, [](const auto& e) { return e.second.remote_pkt_counter == 0; });
        if (counters_.size() >= kMaxDperfSenders) counters_.erase(counters_.begin());
      }
      it = counters_.emplace(origin, dperf_info_result{}).first;
    }
    dperf_info_result& c = it->second;
    switch (dme.getTypeset()) {
      // A start block opens a run afresh, dropping counts left by an unfinished earlier run.
      case kTypesetDperfStart:
        c.sender_first_timestamp = stamp;
        c.remote_first_timestamp = received;
        c.remote_data_counter = size;
        c.remote_pkt_counter = 1;
        break;
      case kTypesetDperfData:
        c.remote_pkt_counter += 1;
        c.remote_data_counter += size;
        break;
      case kTypesetDperfEnd:
        c.remote_last_timestamp = received;
        // An end with no run seen before it counts as a one-block run, so the answer still has its
        // first timestamp and counts.
        if (c.remote_pkt_counter != 0) {
          c.remote_pkt_counter += 1;
          c.remote_data_counter += size;
        } else {
          c.remote_pkt_counter = 1;
          c.remote_data_counter = size;
          c.remote_first_timestamp = received;
          c.sender_first_timestamp = stamp;
        }
        // The answer is copied before the counter is reset.
        answer = c;
        answering = true;
        // The next run starts from fresh counts.
        c.remote_pkt_counter = 0;
        break;
      default:
        // An unknown typeset gets no answer. An entry emplaced for it stays with counter 0 and is
        // among the first erased when the map is full.
        return;
    }
  }
  if (!answering) return;
  uint8_t payload[kDperfResultSize];
  wire::putU64(payload + 0, answer.sender_first_timestamp);
  // onDperf never sets local_end_timestamp. onDperfResult skips offset 8 and fills that field from
  // its own receive time.
  wire::putU64(payload + 8, answer.local_end_timestamp);
  wire::putU64(payload + 16, answer.remote_first_timestamp);
  wire::putU64(payload + 24, answer.remote_last_timestamp);
  wire::putU64(payload + 32, answer.remote_pkt_counter);
  wire::putU64(payload + 40, answer.remote_data_counter);
  DME_USR result(origin, kTypesetDperfResult);
  result.DDO::setOrigin(core_.localDin());
  result.DDO::setPayload(payload, sizeof payload);
  sendFromEngine(core_, result);
}

void Frisbee::onDperfResult(uint64_t origin, DME& dme) {
  auto* usr = dynamic_cast<DME_USR*>(&dme);
  if (usr == nullptr || usr->DDO::getPayloadSize() < kDperfResultSize || usr->DDO::getPayloadBuffer() == nullptr) {
    VEXO_WARN("Agent::processSYSDME", "Malformed DPERF result from din %llu ignored\n", static_cast<ull>(origin));
    return;
  }
  const uint8_t* p = usr->DDO::getPayloadBuffer();
  uint32_t packets, blockSize;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The offsets follow the layout written in onDperf.
    result_.sender_first_timestamp = wire::getU64(p + 0);
    result_.remote_first_timestamp = wire::getU64(p + 16);
    result_.remote_last_timestamp = wire::getU64(p + 24);
    result_.remote_pkt_counter = wire::getU64(p + 32);
    result_.remote_data_counter = wire::getU64(p + 40);
    result_.local_end_timestamp = dme.getReceiveTime();
    // Copied under the lock so the event can be raised after the lock is released.
    packets = packets_;
    blockSize = blockSize_;
  }
  core_.triggerEvent(EVENT_FRISBEE_DPERF_COMPLETED, origin, packets, blockSize);
}

void Frisbee::reset() {
  // waiting_ is left alone, so pings in progress keep their entries and counts.
  std::lock_guard<std::mutex> lock(mutex_);
  replyDin_ = 0;
  counters_.clear();
  result_ = dperf_info_result{};
  packets_ = 0;
  blockSize_ = 0;
}

}  // namespace vexo
