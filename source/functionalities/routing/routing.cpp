/*
 * Finds routes to other nodes with two flooded searches. For locate, locate() builds a request and
 * feeds it through onLocateMessage as if it had been received. processLocateRequest lowers the
 * TTL, drops repeats through searches_, maps the requester onto the bridge it came through and
 * floods it to direct neighbours, and the target answers with a response that
 * processLocateResponse passes back hop by hop, folding in link, delay and throughput, until the
 * requester learns the route and raises routesLearned_ to wake locate(). For fetch-all,
 * fetchAllNodes picks a request id, schedules a fetch_dins event, sends a request to each known
 * node and waits until fetchEnded closes the run. Receivers answer each (requester, id) once,
 * cache the id under a fetch_request_cache event and forward the request, while
 * processFetchAllResponse collects the answering dins. mutex_ guards the shared maps and counters,
 * and changed_ wakes waiting callers.
 */
#include "functionalities/routing/routing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core.h"
#include "dme/dme_ftc.h"
#include "dme/dme_lct.h"
#include "dme/typesets.h"
#include "logger.h"
#include "platform/platform.h"

namespace vexo {

namespace {
using ull = unsigned long long;

// Bytes of a locate message on the wire: what the throughput figure divides.
constexpr double kLocateMessageBytes = kDmeLctHeaderSize;
// The hop count of an answer to a search this node did not start with the
// default TTL: 9 is the TTL a default search leaves with.
constexpr uint8_t kDefaultDepartureTtl = 9;
// How often a waiting caller looks again without being woken: a route may
// also be learned outside locate (a mapping by the host, a routed message).
constexpr uint32_t kRecheckMs = 20;

// Only this bit of the acceptance policy allows routing. Locate requests and incoming locate
// messages are refused without it.
bool routingEnabled(const Core& core) { return (core.acceptPolicy() & kTrustRoutedBit) != 0; }
}  // namespace

Routing::Routing(Core& core) : core_(core), clock_(&platform::nowMs) {}

void Routing::setClock(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty function restores platform::nowMs, so now() never calls an empty std::function.
  clock_ = clock ? std::move(clock) : std::function<uint64_t()>(&platform::nowMs);
}

uint64_t Routing::now() const {
  // The clock is copied under mutex_ and called without it, so setClock can replace it meanwhile.
  std::function<uint64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clock = clock_;
  }
  return clock();
}

// --- dispatch ----------------------------------------------------------------

void Routing::onLocateMessage(uint64_t origin, const DME& dme) {
  if (!routingEnabled(core_)) {
    VEXO_WARN("Agent::processSYSDME",
              "Received a _VEXO_RQ_FETCH_DIN DDO but the acceptance policy set disables the routing. Ignoring.\n");
    return;
  }
  const auto* lct = dynamic_cast<const DME_LCT*>(&dme);
  if (lct == nullptr) return;
  // The handlers change the message as it travels on; the received one stays
  // as it was decoded.
  DME_LCT msg(*lct);
  if (dme.getTypeset() == _VEXO_RQ_FETCH_DIN) {
    processLocateRequest(msg, origin);
  } else {
    processLocateResponse(msg, origin);
  }
}

void Routing::onFetchMessage(uint64_t origin, const DME& dme) {
  const auto* ftc = dynamic_cast<const DME_FTC*>(&dme);
  if (ftc == nullptr) return;
  // A request is only read. A response is copied because processFetchAllResponse may set its
  // destination to forward it.
  if (dme.getTypeset() == _VEXO_FETCHALL_RQ) {
    processFetchAllRequest(*ftc, origin);
  } else {
    DME_FTC msg(*ftc);
    processFetchAllResponse(msg, origin);
  }
}

// --- helpers -------------------------------------------------------------------

namespace {
// The context leads to `din` itself, not to a bridge towards it.
bool leadsTo(const ChannelContext& ctx, uint64_t din) {
  // The context leads to the din when its peer is that din or when its link key names it.
  if (ctx.peer.load() == din) return true;
  const std::optional<LinkKey> key = ctx.linkKey();
  return key && key->din == din;
}
}  // namespace

link_t Routing::arrivalLink(uint64_t bridge) const {
  NodeRef via = core_.nodes().find(bridge);
  if (via == nullptr) return _LINK_NONE;
  link_t fallback = _LINK_NONE;
  for (uint16_t index : via->channels()) {
    const ChannelContext* ctx = core_.pool().at(index);
    if (ctx == nullptr) continue;
    // An open channel that leads directly to the bridge wins. Otherwise the link of the first
    // existing channel is used, and _LINK_NONE when the bridge is unknown or has none.
    if (ctx->isOpen() && leadsTo(*ctx, bridge)) return ctx->link;
    if (fallback == _LINK_NONE) fallback = ctx->link;
  }
  return fallback;
}

bool Routing::isNeighbour(uint64_t din) const {
  // A node reached through a bridge only holds the bridge's channels.
  NodeRef node = core_.nodes().find(din);
  // An unknown din is never a neighbour.
  if (node == nullptr) return false;
  for (uint16_t index : node->channels()) {
    const ChannelContext* ctx = core_.pool().at(index);
    if (ctx != nullptr && leadsTo(*ctx, din)) return true;
  }
  return false;
}

bool Routing::rememberSearch(uint64_t requester, uint64_t target) {
  const uint64_t t = now();
  const uint64_t hold = core_.options().route_timeout.load();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto key = std::make_pair(requester, target);
  auto it = searches_.find(key);
  // The same (requester, target) pair within its hold time is a copy. With route_timeout 5000, a
  // first copy at t = 1000 holds until 6000, a copy at 3000 returns false, and one at 6000 is
  // accepted and refreshed.
  if (it != searches_.end() && t < it->second) return false;
  if (it == searches_.end() && searches_.size() >= kMaxRememberedSearches) {
    // When the map is full, a new pair first prunes every expired entry.
    std::erase_if(searches_, [t](const auto& e) { return e.second <= t; });
    // Still full of live searches: this one is handled without being
    // remembered rather than refused.
    if (searches_.size() >= kMaxRememberedSearches) return true;
  }
  searches_[key] = t + hold;
  return true;
}

// --- locate ----------------------------------------------------------------------

vexo_error_t Routing::locate(uint64_t din, int32_t timeoutMs, int32_t ttl) {
  // A partial din, or one missing from the node list, is resolved with itself as fallback. If the
  // result is already known, no search is sent.
  const uint64_t d = (isPartialDin(din) || !core_.nodes().contains(din)) ? core_.resolvePartialDin(din, din) : din;
  if (core_.isKnownNode(d)) {
    VEXO_INFO("Agent::locate", "Node %llu located\n", static_cast<ull>(din));
    return ERROR_NONE;
  }
  if (!routingEnabled(core_)) {
    VEXO_INFO("Agent::locate", "Node %llu not located and fetch request not sent due to acceptance policy\n",
              static_cast<ull>(din));
    return ERROR_DIN_UNKNOWN;
  }
  const uint64_t local = core_.localDin();
  // ttl is clamped to 0..255. With ttl 0, processLocateRequest drops the search at once and only
  // the wait below runs.
  DME_LCT request(local, static_cast<uint8_t>(std::clamp(ttl, 0, 255)));
  request.setTypeset(_VEXO_RQ_FETCH_DIN);
  request.setRequester(local);
  // The target goes out as given; processLocateRequest resolves a partial one.
  request.setTarget(din);
  uint64_t seen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The snapshot is taken before the search starts, so a response handled inside onLocateMessage
    // still counts as a change.
    seen = routesLearned_;
  }
  // This node starts the search as if it had received it.
  onLocateMessage(local, request);

  const uint64_t deadline = platform::monotonicMs() + static_cast<uint64_t>(std::max(timeoutMs, 0));
  // Resolved anew on each check, because a partial din may get mapped during the wait.
  auto located = [&] { return core_.isKnownNode(core_.resolvePartialDin(din, din)); };
  while (!located()) {
    const uint64_t t = platform::monotonicMs();
    if (t >= deadline) break;
    const uint64_t left = deadline - t;
    // Without engine threads, a step that made progress loops again at once; otherwise the caller
    // waits 1 ms before stepping again.
    if (!core_.threadsRunning()) {
      // Nobody else moves the engine: this caller does.
      bool progress = false;
      core_.recvDME(&progress);
      core_.sendStep();
      if (progress) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(1), [&] { return routesLearned_ != seen; });
      seen = routesLearned_;
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait ends on a learned route, after kRecheckMs, or at the deadline, whichever comes
      // first.
      changed_.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(left, kRecheckMs)),
                        [&] { return routesLearned_ != seen; });
      seen = routesLearned_;
    }
  }
  if (located()) {
    VEXO_INFO("Agent::locate", "Node %llu located\n", static_cast<ull>(din));
    return ERROR_NONE;
  }
  VEXO_INFO("Agent::locate", "Node %llu not located after fetch request\n", static_cast<ull>(din));
  return ERROR_DIN_UNKNOWN;
}

void Routing::processLocateRequest(DME_LCT& msg, uint64_t origin) {
  const uint64_t local = core_.localDin();
  if (origin == local) {
    VEXO_INFO("Agent::processLocateRequest", "Started node searching: %llu\n", static_cast<ull>(msg.getTarget()));
  } else {
    VEXO_INFO("Agent::processLocateRequest", "Received a _VEXO_RQ_FETCH_DIN DDO from din: %llu\n",
              static_cast<ull>(origin));
  }
  // Each node lowers the TTL before passing it on. A search that leaves here with 2 is handled one
  // and two hops away and dropped at the third.
  if (msg.getTtl() == 0) {
    VEXO_WARN("Agent::processLocateRequest", "TTL expired for din %d\n", static_cast<int>(msg.getTarget()));
    return;
  }
  msg.setTtl(static_cast<uint8_t>(msg.getTtl() - 1));
  // A partial target that has a mapping becomes the full din; one without a mapping stays partial.
  if (isPartialDin(msg.getTarget())) msg.setTarget(core_.resolvePartialDin(msg.getTarget(), msg.getTarget()));
  const uint64_t requester = msg.getRequester();
  const uint64_t target = msg.getTarget();
  const uint64_t bridge = msg.getBridge();

  if (origin != local) {
    // Our own search coming back through a neighbour is dropped, so it does not circle.
    if (requester == local) {
      VEXO_INFO("Agent::processLocateRequest", "Our own search for din %llu came back through din %llu, dropped\n",
                static_cast<ull>(target), static_cast<ull>(origin));
      return;
    }
    // Only the first copy of a search is handled: it maps the requester onto
    // the neighbour it came from, so the ways back form a tree.
    if (!rememberSearch(requester, target)) {
      VEXO_INFO("Agent::processLocateRequest",
                "Search of din %llu for din %llu already handled, copy from din %llu dropped\n",
                static_cast<ull>(requester), static_cast<ull>(target), static_cast<ull>(origin));
      return;
    }
    // Turned into a response and handled with origin = local, so processLocateResponse takes its
    // target path and sends it back through the bridge.
    if (target == local) {
      // Reached as a search (the neighbour did not know us): we answer.
      msg.setTypeset(_VEXO_RT_FETCH_DIN);
      msg.setOrigin(local);
      processLocateResponse(msg, local);
      return;
    }
    // After mapping the requester onto the bridge, the search goes to the target as a response.
    // The target's answer then returns to this node.
    if (core_.nodes().contains(target)) {
      // We know the target: it learns of the search from us and answers.
      core_.learnRoute(requester, bridge);
      msg.setTypeset(_VEXO_RT_FETCH_DIN);
      msg.setOrigin(local);
      msg.setDestination(target);
      core_.sendDME(msg);
      return;
    }
    // Without the bridge in the node list, no way back to the requester could be mapped.
    if (!core_.nodes().contains(bridge)) {
      VEXO_ERROR("Agent::processLocateRequest", "Received a _VEXO_RQ_FETCH_DIN from unknown node %llu",
                 static_cast<ull>(bridge));
      return;
    }
    // When the requester is the origin, it is a direct neighbour and needs no mapping.
    if (origin != requester) {
      VEXO_INFO("Agent::processLocateRequest", "Mapping din %llu to %llu\n", static_cast<ull>(requester),
                static_cast<ull>(bridge));
      core_.learnRoute(requester, bridge);
    }
  } else {
    rememberSearch(requester, target);
    std::lock_guard<std::mutex> lock(mutex_);
    // startedTtl_ holds the TTL our own search leaves with, which processLocateResponse uses to
    // count hops. It is emptied wholesale when it reaches kMaxRememberedSearches.
    if (startedTtl_.size() >= kMaxRememberedSearches) startedTtl_.clear();
    startedTtl_[dinMatchKey(target)] = msg.getTtl();
  }

  std::printf("Number of channels in pool: %lu\n", static_cast<unsigned long>(core_.pool().count()));
  // On to the neighbours; nodes reached through a bridge hear it from the bridge.
  for (const node_network_info_t& n : core_.nodes().listNodes()) {
    // The sender, the requester and nodes reached only through a bridge are skipped.
    if (n.din == origin || n.din == requester || !isNeighbour(n.din)) continue;
    msg.setOrigin(local);
    msg.setDestination(n.din);
    core_.sendDME(msg);
  }
}

void Routing::processLocateResponse(DME_LCT& msg, uint64_t origin) {
  const uint64_t local = core_.localDin();
  const uint64_t bridge = msg.getBridge();
  // The mask has 32 bits, so a link of 32 or more adds no bit.
  const link_t link = arrivalLink(bridge);
  const uint32_t linkBit = link < 32 ? (1u << link) : 0u;
  auto foldHop = [&] {
    msg.setLinkMask(msg.getLinkMask() | linkBit);
    // elapsed is this hop's delay; the largest delay along the way is kept. A hop of 4 ms gives
    // throughput of kLocateMessageBytes / 0.004, 250 times the message size per second. A 0 ms hop
    // counts as 1 ms, results at or above 2^32 − 1 are capped, and the smallest throughput along
    // the way is kept.
    const uint64_t elapsed = msg.getReceiveTime() - msg.getTimestamp();
    msg.setMaxDelay(std::max(msg.getMaxDelay(), static_cast<uint32_t>(elapsed)));
    double seconds = static_cast<double>(elapsed) / 1000.0;
    if (elapsed == 0) seconds = 0.001;
    const double bps = kLocateMessageBytes / seconds;
    const uint32_t throughput = bps >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bps);
    msg.setMinThroughput(std::min(msg.getMinThroughput(), throughput));
  };

  const uint64_t target = msg.getTarget();
  // A partial target matches when it equals the top 16 bits of the local din.
  const bool weAreTarget = target == local || (isPartialDin(target) && target == (local >> 48));
  if (weAreTarget) {
    if (!routingEnabled(core_)) {
      VEXO_ERROR("Agent::processLocateResponse",
                 "Received Locate packet but our policy doesn't allow routed nodes, reject\n");
      return;
    }
    core_.learnRoute(msg.getRequester(), bridge);
    VEXO_INFO("Agent::processLocateResponse", "Received a _VEXO_RT_FETCH_DIN DDO from din: %llu\n",
              static_cast<ull>(origin));
    // The target adds only its link bit; delay and throughput are folded by the nodes after it.
    msg.setLinkMask(msg.getLinkMask() | linkBit);
    msg.setOrigin(local);
    // Back to the neighbour that found us (never to ourselves: a search that
    // reached us as a request is answered through the node it came from).
    msg.setDestination(origin != local ? origin : bridge);
    core_.sendDME(msg);
    return;
  }

  // We are the requester: the final hop is folded in, the target is mapped onto the bridge, and
  // routesLearned_ is raised to wake locate().
  if (msg.getRequester() == local) {
    foldHop();
    core_.learnRoute(target, bridge);
    uint8_t departed = kDefaultDepartureTtl;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = startedTtl_.find(dinMatchKey(target));
      if (it != startedTtl_.end()) departed = it->second;
    }
    // The response keeps the TTL its answering node set. A search that left with 9 and was
    // answered by a node that lowered it to 8 gives 1 hop. A TTL above the departure value gives 0
    // hops instead of wrapping.
    const uint32_t hops = msg.getTtl() <= departed ? static_cast<uint32_t>(departed - msg.getTtl()) : 0;
    VEXO_INFO("Agent::processLocateResponse", "Mapping din %llu to %llu with link %d\n", static_cast<ull>(target),
              static_cast<ull>(origin), static_cast<int>(link));
    VEXO_INFO("Agent::processLocateResponse", "With link used:\n");
    for (int bit = 0; bit < 32; ++bit) {
      if (msg.getLinkMask() & (1u << bit)) VEXO_INFO("Agent::processLocateResponse", "Link type %d\n", bit);
    }
    VEXO_INFO("Agent::processLocateResponse", "With max delay: %u ms\n", msg.getMaxDelay());
    VEXO_INFO("Agent::processLocateResponse", "With min throughput: %u BPS\n", msg.getMinThroughput());
    VEXO_INFO("Agent::processLocateResponse", "Hops: %u\n", hops);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++routesLearned_;
    }
    changed_.notify_all();
    return;
  }

  VEXO_WARN("Agent::processLocateResponse",
            "Received a _VEXO_RT_FETCH_DIN DDO for din %llu but we are investigating %llu\n",
            static_cast<ull>(target), static_cast<ull>(local));
  // A node between the requester and the target folds in its hop and passes the response on toward
  // the requester.
  foldHop();
  const uint64_t requester = msg.getRequester();
  // A requester missing from the node list is still addressed directly, and sendDME decides how to
  // reach it.
  if (!core_.nodes().contains(requester)) {
    VEXO_INFO("Agent::processLocateResponse", "Forwarding _VEXO_RT_FETCH_DIN DDO to din: %llu\n",
              static_cast<ull>(requester));
    msg.setDestination(requester);
    const int32_t r = core_.sendDME(msg);
    std::printf("Forwarding result: %d\n", r);
    return;
  }
  // A requester that is known but cannot be resolved to a full din (fallback 0) is dropped.
  const uint64_t to = core_.resolvePartialDin(requester, 0);
  if (to == 0) {
    VEXO_ERROR("Agent::processLocateResponse", "This doesn't have to happen\n");
    return;
  }
  VEXO_INFO("Agent::processLocateResponse", "Forwarding _VEXO_RT_FETCH_DIN DDO to din: %llu\n", static_cast<ull>(to));
  msg.setDestination(to);
  core_.sendDME(msg);
}

// --- fetch-all ---------------------------------------------------------------------

uint8_t Routing::pickRequestId(uint64_t sid) {
  const uint64_t t = now();
  const uint64_t local = core_.localDin();
  // Local times, the low byte of the local din and sid are mixed and cut to 8 bits.
  uint8_t id = static_cast<uint8_t>(platform::monotonicMs() ^ platform::nowMs() ^ (local & 0xFF) ^ sid);
  std::lock_guard<std::mutex> lock(mutex_);
  while (!ownIds_.empty() && t - ownIds_.front().second >= kFetchCacheLifetimeMs) ownIds_.pop_front();
  // Peers remember our ids for ten minutes: one still held would make them
  // take the new fetch for a copy of the old one and stay silent.
  auto used = [&](uint8_t v) {
    return std::any_of(ownIds_.begin(), ownIds_.end(), [v](const auto& e) { return e.first == v; });
  };
  // Used ids are skipped by counting up with 8-bit wraparound, so 255 is followed by 0. After 256
  // tries the id is kept even if it is still used.
  for (int tries = 0; tries < 256 && used(id); ++tries) ++id;
  // At most 256 ids are remembered; the oldest goes first.
  if (ownIds_.size() >= 256) ownIds_.pop_front();
  ownIds_.emplace_back(id, t);
  return id;
}

std::vector<uint64_t> Routing::fetchAllNodes(uint64_t sid) {
  // fetched_, fetchRun_ and fetchId_ serve one fetch at a time, so calls run one after another.
  std::lock_guard<std::mutex> one(fetchCallMutex_);
  const uint64_t local = core_.localDin();
  const uint8_t id = pickRequestId(sid);
  uint64_t run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fetched_.clear();
    // The run number lets fetchEnded ignore a timer left over from an earlier fetch.
    run = ++fetchRun_;
    fetchRunning_ = true;
    fetchId_ = id;
  }
  // A timeout of 0 would never fire: the shortest wait is 1 ms.
  const uint64_t timeout = std::max<uint32_t>(core_.options().fetch_timeout.load(), 1);
  core_.scheduler().scheduleEvent(std::make_unique<fetch_dins>(this, run, timeout), kFetchDinsEventKey,
                                  core_.localSid());
  for (const node_network_info_t& n : core_.nodes().listNodes()) {
    if (n.din == local) continue;
    VEXO_INFO("Agent::fetchAllNodes", "Sending fetch request to din %llu\n", static_cast<ull>(n.din));
    // Every known node is asked, not only direct neighbours.
    core_.sendFetchRQ(n.din, sid, id);
  }
  VEXO_INFO("Agent::fetchAllNodes", "Waiting for fetch responses...\n");
  for (;;) {
    if (!core_.threadsRunning()) {
      bool progress = false;
      core_.recvDME(&progress);
      core_.sendStep();  // fires the fetch timer when it is due
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait ends when this run was closed or a newer run replaced it.
      if (fetchRun_ != run || !fetchRunning_) break;
      if (!progress) changed_.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      // Woken when the timer fires; the bound notices engine threads that
      // stopped meanwhile, after which this caller steps the engine.
      if (changed_.wait_for(lock, std::chrono::milliseconds(kRecheckMs * 5),
                            [&] { return fetchRun_ != run || !fetchRunning_; })) {
        break;
      }
    }
  }
  VEXO_INFO("Agent::fetchAllNodes", "Fetch responses received. Returning result\n");
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t> result;
  // The swap hands back the collected dins and leaves fetched_ empty.
  result.swap(fetched_);
  return result;
}

void Routing::fetchEnded(uint64_t run) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stale run, or one already ended, changes nothing and wakes nobody.
    if (run != fetchRun_ || !fetchRunning_) return;
    fetchRunning_ = false;
  }
  changed_.notify_all();
}

bool Routing::requestSeen(uint64_t requester, uint8_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fetchCache_.find(requester);
  // Each requester has 256 bits, one per id: id 70 is bit 6 of word 2.
  return it != fetchCache_.end() && (it->second[id / 32] & (1u << (id % 32))) != 0;
}

size_t Routing::cachedRequesters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fetchCache_.size();
}

void Routing::forgetRequest(uint64_t requester, uint8_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fetchCache_.find(requester);
  if (it == fetchCache_.end()) return;
  uint32_t& word = it->second[id / 32];
  const uint32_t bit = 1u << (id % 32);
  if ((word & bit) == 0) return;
  word &= ~bit;
  --cachedIds_;
  // A requester with no id left is erased, so cachedRequesters counts only requesters that hold at
  // least one id.
  if (std::all_of(it->second.begin(), it->second.end(), [](uint32_t w) { return w == 0; })) fetchCache_.erase(it);
}

void Routing::processFetchAllRequest(const DME_FTC& rq, uint64_t origin) {
  VEXO_INFO("Agent::processFetchAllRequest", "Received a _VEXO_FETCHALL_RQ DDO from din: %llu\n",
            static_cast<ull>(origin));
  const uint64_t local = core_.localDin();
  if (rq.getRequester() == local) {
    VEXO_WARN("Agent::processFetchAllRequest", "Received a _VEXO_FETCHALL_RQ DDO from myself, ignore\n");
    return;
  }
  if (rq.getTtl() == 0) {
    VEXO_WARN("Agent::processFetchAllRequest", "TTL expired for _VEXO_FETCHALL_RQ from din %llu\n",
              static_cast<ull>(origin));
    return;
  }
  // The request's sid is compared with the top 16 bits of the local sid.
  const uint64_t localNetwork = core_.localSid() >> 48;
  if (rq.getSid() != localNetwork) {
    VEXO_WARN("Agent::processFetchAllRequest",
              "Received a _VEXO_FETCHALL_RQ DDO with sid %llu different from local sid %llu, ignore\n",
              static_cast<ull>(rq.getSid()), static_cast<ull>(localNetwork));
    return;
  }
  uint64_t requester = rq.getRequester();
  // The requester is resolved before the cache lookup, so the partial and full forms of a din
  // share one cache entry.
  if (isPartialDin(requester)) requester = core_.resolvePartialDin(requester, requester);
  const uint8_t id = rq.getRequestId();
  enum { kNew, kDuplicate, kFull } seen = kNew;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fetchCache_.find(requester);
    // The check and the insert happen under one lock, so two copies cannot both pass as new.
    // cachedIds_ bounds the ids held across all requesters.
    if (it != fetchCache_.end() && (it->second[id / 32] & (1u << (id % 32))) != 0) {
      seen = kDuplicate;
    } else if (cachedIds_ >= kMaxCachedFetchIds) {
      seen = kFull;
    } else {
      fetchCache_[requester][id / 32] |= 1u << (id % 32);
      ++cachedIds_;
    }
  }
  if (seen == kDuplicate) {
    VEXO_WARN("Agent::processFetchAllRequest",
              "Duplicated _VEXO_FETCHALL_RQ from requester %llu with request id %u, ignore\n",
              static_cast<ull>(requester), id);
    return;
  }
  if (seen == kFull) {
    // Peers cannot make the cache grow without bound; the request is dropped.
    VEXO_WARN("Agent::processFetchAllRequest",
              "Fetch request cache full (%zu ids), _VEXO_FETCHALL_RQ from requester %llu dropped\n",
              kMaxCachedFetchIds, static_cast<ull>(requester));
    return;
  }
  // The cached id gets an event keyed by the requester.
  core_.scheduler().scheduleEvent(std::make_unique<fetch_request_cache>(this, id), kFetchCacheEventKey, requester);

  // The requester is reached back through the neighbour the request came from.
  core_.learnRoute(requester, origin);
  VEXO_INFO("Agent::processFetchAllRequest", "Mapped requester %llu to node with din %llu\n",
            static_cast<ull>(requester), static_cast<ull>(origin));

  // The answer keeps the request id, which processFetchAllResponse matches against fetchId_. Nodes
  // that forward it leave its origin, so the requester sees the answering din.
  DME_FTC answer(_VEXO_FETCHALL_RS, requester);
  answer.setRequester(requester);
  answer.setSid(rq.getSid());
  answer.setTtl(rq.getTtl());
  answer.setRequestId(id);
  answer.setOrigin(local);
  answer.setTimestamp(core_.syncedTime());
  VEXO_INFO("Agent::processFetchAllRequest", "Sending _VEXO_FETCHALL_RS DDO to din: %llu\n",
            static_cast<ull>(requester));
  core_.sendDME(answer);
  VEXO_INFO("Agent::processFetchAllRequest", "Sent _VEXO_FETCHALL_RS DDO to din: %llu\n",
            static_cast<ull>(requester));

  VEXO_INFO("Agent::processFetchAllRequest", "Forwarding _VEXO_FETCHALL_RQ DDO to other nodes...\n");
  DME_FTC copy(rq);
  copy.setRequester(requester);
  // TTL is at least 1 here, so the copy leaves with 0 or more. A node that receives it with 0
  // drops it.
  copy.setTtl(static_cast<uint8_t>(rq.getTtl() - 1));
  copy.setOrigin(local);
  for (const node_network_info_t& n : core_.nodes().listNodes()) {
    if (n.din == origin || n.din == local || n.din == requester || !isNeighbour(n.din)) continue;
    copy.setDestination(n.din);
    // Each forwarded copy gets a fresh timestamp.
    copy.setTimestamp(core_.syncedTime());
    VEXO_INFO("Agent::processFetchAllRequest", "Forwarding _VEXO_FETCHALL_RQ DDO to din: %llu\n",
              static_cast<ull>(n.din));
    core_.sendDME(copy);
  }
  VEXO_INFO("Agent::processFetchAllRequest", "Forwarded _VEXO_FETCHALL_RQ DDO to other nodes!\n");
}

void Routing::processFetchAllResponse(DME_FTC& rs, uint64_t origin) {
  VEXO_INFO("Agent::processFetchAllResponse", "Received a _VEXO_FETCHALL_RS DDO from din: %llu\n",
            static_cast<ull>(origin));
  const uint64_t local = core_.localDin();
  if (rs.getRequester() != local) {
    VEXO_WARN("Agent::processFetchAllResponse",
              "Received a _VEXO_FETCHALL_RS DDO for requester %llu different from local din %llu, routing...\n",
              static_cast<ull>(rs.getRequester()), static_cast<ull>(local));
    // A response for another requester is addressed to it and sent on unchanged otherwise.
    rs.setDestination(rs.getRequester());
    core_.sendDME(rs);
    return;
  }
  // The answerer's din, set by processFetchAllRequest and kept by every forwarding node.
  const uint64_t din = rs.getOrigin();
  enum { kStale, kFetched, kAgain } outcome;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Responses are matched by request id and only while a fetch runs.
    if (!fetchRunning_ || rs.getRequestId() != fetchId_) {
      outcome = kStale;
    } else if (std::find(fetched_.begin(), fetched_.end(), din) != fetched_.end()) {
      outcome = kAgain;
    } else {
      fetched_.push_back(din);
      outcome = kFetched;
    }
  }
  if (outcome == kStale) {
    // An answer to a fetch that has ended says nothing about the running one.
    VEXO_INFO("Agent::processFetchAllResponse", "Response of din %llu to an ended fetch (request id %u), ignoring\n",
              static_cast<ull>(din), rs.getRequestId());
    return;
  }
  if (outcome == kAgain) {
    VEXO_INFO("Agent::processFetchAllResponse", "Node %llu already fetched, ignoring duplicated response\n",
              static_cast<ull>(din));
  } else {
    VEXO_INFO("Agent::processFetchAllResponse", "Node %llu has been fetched\n", static_cast<ull>(din));
  }
  // Every response that is not stale, duplicates included, restarts the events under the fetch key
  // that fetchAllNodes scheduled.
  core_.scheduler().restartEvents(kFetchDinsEventKey, core_.localSid());
}

}  // namespace vexo
