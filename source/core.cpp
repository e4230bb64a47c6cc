#include "core.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstring>

#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "logger.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "protocols/vexo_fixhb_v3.h"

namespace vexo {

namespace {
// How long an idle loop waits before looking again at timers, drivers and
// channels created meanwhile. Work never waits for it: a queued message
// wakes the send thread and readable input wakes the receive thread.
constexpr uint32_t kIdleWaitMs = 2;
// How often a receive loop kept busy by its channels looks for datagrams.
constexpr uint64_t kDiscoveryLookMs = 5;
// Bound on a stop: the loops test their state at least every idle wait.
constexpr uint32_t kJoinTimeoutMs = 5000;
}  // namespace

Core::Core()
    : SysModule(kCoreModuleId), timeSync_(&scheduler_), nodes_(&pool_) {
  StatisticsRegistry& reg = StatisticsRegistry::instance();
  for (int32_t key = _cor_dme_sended; key <= _ats_msg_encoded; ++key) reg.registerKey(kCoreModuleId, key, 0);
  statistics().rebuildFromRegistry();
  powerOnTime_.store(platform::nowMs());
  pool_.setDriverLookup([this](uint32_t index) { return drivers_.findDriver(index); });
  pool_.setProtocolFactory([this](uint64_t owner, IDriver* driver, uint32_t sub, void* context) {
    return makeProtocol(owner, driver, sub, context);
  });
}

Core::~Core() { halt(); }

void Core::halt() {
  if (threadsStarted_.load()) {
    setState(CORE_STOPPING);
    joinThreads();
  }
  events_.stop();
  // Nothing runs the events any more; they go before what they point to.
  scheduler_.clear();
}

std::unique_ptr<IProtocol> Core::makeProtocol(uint64_t owner, IDriver* driver, uint32_t sub, void* context) {
  auto p = std::make_unique<ProtoVEXOFIXHBV3>(owner, driver, sub, context);
  p->setPeerClock(this);
  return p;
}

node_info_t Core::localInfo() const {
  node_info_t n;
  n.power_on_time = powerOnTime_.load();
  n.linked = linked_.load();
  n.lock = lock_.load();
  {
    std::lock_guard<std::mutex> l(skeyMutex_);
    n.sklen = sklen_;
    std::memcpy(n.skey, skey_, kSecurityKeySize);
  }
  n.accept_request_policy = acceptPolicy_.load();
  n.sid = sid_.load();
  n.din = din_.load();
  n.ddo_policy = ddoPolicy_.load();
  n.discovery_state = discoveryState_.load();
  n.oCap_net = oCapNet_.load();
  n.net_in_sync = netInSync_.load();
  return n;
}

void Core::resetLocalRecord() {
  sid_.store(0);
  din_.store(0);
  nodes_.setLocalDin(0);
  oCapNet_.store(0);
  netInSync_.store(false);
  powerOnTime_.store(platform::nowMs());
  statistics().reset(platform::nowMs());
  acceptPolicy_.store(trust_mapped_and_same_network);
  ddoPolicy_.store(ddo_policy_skip_on_failure);
  discoveryState_.store(discovery_sender_only);
}

void Core::setLocalRecord(const node_info_t& info) {
  powerOnTime_.store(info.power_on_time);
  linked_.store(info.linked);
  lock_.store(info.lock);
  {
    std::lock_guard<std::mutex> l(skeyMutex_);
    sklen_ = info.sklen;
    std::memcpy(skey_, info.skey, kSecurityKeySize);
  }
  acceptPolicy_.store(info.accept_request_policy);
  ddoPolicy_.store(info.ddo_policy);
  discoveryState_.store(info.discovery_state);
  oCapNet_.store(info.oCap_net);
  netInSync_.store(info.net_in_sync);
}

uint64_t Core::peerTimeOf(uint64_t din) { return timeSync_.peerTime(din, platform::nowMs()); }

uint64_t Core::syncedTime() const { return platform::nowMs() + static_cast<uint64_t>(oCapNet_.load()); }

uint64_t Core::resolvePartialDin(uint64_t v, uint64_t fallback) {
  return nodes_.resolvePartialDin(v, fallback);
}

int32_t Core::txQueueCount() const { return txCount_.load(); }

const DME* Core::txHeadLocked() const {
  // Held messages are the oldest: they come back ahead of the queue.
  if (!held_.empty()) return held_.front().entries.front().dme.get();
  return txQueue_.empty() ? nullptr : txQueue_.front().dme.get();
}

uint16_t Core::txHeadTypeset() {
  std::lock_guard<std::mutex> lock(txMutex_);
  const DME* head = txHeadLocked();
  return head ? head->getTypeset() : 0;
}

uint32_t Core::txHeadAttempts() {
  std::lock_guard<std::mutex> lock(txMutex_);
  const DME* head = txHeadLocked();
  return head ? head->getSendAttempts() : 0;
}

// --- lifecycle -------------------------------------------------------------

vexo_error_t Core::coreInit(uint64_t sid, uint64_t din) {
  if (state_.load() != CORE_STOPPED && hasTemporalPart(sid_.load())) return ERROR_CORE_ALREADY_INITIALIZED;
  sid_.store(sid);
  din_.store(din);
  nodes_.setLocalDin(din);
  VEXO_INFO("Core::coreInit", "Core initialized with SID: %llu, DIN: %llu\n",
            static_cast<unsigned long long>(sid), static_cast<unsigned long long>(din));
  core_state_t expected = CORE_STOPPED;
  state_.compare_exchange_strong(expected, CORE_READY);
  return ERROR_NONE;
}

void Core::setLocalIds(uint64_t sid, uint64_t din) {
  sid_.store(sid);
  din_.store(din);
  nodes_.setLocalDin(din);
  VEXO_INFO("Core::coreInit", "Core initialized with SID: %llu, DIN: %llu\n", static_cast<unsigned long long>(sid),
            static_cast<unsigned long long>(din));
}

void Core::schedulePolicyRestore(uint8_t saved, uint64_t key2) {
  scheduler_.scheduleEvent(std::make_unique<restore_state>(&acceptPolicy_, saved), 1, key2);
}

void Core::dropAllChannels() {
  std::lock_guard<std::recursive_mutex> ch(channelMutex_);
  const uint32_t n = pool_.count();
  for (uint32_t i = 0; i < n; ++i) {
    ChannelContext* ctx = pool_.at(i);
    if (ctx != nullptr) ctx->releaseLinkKey();
  }
  drivers_.closeAllSubs();
}

bool Core::checkDiscovery() {
  const uint8_t s = discoveryState_.load();
  if (s != discovery_receiver_only && s != discovery_full) return false;
  DiscoveryHost* host = discoveryHost();
  return host != nullptr && drivers_.checkDiscoveryPacket(*host);
}

vexo_error_t Core::addDriver(const node_uri_t& uri) {
  if (uri.link == _LINK_NONE || uri.link == _LINK_VEXO) return ERROR_NONE;
  bool ok;
  {
    ok = drivers_.addDriverToTable(this, &uri, true);
  }
  if (!ok) {
    VEXO_ERROR("Core::addDriver", "Driver not added\n");
    return ERROR_UNKNOWN;
  }
  return ERROR_NONE;
}

vexo_error_t Core::perform(int32_t mode) {
  if (mode == PERFORM_CORE_THREAD) return startThreads();
  if (mode == PERFORM_CORE_NO_THREAD) return performOnce();
  return ERROR_NONE;
}

vexo_error_t Core::startThreads() {
  const bool already = threadsStarted_.load();
  setState(CORE_RUNNING);
  if (already) return ERROR_THREADS_ALREADY_STARTED;
  events_.start();
  threadsRunning_.store(2);
  recvThread_ = std::thread(&Core::recvThreadLoop, this);
  sendThread_ = std::thread(&Core::sendThreadLoop, this);
  threadsStarted_.store(true);
  return ERROR_NONE;
}

bool Core::joinThreads() {
  // The loops see CORE_STOPPING within one idle wait; the bound only guards
  // against a driver call that never returns.
  const uint64_t deadline = platform::monotonicMs() + kJoinTimeoutMs;
  txCv_.notify_all();
  signalTxRoom();
  while (threadsRunning_.load() > 0 && platform::monotonicMs() < deadline) platform::sleepMs(1);
  const bool clean = threadsRunning_.load() == 0;
  for (std::thread* t : {&recvThread_, &sendThread_}) {
    if (!t->joinable()) continue;
    if (clean) {
      t->join();
    } else {
      t->detach();
    }
  }
  threadsStarted_.store(false);
  events_.stop();
  if (!clean) VEXO_ERROR("Core::joinThreads", "Engine threads did not stop in %u ms\n", kJoinTimeoutMs);
  return clean;
}

vexo_error_t Core::stopCore() {
  setState(CORE_STOPPING);
  if (threadsStarted_.load()) joinThreads();
  drivers_.disableAll();
  for (const auto& n : nodes_.listNodes()) nodes_.remove(n.din);
  setState(CORE_STOPPED);
  return ERROR_NONE;
}

vexo_error_t Core::endCore() {
  if (threadsStarted_.load()) {
    setState(CORE_STOPPING);
    joinThreads();
  }
  drivers_.closeAllSubs();
  for (const auto& n : nodes_.listNodes()) nodes_.remove(n.din);
  // The pending timers belong to the state a reset throws away; a sync left
  // pending without its timeout would block its peer for good.
  scheduler_.clear();
  timeSync_.clear();
  setState(CORE_ENDED);
  return ERROR_NONE;
}

void Core::runDriversIfRoom() {
  // New peers are accepted whatever the receive budget: it holds back only
  // channels whose next message is user data (see userDataPaused).
  // Handshakes complete in the order the connections came, as far as their
  // headers allow: a peer that reconnects must not find its newer connection
  // taken before the older one.
  serviceHandshakes();
  drivers_.runAll();
  serviceHandshakes();
}

vexo_error_t Core::performOnce() {
  if (state_.load() == CORE_STOPPED) return ERROR_CORE_STOPPED;
  if (threadsStarted_.load()) {
    setState(CORE_STOPPING);
    joinThreads();
    setState(CORE_RUNNING);
  }
  runDriversIfRoom();
  scheduler_.runDueEvents();
  vexo_error_t r = recvDME();
  if (r != ERROR_NONE) return r;
  checkDiscovery();
  // The queue is shared with host threads that push meanwhile.
  std::lock_guard<std::mutex> lock(txMutex_);
  releaseHeld();
  if (txQueue_.empty() && held_.empty()) return ERROR_NONE;
  return static_cast<vexo_error_t>(processTxHead());
}

void Core::sendStep() {
  runDriversIfRoom();
  scheduler_.runDueEvents();
  std::unique_lock<std::mutex> lock(txMutex_);
  releaseHeld();
  if (!txQueue_.empty()) processTxHead();
}

void Core::receiveStep() {
  recvDME();
  checkDiscovery();
}

vexo_error_t Core::enqueueDME(std::unique_ptr<DME> dme, int32_t chargedBytes) {
  if (!dme) return ERROR_INVALID_DME;
  {
    std::lock_guard<std::mutex> lock(txMutex_);
    // Counted before the send thread can see it: a subtraction that came
    // first would clamp at 0 and leave the count one too high for good.
    statistics().add(_cor_tx_buffer_count, 1);
    txQueue_.push_back(TxEntry{std::move(dme), chargedBytes});
    txCount_.fetch_add(1);
  }
  txCv_.notify_one();
  return ERROR_NONE;
}

void Core::enqueueDMEs(std::unique_ptr<DME>* dmes, const int32_t* chargedBytes, size_t n) {
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> lock(txMutex_);
    statistics().add(_cor_tx_buffer_count, static_cast<int32_t>(n));
    for (size_t i = 0; i < n; ++i) txQueue_.push_back(TxEntry{std::move(dmes[i]), chargedBytes[i]});
    txCount_.fetch_add(static_cast<int32_t>(n));
  }
  txCv_.notify_one();
}

bool Core::waitForTxRoom(int32_t charge, uint32_t ms) {
  const int64_t bound = options_.ddo_tx_buffer_size.load();
  if (!threadsStarted_.load() || state_.load() != CORE_RUNNING || charge > bound) return false;
  auto fits = [&] {
    return state_.load() != CORE_RUNNING || statistics().get(_cor_tx_buffer_size) + int64_t{charge} <= bound;
  };
  // Read-modify-writes of the one counter on both sides: either the send
  // thread's comes later and sees this waiter, or this look comes after it
  // and sees the room it made.
  roomWaiters_.fetch_add(1);
  bool ok;
  {
    std::unique_lock<std::mutex> lock(roomMutex_);
    ok = roomCv_.wait_for(lock, std::chrono::milliseconds(ms), fits);
  }
  roomWaiters_.fetch_sub(1);
  return ok && state_.load() == CORE_RUNNING;
}

void Core::signalTxRoom() {
  if (roomWaiters_.fetch_add(0) == 0) return;  // see waitForTxRoom
  { std::lock_guard<std::mutex> lock(roomMutex_); }
  roomCv_.notify_all();
}

void Core::releaseCharge(const TxEntry& e) {
  // Every queued message counted one; user data also charged its bytes.
  statistics().subtract(_cor_tx_buffer_count, 1);
  if (e.chargedBytes != 0) statistics().subtract(_cor_tx_buffer_size, e.chargedBytes);
}

Core::HeldPeer* Core::heldFor(uint64_t dest) {
  const uint64_t key = dinMatchKey(dest);
  for (auto& h : held_)
    if (h.key == key) return &h;
  return nullptr;
}

bool Core::keepAfterFailure(DME& dme, int32_t r) {
  const uint32_t attempts = dme.getSendAttempts();
  const uint32_t maxRetry = options_.max_ddo_retry.load();
  if (ddoPolicy_.load() == ddo_policy_skip_on_failure || attempts >= maxRetry || attempts >= kMaxRetryCap) return false;
  (void)r;
  dme.setSendAttempts(attempts + 1);
  return true;
}

void Core::dropFailed(TxEntry& e, int32_t r) {
  DME& m = *e.dme;
  VEXO_WARN("Core::processTxHead", "Dropping DME type %u to DIN %llu after %u attempts: %s\n", m.getTypeset(),
            static_cast<unsigned long long>(m.getDestination()), m.getSendAttempts() + 1, errorToString(r));
  releaseCharge(e);
  txCount_.fetch_sub(1);
}

void Core::releaseHeld() {
  heldMayGo_.store(false);
  if (held_.empty()) return;
  const uint64_t now = platform::monotonicMs();
  for (auto hit = held_.begin(); hit != held_.end();) {
    HeldPeer& h = *hit;
    bool failed = false;
    const uint64_t dest = h.entries.front().dme->getDestination();
    if (h.why == HoldReason::ClockSync) {
      if (timeSync_.isPending(dest) && now < h.until) {
        ++hit;
        continue;
      }
      // Completed: the messages go. Dropped or out of time: the sync failed,
      // which is one failed attempt of each message waiting for it.
      failed = !timeSync_.isSynced(dest);
    } else {
      NodeRef node = nodes_.find(dest);
      if (negotiation_.network_negotiation.load() || (node != nullptr && node->isBackingOff(platform::nowMs()))) {
        ++hit;
        continue;
      }
    }
    std::deque<TxEntry> entries = std::move(h.entries);
    hit = held_.erase(hit);
    // Back to the front in their order: they are older than what queued meanwhile.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (failed && !keepAfterFailure(*it->dme, ERROR_ATS_NOT_SYNCED)) {
        dropFailed(*it, ERROR_ATS_NOT_SYNCED);
        continue;
      }
      txQueue_.push_front(std::move(*it));
    }
  }
}

int32_t Core::processTxHead() {
  // Messages for a peer that waits join its group, behind the ones there.
  while (!txQueue_.empty()) {
    HeldPeer* h = heldFor(txQueue_.front().dme->getDestination());
    if (h == nullptr) break;
    h->entries.push_back(std::move(txQueue_.front()));
    txQueue_.pop_front();
  }
  if (txQueue_.empty()) {
    if (!held_.empty()) return SEND_DEFERRED;
    std::fprintf(stderr, "Errore: la coda e' vuota. Impossibile rimuovere.\n");
    return ERROR_NONE;
  }
  TxEntry& entry = txQueue_.front();
  DME& head = *entry.dme;
  const int32_t r = sendDME(head);
  if (r == ERROR_NONE) {
    releaseCharge(entry);
    txQueue_.pop_front();
    txCount_.fetch_sub(1);
    return r;
  }
  const uint8_t category = dmeCategoryOf(head);
  const bool syncRunning =
      r == ERROR_ATS_NOT_SYNCED && (category == DME_CATEGORY_USR || category == DME_CATEGORY_STREAM);
  if (syncRunning || r == SEND_DEFERRED) {
    // The message waits for its own peer only, and the peer's later messages
    // wait behind it: a sync may take seconds, and a peer that never answers
    // it must not hold up data for the others. Data refused only for a sync
    // on its way is neither dropped nor charged an attempt for it.
    const uint64_t dest = head.getDestination();
    held_.push_back(HeldPeer{dinMatchKey(dest), syncRunning ? HoldReason::ClockSync : HoldReason::Deferred,
                             platform::monotonicMs() + kAtsSyncTimeoutMs + kIdleWaitMs, {}});
    held_.back().entries.push_back(std::move(entry));
    txQueue_.pop_front();
    return SEND_DEFERRED;
  }
  if (keepAfterFailure(head, r)) {
    if (txQueue_.size() > 1) {
      txQueue_.push_back(std::move(txQueue_.front()));
      txQueue_.pop_front();
    }
    return r;
  }
  dropFailed(entry, r);
  txQueue_.pop_front();
  return r;
}

thread_local Core::PassWrites* Core::passWrites_ = nullptr;

bool Core::drainTxQueue(std::unique_lock<std::mutex>& lock) {
  // Every message present now gets one attempt per pass; a message that
  // fails moves behind the others of the pass, and one that must wait moves
  // aside. The pass takes the queue and sends without the TX mutex, so a
  // host that pushes never waits for a send; the messages its channels hold
  // back leave with one flush per channel at the end.
  releaseHeld();
  if (txQueue_.empty()) return false;
  std::deque<TxEntry> pass;
  pass.swap(txQueue_);
  // The peers that wait, as the pass starts and as it finds them.
  struct Hold {
    uint64_t key;
    HoldReason why;
    uint64_t until;
    std::deque<TxEntry> entries;
  };
  std::deque<Hold> holds;  // (a deque: its entries are never moved)
  for (const HeldPeer& h : held_) holds.push_back(Hold{h.key, h.why, h.until, {}});
  lock.unlock();

  auto holdOf = [&](uint64_t key) -> Hold* {
    for (Hold& h : holds)
      if (h.key == key) return &h;
    return nullptr;
  };
  // Sent, but held back in a channel until the flush; `via` names it.
  struct Written {
    TxEntry entry;
    const IProtocol* via;
  };
  std::vector<Written> written;
  std::deque<TxEntry> retry;
  PassWrites writes;
  passWrites_ = &writes;
  setHoldingSends(true);
  while (!pass.empty() && state_.load() == CORE_RUNNING) {
    TxEntry entry = std::move(pass.front());
    pass.pop_front();
    DME& m = *entry.dme;
    // Messages for a peer that waits join its group, behind the ones there.
    if (Hold* h = holdOf(dinMatchKey(m.getDestination()))) {
      h->entries.push_back(std::move(entry));
      continue;
    }
    writes.last = nullptr;
    const int32_t r = sendDME(m);
    if (r == ERROR_NONE) {
      if (writes.last != nullptr) {
        written.push_back(Written{std::move(entry), writes.last});
      } else {  // delivered locally
        releaseCharge(entry);
        txCount_.fetch_sub(1);
      }
      continue;
    }
    const bool syncRunning = r == ERROR_ATS_NOT_SYNCED && dmeCategoryOf(m) == DME_CATEGORY_USR;
    if (syncRunning || r == SEND_DEFERRED) {
      // The message waits for its own peer only, and the peer's later messages
      // wait behind it: a sync may take seconds, and a peer that never answers
      // it must not hold up data for the others. Data refused only for a sync
      // on its way is neither dropped nor charged an attempt for it.
      holds.push_back(Hold{dinMatchKey(m.getDestination()),
                           syncRunning ? HoldReason::ClockSync : HoldReason::Deferred,
                           platform::monotonicMs() + kAtsSyncTimeoutMs + kIdleWaitMs,
                           {}});
      holds.back().entries.push_back(std::move(entry));
      continue;
    }
    if (keepAfterFailure(m, r)) {
      retry.push_back(std::move(entry));
    } else {
      dropFailed(entry, r);
    }
  }
  setHoldingSends(false);
  passWrites_ = nullptr;

  std::vector<const IProtocol*> failed;
  for (const PassWrites::Used& u : writes.used) {
    if (u.proto->protocolFlush()) continue;
    failed.push_back(u.proto.get());
    closeChannel(*u.ctx, u.proto.get(), "send failure");
  }
  for (Written& w : written) {
    if (std::find(failed.begin(), failed.end(), w.via) == failed.end()) {
      releaseCharge(w.entry);
      txCount_.fetch_sub(1);
    } else if (keepAfterFailure(*w.entry.dme, ERROR_CHANNEL_FAILURE)) {
      retry.push_back(std::move(w.entry));
    } else {
      dropFailed(w.entry, ERROR_CHANNEL_FAILURE);
    }
  }
  written.clear();  // the sent messages go before the lock is taken again

  lock.lock();
  for (Hold& h : holds) {
    if (h.entries.empty()) continue;
    HeldPeer* group = nullptr;
    for (HeldPeer& g : held_)
      if (g.key == h.key) group = &g;
    if (group == nullptr) {
      held_.push_back(HeldPeer{h.key, h.why, h.until, {}});
      group = &held_.back();
    }
    for (TxEntry& e : h.entries) group->entries.push_back(std::move(e));
  }
  // What the pass did not get to, then what failed, are older than anything
  // pushed meanwhile.
  const bool pushedMeanwhile = !txQueue_.empty();
  txQueue_.insert(txQueue_.begin(), std::make_move_iterator(retry.begin()), std::make_move_iterator(retry.end()));
  txQueue_.insert(txQueue_.begin(), std::make_move_iterator(pass.begin()), std::make_move_iterator(pass.end()));
  return !retry.empty() && pass.empty() && !pushedMeanwhile;
}

void Core::sendThreadLoop() {
  uint64_t driversRun = 0;
  while (state_.load() == CORE_RUNNING) {
    // Accepting and noticing closed connections need no attention per
    // message: the drivers run once per idle wait, however busy the queue.
    const uint64_t now = platform::monotonicMs();
    if (now - driversRun >= kIdleWaitMs) {
      driversRun = now;
      runDriversIfRoom();
    }
    scheduler_.runDueEvents();
    std::unique_lock<std::mutex> lock(txMutex_);
    if (txQueue_.empty()) {
      txCv_.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs), [this] {
        return !txQueue_.empty() || heldMayGo_.load() || state_.load() != CORE_RUNNING;
      });
    }
    bool retryOnly = false;
    if (!txQueue_.empty() || !held_.empty()) {
      retryOnly = drainTxQueue(lock);
      signalTxRoom();
    } else {
      // A clock sync completed with nothing waiting for it: the flag must
      // not keep the wait above from waiting.
      heldMayGo_.store(false);
    }
    // Messages that failed and wait for their next attempt are not retried
    // in a busy loop.
    lock.unlock();
    if (retryOnly) platform::sleepMs(1);
  }
  VEXO_INFO("Core::core_thread", "Send thread stopped\n");
  core_state_t expected = CORE_STOPPING;
  state_.compare_exchange_strong(expected, CORE_STOPPED);
  threadsRunning_.fetch_sub(1);
}

bool Core::waitForInput(uint32_t ms) {
  std::vector<int> handles;
  const bool paused = userDataPaused();
  size_t firstDiscovery = 0;
  {
    const size_t n = pool_.count();
    for (size_t i = 0; i < n; ++i) {
      ChannelContext* ctx = pool_.at(static_cast<uint32_t>(i));
      const std::optional<LinkKey> key = ctx ? ctx->linkKey() : std::nullopt;
      if (!key) continue;
      IDriver* d = drivers_.findDriver(key->driverIndex);
      if (d == nullptr) continue;
      const std::shared_ptr<IProtocol> p = ctx->protocol();
      if (p != nullptr) {
        // Left unread on purpose: the budget holds its user data back, or it
        // waits for an older connection of its peer (whose socket wakes us).
        // Its socket stays readable meanwhile, so it is not waited on.
        if (p->waitsForPredecessor() || (paused && p->userDataNext())) continue;
        if (p->messageBuffered()) return false;  // work is ready: no sleep
      }
      // Bytes a driver already holds do not make its socket readable.
      if (d->has_bytes(key->sub)) return false;
      const int h = d->native_handle(key->sub);
      if (h >= 0) handles.push_back(h);
    }
    for (const Retired& r : draining_) {
      if (r.protocol->messageBuffered() && !(paused && r.protocol->userDataNext())) return false;
      if (!r.ownsSub) continue;
      if (IDriver* d = drivers_.findDriver(r.key.driverIndex)) {
        const int h = d->native_handle(r.key.sub);
        if (h >= 0) handles.push_back(h);
      }
    }
    firstDiscovery = handles.size();
    // While a join is negotiated the datagrams wait in their sockets: a
    // readable socket nobody reads would keep the loop from waiting at all.
    const uint8_t s = discoveryState_.load();
    if ((s == discovery_receiver_only || s == discovery_full) && discoveryHost() != nullptr &&
        !negotiation_.network_negotiation.load()) {
      for (const auto& e : drivers_.entries()) {
        const int h = e.driver->discovery_handle();
        if (h >= 0) handles.push_back(h);
      }
    }
  }
  if (handles.empty()) {
    platform::sleepMs(ms);
    return false;
  }
  std::unique_ptr<bool[]> ready(new bool[handles.size()]());
  if (platform::waitReadable(handles.data(), handles.size(), static_cast<int32_t>(ms), ready.get()) <= 0) return false;
  for (size_t i = firstDiscovery; i < handles.size(); ++i)
    if (ready[i]) return true;
  return false;
}

void Core::recvThreadLoop() {
  // Datagrams are read when the wait saw their socket readable, and while
  // channel traffic keeps the loop from waiting, looked for every few ms:
  // no look at an idle discovery socket costs a busy channel anything.
  bool datagrams = false;
  uint64_t nextLook = 0;
  bool eventsHeld = false;  // this loop holds user data back for the event backlog
  while (state_.load() == CORE_RUNNING) {
    // A host that falls behind its events holds user data back instead of
    // letting the backlog grow without bound; the peers wait in TCP meanwhile
    // and everything else (handshakes, clock syncs, acks) is still served.
    const bool eventsFull = !events_.waitForRoom(0);
    if (eventsFull != eventsHeld) {
      if (eventsFull) {
        holdUserData();
      } else {
        releaseUserData();
      }
      eventsHeld = eventsFull;
    }
    bool progress = false;
    recvDME(&progress);
    if (progress && !datagrams) {
      const uint64_t now = platform::monotonicMs();
      if (now >= nextLook) {
        datagrams = true;
        nextLook = now + kDiscoveryLookMs;
      }
    }
    // A datagram read may not be the last one waiting: look again at once.
    if (datagrams) datagrams = checkDiscovery();
    // Input still buffered or just read: look again at once.
    if (!progress && !datagrams) datagrams = waitForInput(kIdleWaitMs);
  }
  if (eventsHeld) releaseUserData();
  VEXO_INFO("Core::recv_thread", "Core & Receive thread stopped\n");
  core_state_t expected = CORE_STOPPING;
  state_.compare_exchange_strong(expected, CORE_STOPPED);
  threadsRunning_.fetch_sub(1);
}

// --- sub-channels the drivers close ------------------------------------------

void Core::subClosed(uint32_t driverIndex, uint32_t sub) {
  // The slot is freed right after this returns and may carry the next
  // connection at once: a context still naming it would read that peer's
  // bytes (its auth header first) as its own. Under the channel mutex, so no
  // decode is inside a context when it lets go.
  {
    std::lock_guard<std::recursive_mutex> ch(channelMutex_);
    const uint32_t n = pool_.count();
    for (uint32_t i = 0; i < n; ++i) {
      ChannelContext* ctx = pool_.at(i);
      const std::optional<LinkKey> key = ctx ? ctx->linkKey() : std::nullopt;
      if (!key || key->driverIndex != driverIndex || key->sub != sub) continue;
      // Messages it has read whole are still delivered, in their order.
      if (std::shared_ptr<IProtocol> p = ctx->protocol()) {
        retired_.push_back(Retired{ctx, std::move(p), *key, false});
        retiredPending_.store(true, std::memory_order_release);
      }
      ctx->releaseLinkKey();
      VEXO_WARN("Core::subClosed", "Channel %u to DIN %llu closed by its driver (drv: %u, sub: %u)\n", i,
                static_cast<unsigned long long>(key->din), driverIndex, sub);
    }
  }
  // A handshake still waiting on the sub-channel is over; the next connection
  // in the slot brings its own.
  std::erase_if(pendingHandshakes_,
                [&](const PendingHandshake& p) { return p.driverIndex == driverIndex && p.sub == sub; });
}

// --- events ----------------------------------------------------------------

int32_t Core::triggerEvent(uint32_t code, uint64_t a, uint64_t b, uint64_t c) {
  VEXO_INFO("VexoAPI::vexoEvent", "VexoAPI::vexoEvent(%u, %llu, %llu, %llu)\n", code,
            static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
            static_cast<unsigned long long>(c));
  if (code >= EVENT_DDO_RECEIVED && code <= EVENT_STREAM_INFO_RECEIVED) events_.post({code, a, b, c});
  if (code == EVENT_ATS_SYNC_COMPLETED) {
    scheduler_.completeEvents(kAtsEventKey);
    // Messages held for this sync may go now.
    heldMayGo_.store(true);
    txCv_.notify_one();
  }
  return 0;
}

}  // namespace vexo
