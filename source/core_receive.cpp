// The receive path: the handshake of incoming connections, polling every
// channel for messages, acknowledgements, link quality, and the decision
// between local delivery, forwarding and dropping.
#include <algorithm>
#include <cstring>

#include "core.h"
#include "dme/dme_ack.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "logger.h"
#include "platform/platform.h"
#include "protocols/vexo_fixhb_v3.h"

namespace vexo {

// --- incoming handshake ----------------------------------------------------

int32_t Core::incomingRequest(uint32_t driverIndex, uint32_t sub) {
  VEXO_INFO("Core::incomingRequest", "incomingRequest: enter idriver=%d iSub=%d\n", driverIndex, sub);
  IDriver* d = drivers_.findDriver(driverIndex);
  VEXO_INFO("Core::incomingRequest", "incomingRequest: getDriver(%d) -> %p\n", driverIndex, static_cast<void*>(d));
  if (d == nullptr) {
    VEXO_ERROR("Core::incomingRequest", "incomingRequest: Driver not found\n");
    return -1;
  }
  if (negotiation_.connecting_to_network.load()) {
    VEXO_ERROR("Core::incomingRequest", "incomingRequest: Discarded incoming request, we are connecting to a network\n");
    return -2;
  }
  if (acceptPolicy_.load() == trust_none) {
    VEXO_WARN("Core::incomingRequest",
              "[ACCEPTANCE_POLICY] Incoming request received but the acceptance policy is set to trust_none, "
              "rejecting it\n");
    return -3;
  }
  // A connection reported on a sub-channel replaces whatever waited there.
  std::erase_if(pendingHandshakes_,
                [&](const PendingHandshake& p) { return p.driverIndex == driverIndex && p.sub == sub; });
  const uint32_t timeout = handshakeTimeoutMs_.load();
  VEXO_INFO("Core::incomingRequest", "incomingRequest: waiting for auth header, need=%d bytes timeout=%d\n",
            static_cast<int>(kAuthHeaderSize), static_cast<int>(timeout));
  // A peer that connects and stays silent must not stall the send thread: the
  // sub-channel waits aside until its header is readable or its time is up.
  // The whole header is awaited: its key area read short would be taken for
  // the first message.
  // Connections accepted earlier whose header has come meanwhile go first.
  serviceHandshakes();
  if (d->bytes_available(sub) < kAuthHeaderSize) {
    pendingHandshakes_.push_back({driverIndex, sub, platform::monotonicMs() + timeout});
    return 0;
  }
  return completeHandshake(driverIndex, sub, timeout);
}

void Core::serviceHandshakes() {
  if (pendingHandshakes_.empty()) return;
  const uint64_t now = platform::monotonicMs();
  for (size_t i = 0; i < pendingHandshakes_.size();) {
    const PendingHandshake p = pendingHandshakes_[i];
    IDriver* d = drivers_.findDriver(p.driverIndex);
    const uint32_t available = d != nullptr ? d->bytes_available(p.sub) : 0;
    const bool ready = d != nullptr && available >= kAuthHeaderSize;
    const bool gone = !ready && (d == nullptr || d->check_sub_closed_connection(p.sub));
    const bool expired = now >= p.deadline;
    if (!ready && !gone && !expired) {
      ++i;
      continue;
    }
    pendingHandshakes_.erase(pendingHandshakes_.begin() + static_cast<ptrdiff_t>(i));
    int32_t r;
    if (ready || (!gone && available >= kAuthHeaderCrcCovered)) {
      // Out of time with part of a header: it is read, and refused as short.
      r = completeHandshake(p.driverIndex, p.sub, static_cast<uint32_t>(p.deadline > now ? p.deadline - now : 0));
    } else {
      VEXO_INFO("Core::incomingRequest", "incomingRequest: data ready after wait=%d timeout_left=%d\n",
                static_cast<int>(available), 0);
      VEXO_ERROR("Core::incomingRequest", "incomingRequest: Timeout while waiting for data\n");
      r = -2;
    }
    if (r != 0 && d != nullptr) d->close_sub(p.sub);
  }
}

int32_t Core::completeHandshake(uint32_t driverIndex, uint32_t sub, uint32_t triesLeft) {
  IDriver* d = drivers_.findDriver(driverIndex);
  if (d == nullptr) return -1;
  VEXO_INFO("Core::incomingRequest", "incomingRequest: data ready after wait=%d timeout_left=%d\n",
            static_cast<int>(d->bytes_available(sub)), static_cast<int>(triesLeft));
  VEXO_INFO("Core::incomingRequest", "incomingRequest: reading auth packet max_size=%d\n",
            static_cast<int>(kAuthHeaderSize));
  uint8_t raw[kAuthHeaderSize] = {};
  int32_t n = 0;
  // Never more than the header: what follows it is the first message.
  while (n < static_cast<int32_t>(kAuthHeaderSize)) {
    const int32_t r = d->read(sub, raw + n, static_cast<uint32_t>(kAuthHeaderSize) - static_cast<uint32_t>(n));
    if (r <= 0) break;
    n += r;
  }
  VEXO_INFO("Core::incomingRequest", "incomingRequest: read completed bytes=%d\n", n);
  VEXO_INFO("Core::incomingRequest", "incomingRequest: decoding auth header\n");
  auth_header_t h;
  if (n < static_cast<int32_t>(kAuthHeaderSize) || !parseAuthHeader(raw, static_cast<size_t>(n), h)) {
    VEXO_WARN("Core::incomingRequest", "incomingRequest: not enough data after wait ready=%d need=%d\n", n,
              static_cast<int>(kAuthHeaderSize));
    return -3;
  }
  VEXO_INFO("Core::incomingRequest",
            "incomingRequest: decoded sid=%llu din=%llu features=0x%X sklen=%u x=%u proto=%u codec=%u crc=0x%X "
            "calculated_crc=0x%X\n",
            static_cast<unsigned long long>(h.sid), static_cast<unsigned long long>(h.din), h.features, h.sklen, h.x,
            h.proto, h.codec, h.crc, h.calculated_crc);
  VEXO_INFO("Core::incomingRequest", "incomingRequest: endianness=%s\n", "little");
  if (!h.crcOk()) {
    VEXO_ERROR("Core::incomingRequest", "incomingRequest: CRC ERROR expected=0x%X calculated=0x%X\n", h.crc,
               h.calculated_crc);
    return -3;
  }
  VEXO_INFO("Core::incomingRequest", "incomingRequest: crc ok, checking node mapping\n");

  const uint8_t policy = acceptPolicy_.load();
  const bool negotiating = negotiation_.network_negotiation.load();
  const uint64_t localDin = din_.load();
  const bool known = nodes_.contains(h.din);
  const uint64_t R = known ? h.din : nodes_.resolvePartialDin(h.din, 0);
  const bool mapped = known || R != 0;
  VEXO_INFO("Core::incomingRequest",
            "incomingRequest: mapping status isKnown=%d remote_din=%llu isUserPartMapped=%d node_is_mapped=%d "
            "network_in_negotiation=%d policy=%u\n",
            known, static_cast<unsigned long long>(R), R != 0, mapped, negotiating, policy);
  if (!known) {
    if (policy == trust_all) {
      VEXO_INFO("Core::incomingRequest", "incomingRequest: calling unknownDIN for din=%llu sid=%llu\n",
                static_cast<unsigned long long>(h.din), static_cast<unsigned long long>(h.sid));
      if (unknownDIN(h) != 0) {
        VEXO_WARN("Core::incomingRequest", "incomingRequest: unknownDIN failed for din=%llu sid=%llu\n",
                  static_cast<unsigned long long>(h.din), static_cast<unsigned long long>(h.sid));
      } else {
        VEXO_INFO("Core::incomingRequest", "incomingRequest: unknownDIN ok, adding temporary node din=%llu\n",
                  static_cast<unsigned long long>(h.din));
        nodes_.addNode(h.din);
      }
    } else if (!mapped && !negotiating) {
      VEXO_WARN("Core::incomingRequest",
                "[ACCEPTANCE_POLICY] A remote node %llu tried to comunicate with us but it's not mapped: %llu\n",
                static_cast<unsigned long long>(h.din), static_cast<unsigned long long>(h.sid));
      return -3;
    }
  }
  if (h.sid == sid_.load()) {
    if (!mapped && (policy & kTrustSameNetworkBit) == 0 && policy != trust_all) {
      VEXO_WARN("Core::incomingRequest",
                "[ACCEPTANCE_POLICY] A remote node %llu of the same network tried to comunicate with us but it's "
                "not mapped: %llu\n",
                static_cast<unsigned long long>(h.din), static_cast<unsigned long long>(h.sid));
      return -3;
    }
    if (lock_.load() != 0) {
      VEXO_WARN("Core::incomingRequest", "incomingRequest: local node locked, copying skey and rejecting din=%llu sklen=%u\n",
                static_cast<unsigned long long>(h.din), h.sklen);
      std::lock_guard<std::mutex> k(skeyMutex_);
      const size_t len = std::min<size_t>({h.sklen, kSecurityKeySize, h.key_received});
      std::memcpy(skey_, h.key, len);
      return -3;
    }
  }
  if (!nodes_.contains(h.din) && R == 0) {
    VEXO_INFO("Core::incomingRequest", "incomingRequest: adding new node din=%llu\n",
              static_cast<unsigned long long>(h.din));
    nodes_.addNode(h.din);
  }
  VEXO_INFO("Core::incomingRequest", "incomingRequest: updating node sid din=%llu sid=%llu\n",
            static_cast<unsigned long long>(h.din), static_cast<unsigned long long>(h.sid));
  nodes_.setNodeSid(h.din, h.sid);
  if (R == 0) {
    VEXO_INFO("Core::incomingRequest", "incomingRequest: getting node by din=%llu\n",
              static_cast<unsigned long long>(h.din));
  }
  NodeRef node = nodes_.find(R != 0 ? R : h.din);
  VEXO_INFO("Core::incomingRequest", "incomingRequest: xnode=%p for din=%llu\n", static_cast<void*>(node.get()),
            static_cast<unsigned long long>(h.din));
  if (node == nullptr) return -4;
  if (h.features & 1u) {
    VEXO_INFO("Core::incomingRequest", "incomingRequest: copying remote features=0x%X to node=%p\n", h.features,
              static_cast<void*>(node.get()));
    node->features.store(h.features);
  }

  if (pool_.hasLink(h.din, driverIndex)) {
    // The peer opens a new connection only when it holds no usable one, so
    // the newest connection wins: the existing context moves over to it. The
    // old one is kept readable until its peer closes it.
    VEXO_WARN("Core::incomingRequest", "Channel context already exists for DIN %llu, driver %u, sub %u\n",
              static_cast<unsigned long long>(h.din), driverIndex, sub);
    ChannelContext* existing = nullptr;
    for (uint32_t i = 0; i < pool_.count(); ++i) {
      ChannelContext* c = pool_.at(i);
      auto k = c ? c->linkKey() : std::nullopt;
      if (k && k->din == h.din && k->driverIndex == driverIndex) {
        existing = c;
        break;
      }
    }
    if (existing != nullptr) {
      const std::optional<LinkKey> old = existing->linkKey();
      std::shared_ptr<IProtocol> oldProtocol = existing->protocol();
      std::unique_ptr<IProtocol> fresh = makeProtocol(h.din, d, sub, &node->features);
      // What the peer sent on the older connection comes first.
      if (old && old->sub != sub && oldProtocol) fresh->setPredecessor(oldProtocol);
      {
        std::lock_guard<std::recursive_mutex> ch(channelMutex_);
        pool_.attachLink(*existing, h.din, driverIndex, sub, std::move(fresh));
      }
      // The old number may already serve someone else if the driver freed it.
      const bool reused = old && (subAttached(driverIndex, old->sub) ||
                                  std::any_of(pendingHandshakes_.begin(), pendingHandshakes_.end(),
                                              [&](const PendingHandshake& p) {
                                                return p.driverIndex == driverIndex && p.sub == old->sub;
                                              }));
      if (old && old->sub != sub && !reused) keepReadable(*node, *old, std::move(oldProtocol), *d);
    }
  } else {
    ChannelContext* target = nullptr;
    if (R != 0) {
      ChannelContext* closedIncoming = nullptr;
      for (uint16_t i : node->channels()) {
        ChannelContext* c = pool_.at(i);
        if (c == nullptr || c->isOpen() || c->link != d->get_link()) continue;
        if (c->mapped) {
          target = c;
          break;
        }
        if (closedIncoming == nullptr) closedIncoming = c;
      }
      // A stored peer that once reached us by a connection of its own, with
      // no address of it mapped here, is coming back: its old context takes
      // the new connection, or a new one is made.
      if (target == nullptr && known) target = closedIncoming;
    }
    if (target == nullptr && (R == 0 || known)) {
      VEXO_INFO("Core::incomingRequest", "Creating channel context for DIN %llu, driver %u, sub %u\n",
                static_cast<unsigned long long>(h.din), driverIndex, sub);
      if (!pool_.createContext(*node, h.proto, driverIndex, sub)) {
        VEXO_ERROR("Core::incomingRequest", "Failed to create channel context with DIN %llu\n",
                   static_cast<unsigned long long>(h.din));
        return -4;
      }
    } else {
      if (target == nullptr) {
        VEXO_ERROR("Core::incomingRequest", "Failed to find mapped channel context for DIN %llu, driver %u, sub %u\n",
                   static_cast<unsigned long long>(R), driverIndex, sub);
        return -4;
      }
      if (h.proto != kAuthProtoFixHbV3) {
        VEXO_WARN("Core::incomingRequest", "Protocol %u is not supported for mapped channel context\n", h.proto);
        return -4;
      }
      VEXO_INFO("Core::incomingRequest", "Opening mapped channel context for DIN %llu, driver %u, sub %u\n",
                static_cast<unsigned long long>(h.din), driverIndex, sub);
      {
        std::lock_guard<std::recursive_mutex> ch(channelMutex_);
        pool_.attachLink(*target, h.din, driverIndex, sub, makeProtocol(h.din, d, sub, &node->features));
      }
      VEXO_WARN("Core::incomingRequest", "Channel context already exists for DIN %llu, driver %u, sub %u\n",
                static_cast<unsigned long long>(h.din), driverIndex, sub);
    }
  }

  VEXO_INFO("Core::incomingRequest", "incomingRequest: sendNodeFeatures condition local_din=%llu legacy=%d\n",
            static_cast<unsigned long long>(localDin), (h.features & 1u) == 0);
  if (localDin != 0 && (h.features & 1u)) {
    VEXO_INFO("Core::incomingRequest", "incomingRequest: calling sendNodeFeatures din=%llu\n",
              static_cast<unsigned long long>(h.din));
    sendNodeFeatures(h.din);
    VEXO_INFO("Core::incomingRequest", "incomingRequest: sendNodeFeatures completed din=%llu\n",
              static_cast<unsigned long long>(h.din));
  }
  VEXO_INFO("Core::incomingRequest", "incomingRequest: trigger event condition network_in_negotiation=%d auth_din=%llu\n",
            negotiating, static_cast<unsigned long long>(h.din));
  if (!(negotiating && h.din == 0)) {
    VEXO_INFO("Core::incomingRequest", "incomingRequest: triggering _VEXO_NEW_DIN_ACCEPTED din=%llu\n",
              static_cast<unsigned long long>(h.din));
    triggerEvent(EVENT_DIN_ACCEPTED, h.din, 0, 0);
    VEXO_INFO("Core::incomingRequest", "incomingRequest: triggerEvent completed din=%llu\n",
              static_cast<unsigned long long>(h.din));
  }
  VEXO_INFO("Core::incomingRequest", "incomingRequest: completed successfully din=%llu\n",
            static_cast<unsigned long long>(h.din));
  return 0;
}

void Core::keepReadable(VexoNode& node, const LinkKey& key, std::shared_ptr<IProtocol> protocol, IDriver& driver) {
  // Both ends may open a connection at the same moment, and each then takes
  // the other's as the newest: closing the older one would lose what is
  // already on its way. It stays readable until its peer closes it (the
  // driver then reports it), in a closed incoming context of the node when
  // there is one, so reconnects do not grow the pool.
  ChannelContext* spare = nullptr;
  for (uint16_t i : node.channels()) {
    ChannelContext* c = pool_.at(i);
    if (c != nullptr && !c->mapped && !c->isOpen() && c->link == driver.get_link()) {
      spare = c;
      break;
    }
  }
  std::lock_guard<std::recursive_mutex> ch(channelMutex_);
  if (spare == nullptr) {
    const uint16_t index = pool_.append(ChannelPool::contextFromIncoming(driver.get_link()));
    if (index == kNoChannel || protocol == nullptr) {
      driver.close_sub(key.sub);
      return;
    }
    node.addChannel(index);
    spare = pool_.at(index);
    spare->peer.store(node.din());
  }
  spare->adopt(key, std::move(protocol));
}

// --- receive loop ----------------------------------------------------------

namespace {
// Messages taken from one channel in one pass before the next channel's turn.
constexpr int kMessagesPerChannelPass = 64;
}  // namespace

bool Core::userDataPaused() const {
  if (userDataHolds_.load(std::memory_order_relaxed) > 0) return true;
  return statistics().get(_cor_rx_buffer_size) >= static_cast<int32_t>(options_.ddo_rx_buffer_size.load());
}

void Core::holdUserData() { userDataHolds_.fetch_add(1); }

void Core::releaseUserData() {
  int32_t n = userDataHolds_.load();
  while (n > 0 && !userDataHolds_.compare_exchange_weak(n, n - 1)) {
  }
}

vexo_error_t Core::recvDME(bool* progress) {
  if (acceptPolicy_.load() == trust_none) return ERROR_NONE;
  // Over the receive budget, channels whose next message is user data are
  // not read (the peers' TCP windows fill up and they wait); everything else
  // is served. Looked at once per pass.
  const bool paused = userDataPaused();
  // Connections that left their context still hold messages older than
  // anything their peer sent on a newer one: they go first.
  if (retiredPending_.load(std::memory_order_acquire)) {
    std::lock_guard<std::recursive_mutex> ch(channelMutex_);
    for (Retired& r : retired_) {
      // Its slot is gone: only what it holds is left to decode.
      if (!r.ownsSub) r.protocol->detach();
      draining_.push_back(std::move(r));
    }
    retired_.clear();
    retiredPending_.store(false, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < draining_.size();) {
    Retired& r = draining_[i];
    receiveFrom(*r.ctx, r.protocol, paused, progress);
    IProtocol& p = *r.protocol;
    // Read to its end: the peer closed it, it broke, or it has nothing more
    // to give within the time a message may stall.
    const bool over = p.framingError() || p.ended() ||
                      (!p.messageBuffered() && platform::monotonicMs() - p.lastArrivalMs() >= kIncompleteMessagePatienceMs);
    if (over) {
      if (r.ownsSub) {
        if (IDriver* d = drivers_.findDriver(r.key.driverIndex)) d->close_sub_gen(r.key.sub, r.protocol->subGeneration());
      }
      draining_.erase(draining_.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  const uint32_t n = pool_.count();
  for (uint32_t i = 0; i < n; ++i) {
    ChannelContext* ctx = pool_.at(i);
    if (ctx == nullptr) continue;
    std::shared_ptr<IProtocol> p = ctx->protocol();
    if (p == nullptr) continue;
    receiveFrom(*ctx, p, paused, progress);
    if (p->framingError()) {
      closeChannel(*ctx, p.get(), "framing error");
    } else if (p->ended()) {
      closeChannel(*ctx, p.get(), "closed by peer");
    }
  }
  return ERROR_NONE;
}

void Core::receiveFrom(ChannelContext& ctx, const std::shared_ptr<IProtocol>& p, bool paused, bool* progress) {
  // A newer connection of a peer waits until the older one is read to its end.
  if (p->waitsForPredecessor()) return;
  for (int k = 0; k < kMessagesPerChannelPass; ++k) {
    if (paused && p->userDataNext()) {
      p->holdReading();
      return;
    }
    // One read per pass; then only what that read brought.
    if (!p->protocolDecodeNext(k == 0, !paused)) return;
    if (progress) *progress = true;
    // The decode object itself is handled: nothing else decodes on this
    // protocol meanwhile, and its next decode comes after.
    DME* m = p->protocolGetDME();
    IProtocol* const outer = rxProtocol_;  // a handler may step the engine itself
    rxProtocol_ = p.get();
    handleReceived(ctx, *m);
    rxProtocol_ = outer;
    // A decode object ORs each header's flags into the ones it holds; a flag
    // belongs to one message only.
    m->setFlags(0);
    if (p->framingError()) return;
  }
}

std::shared_ptr<IProtocol> Core::receivingProtocol(ChannelContext& ctx) {
  // The protocol the message came from, even when its context has let go of
  // it meanwhile (a connection read to its end after it was replaced).
  if (rxProtocol_ != nullptr) return std::shared_ptr<IProtocol>(std::shared_ptr<IProtocol>(), rxProtocol_);
  return ctx.protocol();
}

void Core::retireChannel(ChannelContext& ctx, const std::shared_ptr<IProtocol>& failed, bool ownsSub,
                         const char* why) {
  std::optional<LinkKey> key;
  {
    std::lock_guard<std::recursive_mutex> ch(channelMutex_);
    const std::shared_ptr<IProtocol> current = ctx.protocol();
    if (current == nullptr || current != failed) return;
    key = ctx.linkKey();
    ctx.releaseLinkKey();
    if (!key) return;
    retired_.push_back(Retired{&ctx, failed, *key, ownsSub});
    retiredPending_.store(true, std::memory_order_release);
  }
  VEXO_WARN("Core::closeChannel", "Closed channel to DIN %llu (drv: %u, sub: %u): %s\n",
            static_cast<unsigned long long>(key->din), key->driverIndex, key->sub, why);
}

void Core::handleReceived(ChannelContext& ctx, DME& msg) {
  DME* const m = &msg;
  const uint64_t localDin = din_.load();
  const uint64_t origin = m->getOrigin();
  if (m->ackRequested() && m->getDestination() == localDin) {
    VEXO_INFO("Core::recvDME", "Received ack request from DIN: %llu\n", static_cast<unsigned long long>(origin));
    DME_ACK ack(kTypesetAck, origin);
    ack.setOrigin(localDin);
    ack.computeChecksum();
    sendDME(ack);
  }
  {
    NodeRef node = nodes_.find(origin);
    if (node != nullptr && node->channelCount() > 0) {
      pool_.updateLinkQuality(*node, timeSync_.isSynced(origin), m->getReceiveTime(), m->getTimestamp(),
                              platform::nowMs());
      node->resetRetry();
    }
    if (!negotiation_.network_negotiation.load()) {
      const uint64_t dest = m->getDestination();
      const bool toLocal = dest == localDin || (isPartialDin(dest) && dest == (localDin >> 48));
      if (toLocal && node != nullptr) m->setDestination(localDin);
    }
  }
  const vexo_error_t r = hasTemporalPart(sid_.load()) ? networkRecvDME(ctx, *m) : privateRecvDME(ctx, *m);
  if (r == ERROR_NONE) {
    // A message passed on towards others teaches the way back to its origin
    // (one delivered here learned it before it was handled, in deliver).
    const uint64_t o = m->getBridge();
    if (!negotiation_.network_negotiation.load() && learnRoute(origin, o)) {
      VEXO_INFO("Core::recvDME", "Mapping throught following nodes...");
    }
    VEXO_INFO("Core::recvDME", "from_din=%llu ; bridge_din=%llu", static_cast<unsigned long long>(origin >> 48),
              static_cast<unsigned long long>(o >> 48));
  }
}

vexo_error_t Core::privateRecvDME(ChannelContext& ctx, DME& m) {
  const uint64_t localDin = din_.load();
  const uint64_t origin = m.getOrigin();
  const uint64_t dest = m.getDestination();
  const bool toUs = dest == localDin || (dest >> 48) == (localDin >> 48);
  bool K;
  uint64_t r;
  {
    K = nodes_.contains(origin);
    r = K ? origin : nodes_.resolvePartialDin(origin, 0);
  }
  const uint8_t policy = acceptPolicy_.load();
  if (toUs && (K || r != 0 || negotiation_.network_negotiation.load())) {
    if (dmeCategoryOf(m) == DME_CATEGORY_USR &&
        timeSync_.hasToSync(r, m.getTimestamp(), m.getReceiveTime(), localDin, sid_.load()) &&
        !timeSync_.hasOffset(r) && timeSync_.claimSyncStart(r)) {
      VEXO_WARN("Core::privateRecvDME", "ATS: need to sync with din %ld. Packet typeset: %ld\n", static_cast<long>(r),
                static_cast<long>(m.getTypeset()));
      timeSync_.setSyncState(TimeSyncManager::SyncKind::Start, origin);
      sendATSStage(_ATS_SYNC_STATE_STAGE_1, r);
    }
    return deliver(ctx, m);
  }
  if (toUs && policy != trust_none) {
    VEXO_WARN("Core::privateRecvDME",
              "Received DME from unknown din %llu, but accepting it due to accept_request_policy different from "
              "trust_none\n",
              static_cast<unsigned long long>(origin));
    return deliver(ctx, m);
  }
  if (!toUs && K) {
    VEXO_WARN("Core::privateRecvDME", "DME_USR not destinated to me %llu, from din: %llu. Route to %llu\n",
              static_cast<unsigned long long>(localDin), static_cast<unsigned long long>(origin),
              static_cast<unsigned long long>(dest));
    return forward(ctx, true);
  }
  if (!toUs && r == 0 && policy != trust_none) {
    VEXO_WARN("Core::privateRecvDME",
              "DME_USR not destinated to me %llu, from uknown din: %llu. Route to %llu\n because "
              "accept_request_policy is not trust_none",
              static_cast<unsigned long long>(localDin), static_cast<unsigned long long>(origin),
              static_cast<unsigned long long>(dest));
    return forward(ctx, false);
  }
  VEXO_WARN("Core::privateRecvDME", "DME from din %llu dropped. Not destinated to me %llu and unknown node %llu\n",
            static_cast<unsigned long long>(origin), static_cast<unsigned long long>(localDin),
            static_cast<unsigned long long>(dest));
  dropUnroutable(ctx);
  return ERROR_DIN_UNKNOWN;
}

vexo_error_t Core::networkRecvDME(ChannelContext& ctx, DME& m) {
  const uint64_t localDin = din_.load();
  const uint64_t origin = m.getOrigin();
  const uint64_t dest = m.getDestination();
  const bool toUs = dest == localDin || (dest >> 48) == (localDin >> 48);
  const bool known = isKnownNode(origin);
  const bool negotiating = negotiation_.network_negotiation.load();
  // An origin not known yet that speaks to us through a bridge we know is
  // handled here, reached through that bridge (deliver learns the route).
  const uint64_t bridge = m.getBridge();
  const bool bridged = toUs && !known && !negotiating && bridge != 0 && bridge != origin && nodes_.contains(bridge);
  if (toUs && (known || negotiating || bridged)) {
    if (dmeCategoryOf(m) == DME_CATEGORY_USR &&
        timeSync_.hasToSync(origin, m.getTimestamp(), m.getReceiveTime(), localDin, sid_.load())) {
      if (timeSync_.isPending(origin) || timeSync_.hasOffset(origin) || negotiating) {
        netInSync_.store(false);
      } else if (timeSync_.claimSyncStart(origin)) {
        VEXO_WARN("Core::networkRecvDME", "ATS: need to sync with din %ld. Packet typeset: %ld\n",
                  static_cast<long>(origin), static_cast<long>(m.getTypeset()));
        timeSync_.setSyncState(TimeSyncManager::SyncKind::Start, origin);
        sendATSStage(_ATS_SYNC_STATE_STAGE_1, origin);
      }
    }
    return deliver(ctx, m);
  }
  if (!isKnownNode(dest)) {
    VEXO_ERROR("Core::networkRecvDME", "DME_USR not destinated to me, from din: %llu. Unable to route to %llu\n",
               static_cast<unsigned long long>(origin), static_cast<unsigned long long>(dest));
    dropUnroutable(ctx);
    return ERROR_DIN_UNKNOWN;
  }
  VEXO_WARN("Core::networkRecvDME", "DME_USR not destinated to me %llu, from din: %llu. Route to %llu\n",
            static_cast<unsigned long long>(localDin), static_cast<unsigned long long>(origin),
            static_cast<unsigned long long>(dest));
  return forward(ctx, true);
}

vexo_error_t Core::deliver(ChannelContext& ctx, const DME& header) {
  // The payload is already buffered whole: decoding it never waits. Only the
  // receiving thread decodes on a channel, and the reference keeps the
  // protocol alive if the channel is replaced meanwhile.
  std::shared_ptr<IProtocol> p = receivingProtocol(ctx);
  if (p == nullptr || !p->protocolDecodePayload()) return ERROR_INVALID_DME;
  DME* dme = p->protocolGetDME();
  // A partial destination completed by the receive path stays completed.
  dme->setDestination(header.getDestination());
  // The way back to an origin heard through a bridge is learned before the
  // message is handled: its answer (a clock-sync stage, a reply) must reach
  // the origin, and its data needs the origin's node.
  if (!negotiation_.network_negotiation.load()) learnRoute(dme->getOrigin(), dme->getBridge());
  if (parseDME(dme) != ERROR_NONE) {
    VEXO_ERROR("Core::deliver", "Error processing DME from din %ld\n", static_cast<long>(dme->getOrigin()));
  } else {
    statistics().add(_cor_dme_received, 1);
  }
  return ERROR_NONE;
}

vexo_error_t Core::forward(ChannelContext& ctx, bool count) {
  std::shared_ptr<IProtocol> p = receivingProtocol(ctx);
  if (p == nullptr || !p->protocolDecodePayload()) return ERROR_INVALID_DME;
  enqueueDME(p->protocolGetDME()->clone());
  if (count) statistics().add(_cor_dme_routed, 1);
  return ERROR_NONE;
}

void Core::dropUnroutable(ChannelContext& ctx) {
  if (std::shared_ptr<IProtocol> p = receivingProtocol(ctx)) p->discardPayload();
}

bool Core::learnRoute(uint64_t din, uint64_t bridge) {
  // A direct message names its own channel: nothing to learn.
  if (bridge == 0 || din == bridge || din == din_.load()) return false;
  NodeRef via = nodes_.find(bridge);
  NodeRef node = nodes_.find(din);
  if (via != nullptr && node != nullptr) {
    bool held = true;
    for (uint16_t index : via->channels()) held = held && node->hasChannel(index);
    if (held) return false;
  }
  return nodes_.mapToNode(din, bridge) == ERROR_NONE;
}

}  // namespace vexo
