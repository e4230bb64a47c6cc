// Agent: the one engine object of the process. A core plus everything that
// gives meaning to a message once the core has framed, authenticated and
// routed it: user data queues and delivery, the system-message dispatch, the
// clock-sync stages and the engine options.
//
// Threads: queueUserDDO and the option setters are called from host threads;
// parseDME from the receive thread (or the host's thread when unthreaded).
// Node queues and the time-sync records lock themselves; options are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "dme/ddo/ddo.h"
#include "functionalities/routing/routing.h"
#include "networking/network.h"

namespace vexo {

class DME_USR;

constexpr uint32_t kMinDmeSize = 76;
constexpr uint32_t kMinRtBufferSize = 40;

class Agent : public Core {
 public:
  Agent() = default;
  ~Agent() override { halt(); }

  // --- user data ---
  // Wraps a copy of `ddo` for `din` and queues it. Refuses system typesets, a
  // full TX budget and an unknown partial din.
  vexo_error_t queueUserDDO(uint64_t din, const DDO& ddo);
  vexo_error_t parseDME(DME* dme) override;
  vexo_error_t availablesPull(uint64_t din, int32_t* count);
  // The oldest received object of the node; the caller owns it.
  vexo_error_t getDDO(uint64_t din, std::unique_ptr<DDO>* out);
  // Exact lookup; logs an error for an unknown non-zero din.
  NodeRef getNode(uint64_t din);
  // Forgets the node and drops the messages queued for it.
  vexo_error_t removeNode(uint64_t din);
  // A partial din, or one the map does not hold, becomes the stored din of
  // that user part when there is one.
  uint64_t normalise(uint64_t din);

  // --- batch calls ---
  // One payload of a batch: `size` bytes at `data`, owned by the caller.
  struct PayloadRef {
    const uint8_t* data;
    uint32_t size;
  };
  // Queues `n` payloads of one typeset for `din` in their order, each as
  // queueUserDDO would queue a DDO with it, under one TX lock. Stops at the
  // first payload refused; *accepted is the number queued before it. When
  // the TX budget is what refuses, waits up to `waitMs` for the send thread
  // to make room (only while the engine threads run) before giving up.
  vexo_error_t queueUserPayloads(uint64_t din, uint16_t typeset, const PayloadRef* items, size_t n,
                                 uint32_t waitMs, size_t* accepted);
  // Moves up to `max` of the node's oldest received objects to the end of
  // `out`, in order, releasing their RX charge once. ERROR_DIN_UNKNOWN for a
  // node that is not known.
  vexo_error_t getDDOs(uint64_t din, size_t max, std::vector<std::unique_ptr<DDO>>* out);
  // Waits up to `ms` until the node holds a received object. False on timeout
  // or for an unknown node.
  bool waitForDDO(uint64_t din, uint32_t ms);

  // A typeset whose received objects go to `handler` instead of ddoReceived.
  void setTypesetHandler(uint16_t typeset, std::function<void(uint64_t origin)> handler);

  // --- system messages ---
  bool processSYSDME(uint64_t origin, DME& dme);
  void processATSStage1(DME& dme, uint64_t origin);
  void processATSStage2(DME& dme, uint64_t origin);
  void processATSStage3(DME& dme, uint64_t origin);

  // --- locate and fetch-all (the routing service) ---
  // Blocks up to `timeout` ms while a search for `din` floods the network.
  vexo_error_t locate(uint64_t din, int32_t timeout, int32_t ttl);
  // Blocks until no answer came for `fetch_timeout` ms; the dins that answered.
  std::vector<uint64_t> fetchAllNodes(uint64_t sid);
  Routing& routing() { return routing_; }

  // --- networks ---
  // New ids with the temporal part `time`: din = time | our user part; sid =
  // (create ? time : sid's low 44 bits) | sid's user part. sid or din 0: the
  // local one. Time 0 is refused and nothing changes.
  vexo_error_t initialize_temporal_part(uint64_t time, uint64_t sid, uint64_t din, bool create);
  // Leaves the network: back to the user parts, every channel closed, the
  // data queued for or received from every node dropped; the node entries
  // stay.
  vexo_error_t unbindNetwork();
  // Takes new ids while the engine runs, and files the local node under the
  // new din.
  void setNetworkIds(uint64_t sid, uint64_t din);
  Network& network() { return network_; }
  DiscoveryHost* discoveryHost() override { return &network_; }
  // Facade operations of discovery (sending needs discovery states 1 or 3).
  vexo_error_t runDiscovery(link_t link, uint64_t sid, bool join);

  // --- options ---
  vexo_error_t setDDORxBufferSize(uint32_t size);
  vexo_error_t setDDOTxBufferSize(uint32_t size);
  vexo_error_t setRTBufferSize(uint32_t size);
  vexo_error_t setMaxDdoRetry(uint32_t n);
  // Dispatches on the option; ERROR_UNKNOWN for a value outside the table.
  vexo_error_t setOption(uint8_t option, int32_t value);

  // --- engine reset ---
  // Back to the construction defaults (after endCore); the core is stopped.
  void resetAgent();
  std::vector<uint16_t> listTypesets() const;

  int32_t unknownDIN(const auth_header_t& header) override;
  // Thin callers of the backup service, which returns the results
  // (backupEngine / restoreEngine).
  void backup(IConfigStorage* storage, uint32_t a, uint32_t b) override;
  void restore(IConfigStorage* storage, uint32_t a, uint32_t b) override;

 private:
  // Copies `ddo`'s node-state reply payload (the local status record).
  void fillLocalStatus(DME_USR& msg);

  // Wakes waitForDDO. The node queues are the state waited for; the mutex
  // only closes the gap between a waiter's look and its wait, and the
  // receive path takes it only while somebody waits.
  std::mutex arrivalMutex_;
  std::condition_variable arrivalCv_;
  std::atomic<uint32_t> arrivalWaiters_{0};

  mutable std::mutex handlersMutex_;  // guards typesetHandlers_, typesets_
  std::unordered_map<uint16_t, std::function<void(uint64_t)>> typesetHandlers_;
  std::vector<uint16_t> typesets_;

  // Its events and handlers run only while the engine does: halt() in the
  // destructor stops them before the service goes.
  Routing routing_{*this};
  Network network_{*this};
};

}  // namespace vexo
