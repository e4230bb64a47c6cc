// The frisbee probes: a ping (ICMP) and a throughput test (DPERF).
//
// Ping: the requester sends its own din (0x8001), the target throws it back
// as 0x7FFF, and the requester waits for the return. A request refused only
// because the clock sync with the target is running (the first message to a
// new peer starts one) waits for the sync and goes at once when it ends.
//
// DPERF: the sender sends a run of fixed-size blocks (0x8018 start, 0x8019
// data, 0x801A end); the receiver counts them, timestamps the first and the
// last and answers the end with its counts (0x801B), which the sender keeps
// as its result and announces with frisbeeDperfCompleted. The receiver keeps
// the counts of each sender apart, and apart from its own result as a sender.
//
// Threads: the handlers run on the receive thread (or the host's thread when
// the engine is stepped by hand); frisbeeICMP and frisbeeDPERF block the host
// thread that calls them. mutex_ guards every field below it and is a leaf:
// it is never held while sending or raising an event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "vexo_types.h"

namespace vexo {

class Core;
class DME;

// Senders whose DPERF counts a receiver keeps at once.
constexpr size_t kMaxDperfSenders = 64;

class Frisbee {
 public:
  // `core` owns this service and outlives it.
  explicit Frisbee(Core& core);
  Frisbee(const Frisbee&) = delete;
  Frisbee& operator=(const Frisbee&) = delete;

  // --- host operations ---
  // Pings `din` (a partial din is resolved, never shifted) and waits up to
  // `timeoutMs` for the reply, sending again up to `retry` times. Results:
  //   ERROR_NONE           a reply came back
  //   ERROR_DIN_UNKNOWN    a partial din nobody is mapped to, or an unknown din
  //   ERROR_NO_DDO_PRESENT requests went out but no reply came back in time
  //   ERROR_ATS_NOT_SYNCED no request could go: the clock sync with the peer
  //                        did not complete in time
  //   ERROR_CHANNEL_FAILURE no request could go: no channel to the peer
  vexo_error_t frisbeeICMP(uint64_t din, int32_t timeoutMs, int32_t retry);
  // Sends `packets` blocks of `blockSize` bytes to `din` on the caller's
  // thread; the result arrives later (frisbeeDperfCompleted).
  vexo_error_t frisbeeDPERF(uint64_t din, uint32_t packets, uint32_t blockSize);
  // The result of the last DPERF this node sent.
  dperf_info_result getFrisbeeResultDPERF();

  // --- received messages (origin normalised) ---
  void onRequest(uint64_t origin, DME& dme);    // 0x8001
  void onReply(uint64_t origin);                // 0x7FFF addressed to us
  void onDperf(uint64_t origin, DME& dme);      // 0x8018..0x801A
  void onDperfResult(uint64_t origin, DME& dme);  // 0x801B

  // The din of the last ping reply (0 once a waiting ping has taken it).
  uint64_t lastReplyDin();
  // Back to the start state (engine reset).
  void reset();

 private:
  struct Waiting {
    uint32_t callers = 0;
    uint64_t replies = 0;
  };

  Core& core_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable replied_;
  uint64_t replyDin_ = 0;  // frisbee_reply_din
  // Replies counted for the dins a ping waits for.
  std::unordered_map<uint64_t, Waiting> waiting_;
  // Receiver side: the counts of each sender's running DPERF.
  std::map<uint64_t, dperf_info_result> counters_;
  // Sender side: the result of the last run and what it was asked to send.
  dperf_info_result result_;
  uint32_t packets_ = 0;
  uint32_t blockSize_ = 0;
};

}  // namespace vexo
