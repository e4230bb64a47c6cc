// Locate and fetch-all: finding nodes beyond the neighbours and learning the
// routes to them. A route is a mapping of a distant din onto the neighbour it
// was heard through (NodesMap::mapToNode), which the send path then follows.
//
// - locate floods a search for one din; the node that knows the target turns
//   it into an answer, which comes back along the path with the link types,
//   the largest delay and the smallest throughput seen.
// - fetch-all floods a request through the network of the local sid and
//   collects the din of every node that answers.
//
// Each node handles a given search (requester, target) once within the route
// timeout, and a given fetch request (requester, request id) once within ten
// minutes: only the first copy maps the requester, so the routes learned from
// one flood form a tree towards the requester and traffic cannot loop.
//
// Threads: the handlers run on the receive thread (or the host's thread when
// the engine is stepped by hand); locate and fetchAllNodes block the host
// thread that calls them. Every table here is guarded by mutex_, which is a
// leaf: it is never held while sending, mapping or calling into the core.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helpers/scheduler/scheduler.h"
#include "vexo_types.h"

namespace vexo {

class Core;
class DME;
class DME_FTC;
class DME_LCT;

constexpr int32_t kFetchDinsEventKey = 3;
constexpr int32_t kFetchCacheEventKey = 4;
constexpr uint64_t kFetchCacheLifetimeMs = 600000;
constexpr uint8_t kFetchRequestTtl = 5;
// Bounds on what peers can make this node remember: fetch request ids held in
// the cache (each with its timer) and searches held for duplicate suppression.
constexpr size_t kMaxCachedFetchIds = 4096;
constexpr size_t kMaxRememberedSearches = 4096;

class Routing {
 public:
  // `core` owns this service and outlives it.
  explicit Routing(Core& core);
  Routing(const Routing&) = delete;
  Routing& operator=(const Routing&) = delete;

  // --- system messages (0x8002/0x8003 and 0x8016/0x8017) ---
  // Checks the routing bit of the acceptance policy, then hands the message
  // to the request or response handler. `origin` is the normalised origin.
  void onLocateMessage(uint64_t origin, const DME& dme);
  void onFetchMessage(uint64_t origin, const DME& dme);

  void processLocateRequest(DME_LCT& msg, uint64_t origin);
  void processLocateResponse(DME_LCT& msg, uint64_t origin);
  void processFetchAllRequest(const DME_FTC& msg, uint64_t origin);
  void processFetchAllResponse(DME_FTC& msg, uint64_t origin);

  // --- host operations (block the caller) ---
  // Floods a search for `din` unless it is known already; waits up to
  // `timeoutMs` for a route. In the unthreaded mode the caller runs the
  // engine steps while it waits.
  vexo_error_t locate(uint64_t din, int32_t timeoutMs, int32_t ttl);
  // Every node of the network `sid` that answers; returns `fetch_timeout` ms
  // after the last answer. One fetch runs at a time; a second caller waits.
  std::vector<uint64_t> fetchAllNodes(uint64_t sid);

  // --- fetch-request cache ---
  bool requestSeen(uint64_t requester, uint8_t id) const;
  size_t cachedRequesters() const;
  // Called by the request's timer when it fires or is dropped.
  void forgetRequest(uint64_t requester, uint8_t id);
  // Called by the fetch timer of run `run` when it fires or is dropped.
  void fetchEnded(uint64_t run);

  // The clock (core clock, ms) of search suppression and request-id choice;
  // tests replace it.
  void setClock(std::function<uint64_t()> clock);

 private:
  // The link type of the channel a message from `bridge` arrived on.
  link_t arrivalLink(uint64_t bridge) const;
  // Nodes reached over a channel of their own (not only through a bridge).
  bool isNeighbour(uint64_t din) const;
  // True the first time (requester, target) is seen within the route
  // timeout; later copies are duplicates.
  bool rememberSearch(uint64_t requester, uint64_t target);
  uint8_t pickRequestId(uint64_t sid);
  uint64_t now() const;

  Core& core_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;  // a route was learned or a fetch ended
  std::function<uint64_t()> clock_;
  // Search -> time until which further copies are duplicates.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> searches_;
  // TTL the searches this node started left with, by the target's user part
  // (dinMatchKey): the hop count of their answers.
  std::unordered_map<uint64_t, uint8_t> startedTtl_;
  uint64_t routesLearned_ = 0;
  // Requester -> ids seen, bit n in word n / 32.
  std::unordered_map<uint64_t, std::array<uint32_t, 8>> fetchCache_;
  size_t cachedIds_ = 0;
  // The running fetch-all: its run number, request id and collected dins.
  uint64_t fetchRun_ = 0;
  bool fetchRunning_ = false;
  uint8_t fetchId_ = 0;
  std::vector<uint64_t> fetched_;
  // Ids of our own fetches in the last ten minutes: peers still hold them.
  std::deque<std::pair<uint8_t, uint64_t>> ownIds_;

  std::mutex fetchCallMutex_;  // one fetchAllNodes at a time; taken before mutex_
};

// Ends the wait of the fetch-all run it belongs to (`fetch_timeout` ms after
// the last answer; each answer restarts it).
class fetch_dins : public scheduler_interface {
 public:
  fetch_dins(Routing* routing, uint64_t run, uint64_t timeoutMs)
      : scheduler_interface(timeoutMs), routing_(routing), run_(run) {}
  ~fetch_dins() override { routing_->fetchEnded(run_); }  // dropped: the wait ends too
  void onTimeout() override { routing_->fetchEnded(run_); }

 private:
  Routing* routing_;  // not owned; the engine drops its events before the service goes
  uint64_t run_;
};

// Forgets one request id of a requester ten minutes after it was seen.
class fetch_request_cache : public scheduler_interface {
 public:
  fetch_request_cache(Routing* routing, uint8_t id)
      : scheduler_interface(kFetchCacheLifetimeMs), routing_(routing), id_(id) {}
  // Dropped with the engine's state (a reset): the id goes with it.
  ~fetch_request_cache() override {
    if (!fired_) routing_->forgetRequest(key2, id_);
  }
  void onTimeout() override {
    fired_ = true;
    routing_->forgetRequest(key2, id_);
  }

 private:
  Routing* routing_;  // not owned; see fetch_dins
  uint8_t id_;
  bool fired_ = false;
};

}  // namespace vexo
