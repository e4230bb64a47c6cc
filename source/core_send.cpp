// The send path: destination resolution, backoff, the time-sync gate, channel
// choice with opening on demand and fallback, and the final encode.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core.h"
#include "dme/dme_ack.h"
#include "dme/dme_ats.h"
#include "dme/dme_ftc.h"
#include "dme/dme_sys.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "logger.h"
#include "platform/platform.h"
#include "protocols/vexo_fixhb_v3.h"

namespace vexo {

namespace {
bool isUserData(const DME& dme) { return dmeCategoryOf(dme) == DME_CATEGORY_USR; }
bool isAts(const DME& dme) { return dmeCategoryOf(dme) == DME_CATEGORY_ATS; }
}  // namespace

bool Core::isKnownNode(uint64_t din) {
  return nodes_.contains(din) || nodes_.resolvePartialDin(din, 0) != 0;
}

vexo_error_t Core::destinationKnown(const DME& dme) {
  return isKnownNode(dme.getDestination()) ? ERROR_NONE : ERROR_DIN_UNKNOWN;
}

int32_t Core::sendDME(DME& dme) {
  uint64_t dest = dme.getDestination();
  if (drivers_.driverCount() == 0) return ERROR_CHANNEL_FAILURE;

  const uint64_t localDin = din_.load();
  if (!nodes_.contains(dest) && (!hasTemporalPart(dest) || dest >= kUserPartLimit)) dest >>= 48;
  if (isPartialDin(dest)) {
    dest = nodes_.resolvePartialDin(dest, 0);
    if (dest == 0) return ERROR_DIN_UNKNOWN;
    dme.setDestination(dest);
  }
  NodeRef node = nodes_.find(dest);
  if (node == nullptr) return ERROR_DIN_UNKNOWN;

  if (dme.isDestination(localDin)) {
    VEXO_INFO("Core::sendDME", "Processing local DME type %llu\n",
              static_cast<unsigned long long>(dme.getTypeset()));
    parseDME(&dme);
    return ERROR_NONE;
  }

  const bool user = isUserData(dme);
  const bool backoffPolicy = ddoPolicy_.load() == ddo_policy_exponential_backoff_retry_on_failure;
  if (backoffPolicy && user) {
    if (negotiation_.network_negotiation.load()) return SEND_DEFERRED;
    if (node->isBackingOff(platform::nowMs())) return SEND_DEFERRED;
  }

  if (timeSync_.isPending(dest) && !isAts(dme) && !negotiation_.network_negotiation.load()) {
    return ERROR_ATS_NOT_SYNCED;
  }

  vexo_error_t r = ERROR_NONE;
  if (!hasTemporalPart(sid_.load())) r = privateSendPrecodition(dme);
  vexo_error_t r2 = ERROR_NONE;
  if (r == ERROR_NONE) r2 = channelsDME(dme, *node);

  // The TX byte and message counts are released when a message leaves the
  // queue, not here: direct sends were never charged.
  if (r == ERROR_NONE && r2 == ERROR_NONE) return ERROR_NONE;
  if (user && backoffPolicy) node->calculateNextRetryTime();
  if (r != ERROR_NONE) return r;
  VEXO_WARN("Core::sendDME", "No driver found for the din: %llu\n", static_cast<unsigned long long>(dest));
  return ERROR_CHANNEL_FAILURE;
}

vexo_error_t Core::privateSendPrecodition(DME& dme) {
  if ((sid_.load() == 0 || din_.load() == 0) && !negotiation_.network_negotiation.load()) {
    return ERROR_CORE_STOPPED;
  }
  if (dme.getOrigin() != din_.load() || !isUserData(dme)) return ERROR_NONE;
  const uint64_t dest = dme.getDestination();
  if (timeSync_.isSynced(dest)) return ERROR_NONE;
  if (timeSync_.isPending(dest)) return ERROR_ATS_NOT_SYNCED;
  VEXO_WARN("Core::privateSendPrecodition", "ATS not synced, DME_USR to %ld not send\nStarting ATS sync\n",
            static_cast<long>(dest));
  timeSync_.setSyncState(TimeSyncManager::SyncKind::Start, dest);
  const int32_t r = sendATSStage(_ATS_SYNC_STATE_STAGE_1, dest);
  if (r == ERROR_CHANNEL_FAILURE) {
    // The peer cannot be reached: no sync is on its way, so nothing waits
    // for one. The data fails now and its policy decides.
    scheduler_.expireEvents(kAtsEventKey, dest);
    return ERROR_CHANNEL_FAILURE;
  }
  return ERROR_ATS_NOT_SYNCED;
}

vexo_error_t Core::channelsDME(DME& dme, VexoNode& node) {
  const bool negotiating = negotiation_.network_negotiation.load();
  const uint16_t p = negotiation_.connecting_to_network.load()
                         ? node.preferChannelOnLink(static_cast<link_t>(negotiation_.din_linked_in_processing.load()))
                         : node.getPreferredChannel();
  if (p != kNoChannel) {
    ChannelContext* ctx = pool_.at(p);
    if (ctx != nullptr) {
      if (!negotiating && !isAts(dme) && platform::nowMs() - ctx->last_rx.load() > kAckSilenceMs &&
          ctx->ack_suppressed.load() == 0) {
        dme.setFlags(dme.getFlags() | kDmeFlagAckRequest);
      }
      if (!negotiating && !ctx->isOpen() && !ctx->mapped) {
        // An accepted connection that has closed: only its peer can open it
        // again, so it is no choice until then and the other channels are tried.
        ctx->markUnusable();
        node.setPreferredChannel(kNoChannel);
      } else if (!negotiating && !ctx->isOpen()) {
        VEXO_INFO("Core::channelsDME",
                  "Preferred channel index %d for DIN %llu has never been opened. Attempting to open it\n", p,
                  static_cast<unsigned long long>(node.din()));
        if (openChannel(node, p) < 0) {
          ctx->markUnusable();
          // The choice would otherwise stick to a link that cannot be opened.
          node.setPreferredChannel(kNoChannel);
          VEXO_WARN("Core::channelsDME",
                    "Failed to open channel for link index %d to DIN %llu. Marking link as unusable\n", p,
                    static_cast<unsigned long long>(node.din()));
          return ERROR_CHANNEL_FAILURE;
        }
        if (tryChannel(dme, node, p)) return ERROR_NONE;
      } else if (ctx->isOpen()) {
        if (tryChannel(dme, node, p)) {
          VEXO_WARN("Core::channelsDME", "Sent DME type %u to DIN %llu through preferred channel index %d\n",
                    dme.getTypeset(), static_cast<unsigned long long>(node.din()), p);
          return ERROR_NONE;
        }
      }
    }
  }
  // During a join the preferred channel is not opened for itself, but it
  // stays a candidate: a joiner heard by discovery has no other channel.
  const bool preferredTried = p != kNoChannel && !(negotiating && pool_.at(p) != nullptr && !pool_.at(p)->isOpen());
  for (uint16_t i : node.channels()) {
    if ((i == p && preferredTried) || pool_.at(i) == nullptr) continue;
    if (tryChannel(dme, node, i)) return ERROR_NONE;
  }
  VEXO_WARN("Core::channelsDME", "Failed to send DME type %u to DIN %llu through any channel\n", dme.getTypeset(),
            static_cast<unsigned long long>(node.din()));
  return ERROR_CHANNEL_FAILURE;
}

bool Core::tryChannel(DME& dme, VexoNode& node, uint16_t index) {
  ChannelContext* c = pool_.at(index);
  if (c == nullptr) return false;
  if (!c->isOpen() && c->mapped) {
    VEXO_INFO("Core::channelsDME::<lambda_1>::operator ()",
              "Channel index %d for DIN %llu is not open. Attempting to open it\n", index,
              static_cast<unsigned long long>(node.din()));
    if (openChannel(node, index) < 1) {
      VEXO_WARN("Core::channelsDME::<lambda_1>::operator ()", "Failed to open channel for link index %d to DIN %llu\n",
                index, static_cast<unsigned long long>(node.din()));
      return false;
    }
    std::printf("Opened channel for link index %d to DIN %llu\n", index, static_cast<unsigned long long>(node.din()));
  }
  return finalizeSending(dme, c) == ERROR_NONE;
}

int32_t Core::openChannel(VexoNode& node, uint16_t index) {
  if (index == kNoChannel) {
    std::printf("Channel context %u not found\n", index);
    return -2;
  }
  ChannelContext* ctx = pool_.at(index);
  pool_.printListing(ctx, drivers_.driverCount());
  if (ctx != nullptr) {
    const uint32_t n = drivers_.driverCount();
    for (uint32_t i = 0; i <= n; ++i) {
      IDriver* d = drivers_.findDriver(i);
      if (ctx->mapped && d != nullptr && d->is_enabled() && ctx->link == d->get_link() && node.addChannel(index) &&
          requestNewChannel(node, static_cast<int32_t>(i), *d, index)) {
        return static_cast<int32_t>(i);
      }
    }
  }
  std::printf("Failed to open channel for DIN %llu on channel index %u\n", static_cast<unsigned long long>(node.din()),
              index);
  return -1;
}

bool Core::requestNewChannel(VexoNode& node, int32_t driverIndex, IDriver& driver, uint16_t index) {
  VEXO_INFO("Core::requestNewChannel", "New channel requested\n");
  uint8_t header[kAuthHeaderSize];
  buildAuthHeader(sid_.load(), din_.load(), features_.load(), header);
  uint16_t p = kNoChannel;
  if (index == kNoChannel) {
    p = node.preferChannelOnLink(driver.get_link());
  } else {
    // The context asked for, not just the last one on the link: a node mapped
    // with two addresses on one link must be reachable through either.
    const ChannelContext* asked = pool_.at(index);
    if (asked != nullptr && asked->link == driver.get_link() && node.hasChannel(index)) p = index;
    node.setPreferredChannel(p);
  }
  ChannelContext* ctx = p != kNoChannel ? pool_.at(p) : nullptr;
  uint32_t sub = 0;
  if (ctx == nullptr || driver.open_sub(&ctx->uri, &sub) != 0) {
    VEXO_ERROR("Core::requestNewChannel", "Unable to open a channel with link %d and din %llu\n", driver.get_link(),
               static_cast<unsigned long long>(node.din()));
    return false;
  }
  // The header leaves before the context is published as open, so no message
  // sent from another thread can overtake it.
  if (driver.write(sub, header, kAuthHeaderSize) != static_cast<int32_t>(kAuthHeaderSize)) {
    driver.close_sub(sub);
    VEXO_ERROR("Core::requestNewChannel", "Failed to send message with the opened channel\n");
    return false;
  }
  std::optional<LinkKey> previous;
  // Opened for a node behind a bridge, the channel still leads to the bridge.
  const uint64_t far = ctx->peer.load() != 0 ? ctx->peer.load() : node.din();
  {
    // The receive thread must not be inside the protocol being replaced.
    std::lock_guard<std::recursive_mutex> ch(channelMutex_);
    previous = ctx->linkKey();
    pool_.attachLink(*ctx, far, static_cast<uint32_t>(driverIndex), sub, makeProtocol(far, &driver, sub, nullptr));
  }
  // Another thread opened the same context meanwhile: as on the accepting
  // side, the newest connection wins and the other one is closed.
  if (previous && (previous->driverIndex != static_cast<uint32_t>(driverIndex) || previous->sub != sub) &&
      !subAttached(previous->driverIndex, previous->sub)) {
    if (IDriver* d = drivers_.findDriver(previous->driverIndex)) d->close_sub(previous->sub);
  }
  return true;
}

vexo_error_t Core::finalizeSending(DME& dme, ChannelContext* ctx) {
  if (ctx == nullptr) return ERROR_CHANNEL_FAILURE;
  std::shared_ptr<IProtocol> proto = ctx->protocol();
  const std::optional<LinkKey> key = ctx->linkKey();
  if (proto == nullptr || !key) return ERROR_CHANNEL_FAILURE;

  if (dme.getTypeset() == _ATS_SYNC_STATE_STAGE_1) {
    dme.setTimestamp(hasTemporalPart(sid_.load()) ? syncedTime() : platform::nowMs());
  } else {
    dme.setTimestamp(peerTimeOf(dme.getDestination()));
  }
  VEXO_INFO("Core::finalizeSending", "Trying to send DME type %u to DIN %llu through channel (drv: %u, sub: %u)\n",
            dme.getTypeset(), static_cast<unsigned long long>(dme.getDestination()), key->driverIndex, key->sub);
  IDriver* d = drivers_.findDriver(key->driverIndex);
  const bool driverOk = d != nullptr && d->has_open_subs();
  const bool encoded = proto->protocolEncode(&dme);
  if (driverOk && encoded) {
    if (PassWrites* pass = passWrites_; pass != nullptr && holdingSends()) {
      pass->last = proto.get();
      const bool known = std::any_of(pass->used.begin(), pass->used.end(),
                                     [&](const PassWrites::Used& u) { return u.proto == proto; });
      if (!known) pass->used.push_back(PassWrites::Used{proto, ctx});
    }
    ctx->markUsable();
    VEXO_INFO("Core::finalizeSending", "DME type %u spedito\n", dme.getTypeset());
    return ERROR_NONE;
  }
  VEXO_WARN("Core::finalizeSending",
            "Failed to send DME type %u to DIN %llu through channel (drv: %u, sub: %u). Closing channel\n",
            dme.getTypeset(), static_cast<unsigned long long>(dme.getDestination()), key->driverIndex, key->sub);
  // A stream that failed mid-message cannot carry another one: the next send
  // opens a new one. What the peer sent before it went is still read to its
  // end before the connection is closed.
  retireChannel(*ctx, proto, true, "send failure");
  return ERROR_CHANNEL_FAILURE;
}

bool Core::subAttached(uint32_t driverIndex, uint32_t sub) const {
  const uint32_t n = pool_.count();
  for (uint32_t i = 0; i < n; ++i) {
    const ChannelContext* c = pool_.at(i);
    const std::optional<LinkKey> k = c ? c->linkKey() : std::nullopt;
    if (k && k->driverIndex == driverIndex && k->sub == sub) return true;
  }
  return false;
}

void Core::closeChannel(ChannelContext& ctx, const IProtocol* failed, const char* why) {
  std::optional<LinkKey> key;
  {
    std::lock_guard<std::recursive_mutex> ch(channelMutex_);
    // A context re-attached since the failure names a live connection.
    const std::shared_ptr<IProtocol> current = ctx.protocol();
    if (current == nullptr || current.get() != failed) return;
    key = ctx.linkKey();
    ctx.releaseLinkKey();
  }
  if (!key) return;
  // Only the connection that failed: the slot may carry another one by now.
  if (IDriver* d = drivers_.findDriver(key->driverIndex)) d->close_sub_gen(key->sub, failed->subGeneration());
  VEXO_WARN("Core::closeChannel", "Closed channel to DIN %llu (drv: %u, sub: %u): %s\n",
            static_cast<unsigned long long>(key->din), key->driverIndex, key->sub, why);
}

void Core::sendNodeFeatures(uint64_t din) {
  DME_SYS msg(kTypesetNodeFeatures, din);
  msg.setOrigin(din_.load());
  msg.setValue(features_.load());
  const int32_t r = sendDME(msg);
  if (r != ERROR_NONE) {
    VEXO_ERROR("Core::sendNodeFeatures", "Error sending node features to din %llu. Error: %d\n",
               static_cast<unsigned long long>(din), r);
  } else {
    VEXO_INFO("Core::sendNodeFeatures", "Sent node features to din %llu\n", static_cast<unsigned long long>(din));
  }
}

int32_t Core::sendATSStage(uint16_t typeset, uint64_t din) {
  if (typeset == _ATS_SYNC_STATE_STAGE_1 && timeSync_.hasOffset(din)) typeset = _ATS_SYNC_STATE_STAGE_2;
  DME_ATS msg(typeset, din);
  msg.setOrigin(din_.load());
  const int stage = typeset - 0x8009;
  const int32_t r = sendDME(msg);
  if (r != ERROR_NONE) {
    VEXO_ERROR("Core::sendATSStage", "ATS: error sending stage %d to din %llu. Error: %d\n", stage,
               static_cast<unsigned long long>(din), r);
  } else {
    statistics().add(_ats_msg_decoded, 1);
    VEXO_INFO("Core::sendATSStage", "ATS: sent stage %d to din %llu\n", stage, static_cast<unsigned long long>(din));
  }
  return r;
}

int32_t Core::sendWhenSynced(DME& dme, uint64_t deadline) {
  int32_t r = sendDME(dme);
  while (r == ERROR_ATS_NOT_SYNCED) {
    const uint64_t dest = dme.getDestination();
    const uint64_t now = platform::monotonicMs();
    if (now >= deadline) break;
    if (!threadsRunning()) {
      bool progress = false;
      recvDME(&progress);
      sendStep();
      if (!progress) timeSync_.waitSettled(dest, 1);
    } else {
      timeSync_.waitSettled(dest, static_cast<uint32_t>(std::min<uint64_t>(deadline - now, kAwaitRecheckMs)));
    }
    if (timeSync_.isPending(dest)) continue;
    // Over: completed, or failed, in which case a user message starts
    // another one and the wait goes on within the deadline.
    r = sendDME(dme);
  }
  return r;
}

int32_t Core::sendFetchRQ(uint64_t din, uint64_t sid, uint8_t requestId) {
  DME_FTC msg(_VEXO_FETCHALL_RQ, din);
  msg.setOrigin(din_.load());
  msg.setRequester(din_.load());
  msg.setTtl(5);
  // The network travels as its user part (a bare network number as it is).
  msg.setSid(sid < kUserPartLimit ? (sid & kPartialMask) : sid >> 48);
  msg.setRequestId(requestId);
  const int32_t r = sendDME(msg);
  if (r != ERROR_NONE) {
    VEXO_WARN("Core::sendFetchRQ", "Unable to send fetch request to node: %llu\n", static_cast<unsigned long long>(din));
  } else {
    VEXO_INFO("Core::sendFetchRQ", "Sent fetch request for to node: %llu\n", static_cast<unsigned long long>(din));
  }
  return r;
}

}  // namespace vexo
