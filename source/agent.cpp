/*
 * Queues user DDOs for sending and files received ones per node, keeping byte and count totals in
 * the statistics counters. A push charges _cor_tx_buffer_size against the TX bound before building
 * its message, and every refusal after the charge gives it back. Received user DDOs add to
 * _cor_rx_buffer_count and _cor_rx_buffer_size, and each pull, node removal or unbind subtracts
 * what it takes away. parseDME sends system typesets to processSYSDME, which hands them to time
 * sync, routing and network handling. Pullers waiting in waitForDDO are woken by parseDME through
 * arrivalWaiters_ and arrivalCv_, and handlersMutex_ guards the per-typeset handlers and typeset
 * list.
 */
#include "agent.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "dme/dme_sys.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "functionalities/backup/backup_service.h"
#include "logger.h"
#include "platform/platform.h"

namespace vexo {

uint64_t Agent::normalise(uint64_t din) {
  // A known full din is returned unchanged. Partial dins and unknown full dins go through
  // resolvePartialDin, with the din itself passed as the second argument.
  if (isPartialDin(din) || !nodes().contains(din)) return nodes().resolvePartialDin(din, din);
  return din;
}

void Agent::setTypesetHandler(uint16_t typeset, std::function<void(uint64_t)> handler) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  // An empty function removes the entry, so parseDME falls back to EVENT_DDO_RECEIVED for that
  // typeset.
  if (handler) {
    typesetHandlers_[typeset] = std::move(handler);
  } else {
    typesetHandlers_.erase(typeset);
  }
}

std::vector<uint16_t> Agent::listTypesets() const {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  // Returns a copy, so the caller reads it without holding handlersMutex_.
  return typesets_;
}

// --- user data ---------------------------------------------------------------

vexo_error_t Agent::queueUserDDO(uint64_t din, const DDO& ddo) {
  // Checks run in this order: typeset, payload pointer, size, charge, destination. Only refusals
  // after the charge has been taken have to give it back.
  if (isSystemTypeset(ddo.getTypeset())) {
    VEXO_WARN("Agent::queueUserDDO", "Trying to send a system DDO as a user DDO\n");
    return ERROR_INVALID_USER_TYPESET;
  }
  const uint32_t size = ddo.getPayloadSize();
  if (size != 0 && ddo.getPayloadBuffer() == nullptr) {
    VEXO_WARN("Agent::queueUserDDO", "Trying to send a DDO with payload size > 0 but with null payload pointer\n");
    return ERROR_INVALID_DME;
  }
  if (size > maxPayloadSize()) {
    // A receiver would refuse the declared size and close the channel: the
    // data would be lost after the push said it was accepted.
    VEXO_WARN("Agent::queueUserDDO", "DDO payload size %u exceeds the maximum payload size %u\n", size,
              maxPayloadSize());
    return ERROR_INVALID_DME;
  }
  // The charge is the payload plus a fixed overhead: a 100-byte payload charges 100 +
  // kTxChargeOverhead. The size has already been bounded by maxPayloadSize at this point.
  const int32_t charge = static_cast<int32_t>(size + kTxChargeOverhead);
  // Check and charge are one step: pushes from two threads cannot both pass
  // the bound. A refusal below gives the charge back.
  if (!statistics().tryAdd(_cor_tx_buffer_size, charge, options().ddo_tx_buffer_size.load())) {
    VEXO_WARN("Agent::queueUserDDO", "Queue size exceeded. Cannot queue DDO with payload size %u\n", size);
    return ERROR_TX_QUEUE_FULL;
  }
  // The destination is checked after the charge, so an unknown partial din refunds it just below.
  if (isPartialDin(din)) {
    if (!isKnownNode(din)) {
      statistics().subtract(_cor_tx_buffer_size, charge);
      VEXO_WARN("Agent::queueUserDDO", "Trying to send DDO to unknown node with partial din %llu\n",
                static_cast<unsigned long long>(din));
      return ERROR_DIN_UNKNOWN;
    }
    din = nodes().resolvePartialDin(din, din);
  }
  auto msg = std::make_unique<DME_USR>(din, ddo);
  if (msg->getPayloadSize() != size) {  // the copy could not be allocated
    statistics().subtract(_cor_tx_buffer_size, charge);
    return ERROR_INVALID_DME;
  }
  // The message is stamped with the local din as its origin.
  msg->DDO::setOrigin(localDin());
  // The charge is passed along with the message to enqueueDME.
  return enqueueDME(std::move(msg), charge);
}

vexo_error_t Agent::queueUserPayloads(uint64_t din, uint16_t typeset, const PayloadRef* items, size_t n,
                                     uint32_t waitMs, size_t* accepted) {
  size_t done = 0;
  vexo_error_t r = ERROR_NONE;
  // Typeset and destination are checked once for the whole batch. A refusal here sets r, so the
  // loop queues nothing and accepted is 0.
  if (isSystemTypeset(typeset)) {
    VEXO_WARN("Agent::queueUserDDO", "Trying to send a system DDO as a user DDO\n");
    r = ERROR_INVALID_USER_TYPESET;
  } else if (isPartialDin(din)) {
    if (isKnownNode(din)) {
      din = nodes().resolvePartialDin(din, din);
    } else {
      VEXO_WARN("Agent::queueUserDDO", "Trying to send DDO to unknown node with partial din %llu\n",
                static_cast<unsigned long long>(din));
      r = ERROR_DIN_UNKNOWN;
    }
  }
  // With waitMs 0 the deadline equals now, so a full queue is refused at once without waiting.
  const uint64_t deadline = platform::monotonicMs() + waitMs;
  const uint64_t origin = localDin();
  // Built outside the TX lock, queued in runs so the send thread starts early.
  constexpr size_t kRun = 256;
  std::vector<std::unique_ptr<DME>> run;
  std::vector<int32_t> charges;
  auto queueRun = [&] {
    if (run.empty()) return;
    // done counts only items handed to enqueueDMEs. The next item's index is done + run.size(), so
    // items still being built are never skipped or counted twice.
    done += run.size();
    enqueueDMEs(run.data(), charges.data(), run.size());
    run.clear();
    charges.clear();
  };
  while (r == ERROR_NONE && done + run.size() < n) {
    const PayloadRef& p = items[done + run.size()];
    // The first bad item stops the loop. The items before it in run are still queued by the final
    // queueRun, so accepted equals the index of the refused item.
    if (p.size != 0 && p.data == nullptr) {
      r = ERROR_INVALID_DME;
      break;
    }
    if (p.size > maxPayloadSize()) {
      VEXO_WARN("Agent::queueUserDDO", "DDO payload size %u exceeds the maximum payload size %u\n", p.size,
                maxPayloadSize());
      r = ERROR_INVALID_DME;
      break;
    }
    const int32_t charge = static_cast<int32_t>(p.size + kTxChargeOverhead);
    if (!statistics().tryAdd(_cor_tx_buffer_size, charge, options().ddo_tx_buffer_size.load())) {
      // Only queued messages can make room when they leave.
      queueRun();
      const uint64_t now = platform::monotonicMs();
      // After a successful wait, continue retries tryAdd for the same item. If another pusher
      // takes the room first, it waits again until the deadline.
      if (now < deadline && waitForTxRoom(charge, static_cast<uint32_t>(deadline - now))) continue;
      VEXO_WARN("Agent::queueUserDDO", "Queue size exceeded. Cannot queue DDO with payload size %u\n", p.size);
      r = ERROR_TX_QUEUE_FULL;
      break;
    }
    auto msg = std::make_unique<DME_USR>(din, typeset);
    // setPayload returns the number of bytes it copied; any shortfall refunds this item's charge.
    if (msg->setPayload(p.data, p.size) != p.size) {  // the copy could not be allocated
      statistics().subtract(_cor_tx_buffer_size, charge);
      r = ERROR_INVALID_DME;
      break;
    }
    msg->DDO::setOrigin(origin);
    run.push_back(std::move(msg));
    charges.push_back(charge);
    // With 600 items that all fit, runs of 256, 256 and then 88 (at the end) are queued, and
    // accepted is 600.
    if (run.size() == kRun) queueRun();
  }
  queueRun();
  // accepted is written on errors too, so the caller can resume from that index.
  if (accepted != nullptr) *accepted = done;
  return r;
}

vexo_error_t Agent::getDDOs(uint64_t din, size_t max, std::vector<std::unique_ptr<DDO>>* out) {
  NodeRef node = nodes().find(normalise(din));
  if (!node) return ERROR_DIN_UNKNOWN;
  // A null out or max 0 returns ERROR_NONE for a known node without popping anything.
  if (out == nullptr || max == 0) return ERROR_NONE;
  const size_t first = out->size();
  node->popDDOs(max, out);
  int64_t bytes = 0;
  // Only the entries appended from index first are counted, so out may already hold items. Three
  // 10-byte DDOs subtract 3 from the count and 30 + 3*kRxChargeOverhead from the size.
  for (size_t i = first; i < out->size(); ++i) bytes += (*out)[i]->getPayloadSize() + kRxChargeOverhead;
  const size_t taken = out->size() - first;
  if (taken > 0) {
    statistics().subtract(_cor_rx_buffer_count, static_cast<int32_t>(taken));
    statistics().subtract(_cor_rx_buffer_size, static_cast<int32_t>(bytes));
  }
  return ERROR_NONE;
}

bool Agent::waitForDDO(uint64_t din, uint32_t ms) {
  NodeRef node = nodes().find(normalise(din));
  if (!node) return false;
  // A DDO already queued returns true without touching the waiter count or the mutex.
  if (node->countDDO() > 0) return true;
  if (ms == 0) return false;
  // Read-modify-writes of the one counter on both sides: either the
  // receiver's comes later and sees this waiter, or this look comes after it
  // and sees its object.
  arrivalWaiters_.fetch_add(1);
  bool found;
  {
    std::unique_lock<std::mutex> lock(arrivalMutex_);
    // On timeout, wait_for returns the predicate's last value, so a DDO arriving at the deadline
    // still counts.
    found = arrivalCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return node->countDDO() > 0; });
  }
  arrivalWaiters_.fetch_sub(1);
  return found;
}

vexo_error_t Agent::parseDME(DME* dme) {
  if (dme == nullptr) return ERROR_INVALID_DME;
  // The origin is normalised once and used for every dispatch below, including node lookup and
  // events.
  const uint64_t origin = normalise(dme->getOrigin());
  const uint16_t typeset = dme->getTypeset();

  if (isSystemTypeset(typeset)) {
    if (processSYSDME(origin, *dme)) return ERROR_NONE;
    VEXO_ERROR("Agent::parseDME", "Failed to process system DDO on receiveDME\n");
    return ERROR_UNKNOWN;
  }
  if (typeset == kTypesetFrisbeeReply) {
    const uint64_t dest = dme->getDestination();
    const uint64_t local = localDin();
    // The reply is accepted when the destination is the local din, or has the same top 16 bits.
    // With local 0x0001000000000005, destination 0x0001000000000009 triggers the event. Other
    // replies are dropped with ERROR_NONE.
    if (dest != local && (dest >> 48) != (local >> 48)) return ERROR_NONE;
    triggerEvent(EVENT_FRISBEE_RECEIVED, origin, 0, 0);
    return ERROR_NONE;
  }
  // Every typeset in this closed range is logged and dropped, and ERROR_NONE is returned.
  if (typeset >= kTypesetStreamOpen && typeset <= kTypesetStreamClose) {
    VEXO_WARN("Agent::parseDME", "Stream message %u from din %llu ignored: streams are not enabled\n", typeset,
              static_cast<unsigned long long>(origin));
    return ERROR_NONE;
  }

  auto* usr = dynamic_cast<DME_USR*>(dme);
  NodeRef node = nodes().find(origin);
  if (usr == nullptr || !node) {
    VEXO_ERROR("Agent::parseDME", "Failed to push DDO on receiveDME\n");
    return ERROR_UNKNOWN;
  }
  const DDO& ddo = *usr;
  if (node->pushDDO(ddo) != ERROR_NONE) {
    VEXO_ERROR("Agent::parseDME", "Failed to push DDO on receiveDME\n");
    return ERROR_UNKNOWN;
  }
  const uint32_t size = ddo.getPayloadSize();
  // The counters rise only after the node has accepted the DDO, matching what getDDO and getDDOs
  // subtract.
  statistics().add(_cor_rx_buffer_count, 1);
  statistics().add(_cor_rx_buffer_size, static_cast<int32_t>(size) + kRxChargeOverhead);
  // fetch_add(0) is a read-modify-write, which pairs with waitForDDO's fetch_add(1) as that
  // function's comment describes.
  if (arrivalWaiters_.fetch_add(0) != 0) {  // see waitForDDO
    { std::lock_guard<std::mutex> lock(arrivalMutex_); }
    arrivalCv_.notify_all();
  }
  std::function<void(uint64_t)> handler;
  {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    auto it = typesetHandlers_.find(typeset);
    // The handler is copied out and called after the lock is released, so it may call
    // setTypesetHandler without deadlock.
    if (it != typesetHandlers_.end()) handler = it->second;
  }
  // A typeset with a registered handler raises no EVENT_DDO_RECEIVED.
  if (handler) {
    handler(origin);
  } else {
    triggerEvent(EVENT_DDO_RECEIVED, size, typeset, origin);
  }
  return ERROR_NONE;
}

vexo_error_t Agent::availablesPull(uint64_t din, int32_t* count) {
  NodeRef node = nodes().find(normalise(din));
  if (!node) {
    VEXO_WARN("Agent::availablesPull", "Remote Node %lld not known\n", static_cast<long long>(din));
    return ERROR_DIN_UNKNOWN;
  }
  // count is written only for a known node.
  if (count) *count = node->countDDO();
  return ERROR_NONE;
}

vexo_error_t Agent::getDDO(uint64_t din, std::unique_ptr<DDO>* out) {
  VEXO_INFO("Agent::getDDO", "Request to get the ddo from din %llu\n", static_cast<unsigned long long>(din));
  const uint64_t d = normalise(din);
  NodeRef node = nodes().find(d);
  if (!node) {
    VEXO_ERROR("Agent::getDDO", "Failed to get DDO. No DDO present for din %d\n", static_cast<int>(d));
    // An unknown node is reported as ERROR_NO_DDO_PRESENT here, while getDDOs and availablesPull
    // report ERROR_DIN_UNKNOWN.
    return ERROR_NO_DDO_PRESENT;
  }
  std::unique_ptr<DDO> ddo;
  if (node->popDDO(&ddo) != ERROR_NONE || !ddo) return ERROR_NO_DDO_PRESENT;
  // The counters drop even when out is null, so the popped DDO is discarded and no longer counted.
  statistics().subtract(_cor_rx_buffer_count, 1);
  statistics().subtract(_cor_rx_buffer_size, static_cast<int32_t>(ddo->getPayloadSize()) + kRxChargeOverhead);
  if (out) *out = std::move(ddo);
  return ERROR_NONE;
}

NodeRef Agent::getNode(uint64_t din) {
  NodeRef node = nodes().find(din);
  // din 0 returns an empty reference without logging.
  if (!node && din != 0) {
    VEXO_ERROR("Agent::getNode", "Failed to set current node. Node %llu is unknown\n",
               static_cast<unsigned long long>(din));
  }
  return node;
}

vexo_error_t Agent::removeNode(uint64_t din) {
  NodeRef node = nodes().find(din);
  // The received objects nobody will pull any more stop counting.
  int32_t count = 0;
  int32_t bytes = 0;
  if (node) {
    // Totals are read before the node is removed, because they cannot be read afterwards. The byte
    // total is capped at INT32_MAX before it is subtracted.
    const auto [n, payload] = node->queuedTotals();
    count = n;
    bytes = static_cast<int32_t>(std::min<uint64_t>(payload + static_cast<uint64_t>(n) * kRxChargeOverhead, INT32_MAX));
  }
  if (!nodes().remove(din)) {
    VEXO_ERROR("Agent::removeNode", "Failed to remove node %d. Node not found\n", static_cast<int>(din));
    return ERROR_DIN_UNKNOWN;
  }
  statistics().subtract(_cor_rx_buffer_count, count);
  statistics().subtract(_cor_rx_buffer_size, bytes);
  // Outgoing messages still queued for the removed din are dropped too.
  removeQueued([&](const DME& m) { return m.getDestination() == din; });
  VEXO_WARN("Agent::removeNode", "Node %d removed\n", static_cast<int>(din));
  return ERROR_NONE;
}

// --- system messages ---------------------------------------------------------

void Agent::fillLocalStatus(DME_USR& msg) {
  uint8_t payload[kNodeInfoPayloadSize];
  localInfo().encode(payload);
  msg.DDO::setPayload(payload, kNodeInfoPayloadSize);
}

bool Agent::processSYSDME(uint64_t origin, DME& dme) {
  switch (dme.getTypeset()) {
    case kTypesetNodeStateRequest: {
      if (!isKnownNode(origin)) {
        VEXO_WARN("Agent::processSYSDME", "Received a node state RQ from unknown din: %llu\n",
                  static_cast<unsigned long long>(origin));
        // Every branch of this switch returns true, including requests from unknown nodes and
        // unknown typesets. parseDME's error path therefore never follows from here.
        return true;
      }
      // The answer is a message of our own: it names us as its origin, so
      // that the requester files it under our din.
      DME_USR reply(origin, kTypesetNodeState);
      // The reply is sent at once through sendDME and is not charged to the TX buffer.
      reply.DDO::setOrigin(localDin());
      fillLocalStatus(reply);
      sendDME(reply);
      return true;
    }
    case kTypesetNodeState: {
      if (!isKnownNode(origin)) {
        VEXO_WARN("Agent::processSYSDME", "Received a node state from unknown din: %llu\n",
                  static_cast<unsigned long long>(origin));
        return true;
      }
      auto* usr = dynamic_cast<DME_USR*>(&dme);
      NodeRef node = nodes().find(nodes().resolvePartialDin(origin, origin));
      node_info_t info;
      // The info is stored and the event raised only when the downcast, the node lookup and the
      // decode all succeed. Otherwise the message is dropped silently.
      if (usr != nullptr && node && info.decode(usr->getPayloadBuffer(), usr->getPayloadSize())) {
        node->setInfo(info);
        triggerEvent(EVENT_NODE_STATE_RECEIVED, origin, 0, 0);
      }
      return true;
    }
    case _ATS_SYNC_STATE_STAGE_1:
      processATSStage1(dme, origin);
      return true;
    case _ATS_SYNC_STATE_STAGE_2:
      processATSStage2(dme, origin);
      return true;
    case _ATS_SYNC_STATE_STAGE_3:
      processATSStage3(dme, origin);
      return true;
    case _VEXO_RQ_FETCH_DIN:
    case _VEXO_RT_FETCH_DIN:
      routing_.onLocateMessage(origin, dme);
      return true;
    case _VEXO_FETCHALL_RQ:
    case _VEXO_FETCHALL_RS:
      routing_.onFetchMessage(origin, dme);
      return true;
    case _VEXO_LCK_NODE_RQ:
      network_.processLockNodeRequest(dme);
      return true;
    case kTypesetLockAnswer:
      network_.processLockResponse(dme);
      return true;
    case _NET_PARAM_RQ:
      network_.processNetworkAccessRequest(dme);
      return true;
    case _NET_PARAM_RS:
      network_.processNetworkAccessResponse(dme);
      return true;
    case kTypesetNodeFeatures: {
      NodeRef node = nodes().find(origin);
      auto* sys = dynamic_cast<DME_SYS*>(&dme);
      if (!node) {
        VEXO_WARN("Agent::processSYSDME", "Received node features from unknown din %llu\n",
                  static_cast<unsigned long long>(origin));
      } else if (sys != nullptr) {
        // Stored atomically; a DME that is not a DME_SYS leaves the features unchanged.
        node->features.store(sys->getValue());
      }
      return true;
    }
    default:
      return true;
  }
}

void Agent::processATSStage1(DME& dme, uint64_t origin) {
  VEXO_INFO("Agent::processATSStage1", "Received a _ATS_SYNC_STATE_STAGE_1 DDO from din: %llu\n",
            static_cast<unsigned long long>(origin));
  // During a network negotiation, only the din being negotiated is answered.
  if (negotiation().network_negotiation.load() && origin != negotiation().din_in_processing.load()) {
    VEXO_WARN("Agent::processATSStage1", "Received ATS STAGE 1 while we are connecting to a network. Skip it\n");
    return;
  }
  if (!isKnownNode(origin)) {
    VEXO_WARN("Agent::processATSStage1", "Received a _ATS_SYNC_STATE_RQ DDO from an unknown node\n");
    return;
  }
  statistics().add(_ats_msg_decoded, 1);
  // Peer timing is recorded and the sync marked as started before stage 2 is sent back.
  timeSync().updatePeer(dme.getTimestamp(), dme.getReceiveTime(), origin, _ATS_SYNC_STATE_STAGE_1);
  timeSync().setSyncState(TimeSyncManager::SyncKind::Start, origin);
  sendATSStage(_ATS_SYNC_STATE_STAGE_2, origin);
}

void Agent::processATSStage2(DME& dme, uint64_t origin) {
  VEXO_INFO("Agent::processATSStage2", "Received a _ATS_SYNC_STATE_STAGE_2 DDO from din: %llu\n",
            static_cast<unsigned long long>(origin));
  statistics().add(_ats_msg_decoded, 1);
  timeSync().updatePeer(dme.getTimestamp(), dme.getReceiveTime(), origin, _ATS_SYNC_STATE_STAGE_2);
  // delta is the sender's timestamp minus the local receive time, as a signed value. A timestamp
  // of 1000 received at 1030 gives -30; with ats_delta_max 20 that starts a resync.
  const int64_t delta = static_cast<int64_t>(dme.getTimestamp() - dme.getReceiveTime());
  const uint32_t max = timeSync().ats_delta_max();
  if (magnitude(delta) > max) {
    VEXO_WARN("Agent::processATSStage2", "ATS STAGE 2: delta: %lld, delta max: %ld. Resync.\n",
              static_cast<long long>(delta), static_cast<long>(max));
    timeSync().setSyncState(TimeSyncManager::SyncKind::Start, origin);
    // Stage 1 is sent again only while the sync with this peer is still pending.
    if (timeSync().isPending(origin)) sendATSStage(_ATS_SYNC_STATE_STAGE_1, origin);
    return;
  }
  VEXO_INFO("Agent::processATSStage2", "ATS STAGE 2 Sync finished with error: %lld\n", static_cast<long long>(delta));
  statistics().add(_ats_sync_counter, 1);
  statistics().average(_ats_delta_avg, static_cast<int32_t>(delta));
  timeSync().setSyncState(TimeSyncManager::SyncKind::Complete, origin);
  sendATSStage(_ATS_SYNC_STATE_STAGE_3, origin);
  triggerEvent(EVENT_ATS_SYNC_COMPLETED, origin, 0, 0);
}

void Agent::processATSStage3(DME& dme, uint64_t origin) {
  VEXO_INFO("Agent::processATSStage3", "Received a _ATS_SYNC_STATE_STAGE_3 DDO from din: %llu. End.\n",
            static_cast<unsigned long long>(origin));
  // The absolute offset is capped at INT32_MAX before it goes into the average.
  const uint64_t c = magnitude(static_cast<int64_t>(dme.getTimestamp() - dme.getReceiveTime()));
  statistics().add(_ats_msg_decoded, 1);
  statistics().add(_ats_sync_counter, 1);
  timeSync().setSyncState(TimeSyncManager::SyncKind::Complete, origin);
  statistics().average(_ats_delta_avg, static_cast<int32_t>(std::min<uint64_t>(c, INT32_MAX)));
  triggerEvent(EVENT_ATS_SYNC_COMPLETED, origin, 0, 0);
  // During a negotiation, the offset and the in-sync flag are stored for the joining code to read.
  if (negotiation().network_negotiation.load()) {
    oCapNet_.store(static_cast<int64_t>(c));
    netInSync_.store(true);
  }
}

vexo_error_t Agent::locate(uint64_t din, int32_t timeout, int32_t ttl) { return routing_.locate(din, timeout, ttl); }

std::vector<uint64_t> Agent::fetchAllNodes(uint64_t sid) { return routing_.fetchAllNodes(sid); }

// --- options -------------------------------------------------------------------

vexo_error_t Agent::setDDORxBufferSize(uint32_t size) {
  // Sizes below kMinDmeSize are raised to it rather than refused, and the call still returns
  // ERROR_NONE.
  if (size <= kMinDmeSize - 1) {
    VEXO_WARN("Agent::setDDORxBufferSize",
              "Trying to set ddo buffer size to a value smaller than the minimum DME size. Setting to minimum size %d\n",
              static_cast<int>(kMinDmeSize));
    size = kMinDmeSize;
  }
  options().ddo_rx_buffer_size.store(size);
  return ERROR_NONE;
}

vexo_error_t Agent::setDDOTxBufferSize(uint32_t size) {
  if (size <= kMinDmeSize - 1) {
    VEXO_WARN("Agent::setDDOTxBufferSize",
              "Trying to set ddo buffer size to a value smaller than the minimum DME size. Setting to minimum size %d\n",
              static_cast<int>(kMinDmeSize));
    size = kMinDmeSize;
  }
  options().ddo_tx_buffer_size.store(size);
  return ERROR_NONE;
}

vexo_error_t Agent::setRTBufferSize(uint32_t size) {
  // As with the DDO buffers, a size below kMinRtBufferSize is raised to it, not refused.
  if (size < kMinRtBufferSize) {
    VEXO_WARN("Agent::setRTBufferSize",
              "Trying to set rt buffer size to a value smaller than the minimum DME size. Setting to minimum size %d\n",
              static_cast<int>(kMinRtBufferSize));
    size = kMinRtBufferSize;
  }
  options().rt_buffer_size.store(size);
  return ERROR_NONE;
}

vexo_error_t Agent::setMaxDdoRetry(uint32_t n) {
  // 0 becomes 1, and anything above kMaxRetryCap becomes kMaxRetryCap.
  options().max_ddo_retry.store(std::clamp<uint32_t>(n, 1, kMaxRetryCap));
  return ERROR_NONE;
}

vexo_error_t Agent::setOption(uint8_t option, int32_t value) {
  // A negative value wraps: -1 becomes 4294967295 for the options stored as unsigned. Only the
  // auto-route flag reads the signed value, where any nonzero value gives 1.
  const uint32_t v = static_cast<uint32_t>(value);
  switch (option) {
    case option_set_ddo_rx_buffer_size: return setDDORxBufferSize(v);
    case option_set_ddo_tx_buffer_size: return setDDOTxBufferSize(v);
    case option_set_rt_buffer_size: return setRTBufferSize(v);
    case option_set_max_ddo_retry: return setMaxDdoRetry(v);
    case option_enable_auto_route_on_push_failure:
      options().auto_route_on_push_failure.store(value != 0 ? 1 : 0);
      return ERROR_NONE;
    case option_set_route_timeout: options().route_timeout.store(v); return ERROR_NONE;
    case option_set_route_ttl: options().route_ttl.store(v); return ERROR_NONE;
    case option_set_packet_status_queue_size: options().packet_status_queue_size.store(v); return ERROR_NONE;
    case option_set_fetch_timeout: options().fetch_timeout.store(v); return ERROR_NONE;
    default: return ERROR_UNKNOWN;
  }
}

// --- networks -------------------------------------------------------------------

vexo_error_t Agent::initialize_temporal_part(uint64_t time, uint64_t sid, uint64_t din, bool create) {
  // A time of zero is refused; a zero sid or din stands for the current local one.
  if (time == 0) {
    VEXO_ERROR("Agent::initialize_temporal_part", "Cannot initialize with network time zero\n");
    return ERROR_CANNOT_INITIALIZE;
  }
  const uint64_t localSid = sid != 0 ? sid : this->localSid();
  const uint64_t localDin = din != 0 ? din : this->localDin();
  const uint64_t t = time & kPartialMask;
  // The new din keeps the top 16 bits of the local din and takes the bits kPartialMask selects
  // from time. With create, the sid takes those bits from time too; otherwise it keeps its own.
  const uint64_t newDin = t | ((localDin >> 48) << 48);
  const uint64_t newSid = (create ? t : (localSid & kPartialMask)) | (localSid & 0xFFFF000000000000ull);
  setNetworkIds(newSid, newDin);
  return ERROR_NONE;
}

void Agent::setNetworkIds(uint64_t sid, uint64_t din) {
  const uint64_t old = localDin();
  setLocalIds(sid, din);
  // An unchanged din leaves the node table as it is.
  if (old == din) return;
  // The local node keeps its entry (its loopback channel) under the new din.
  if (old != 0 && nodes().contains(old)) {
    nodes().changeNodeDin(old, din);
  } else {
    nodes().addNode(din);
  }
}

vexo_error_t Agent::unbindNetwork() {
  // Only the top 16 bits of the sid and din are kept.
  const uint64_t sid = localSid() & 0xFFFF000000000000ull;
  const uint64_t din = localDin() & 0xFFFF000000000000ull;
  setNetworkIds(sid, din);
  dropAllChannels();
  // For each node, its received DDOs are cleared, their counters subtracted (bytes capped at
  // INT32_MAX), and its queued outgoing messages dropped.
  for (const node_network_info_t& n : nodes().listNodes()) {
    NodeRef node = nodes().find(n.din);
    if (!node) continue;
    const auto [count, payload] = node->queuedTotals();
    node->clearDDO();
    statistics().subtract(_cor_rx_buffer_count, count);
    statistics().subtract(_cor_rx_buffer_size,
                          static_cast<int32_t>(std::min<uint64_t>(payload + static_cast<uint64_t>(count) * kRxChargeOverhead,
                                                                  INT32_MAX)));
    removeQueued([&](const DME& m) { return m.getDestination() == n.din; });
  }
  negotiation().connecting_to_network.store(false);
  VEXO_INFO("Agent::unbindNetwork", "Network unbound. New SID: %llu, DIN: %llu\n", static_cast<unsigned long long>(sid),
            static_cast<unsigned long long>(din));
  return ERROR_NONE;
}

vexo_error_t Agent::runDiscovery(link_t link, uint64_t sid, bool join) {
  return drivers().runDiscovery(network_, link, sid, join);
}

void Agent::resetAgent() {
  // Negotiation is cleared before unbinding. Unbinding runs only when the sid has a temporal part.
  // typesets_ is cleared, while typesetHandlers_ is left as it is.
  network_.clearNegotiation();
  if (hasTemporalPart(localSid())) unbindNetwork();
  resetLocalRecord();
  {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    typesets_.clear();
  }
  setState(CORE_STOPPED);
}

// Returns 0 for every header.
int32_t Agent::unknownDIN(const auth_header_t&) { return 0; }

// Backup and restore delegate to the backup service with this agent and the storage arguments
// unchanged.
void Agent::backup(IConfigStorage* storage, uint32_t a, uint32_t b) { backupEngine(*this, storage, a, b); }

void Agent::restore(IConfigStorage* storage, uint32_t a, uint32_t b) { restoreEngine(*this, storage, a, b); }

}  // namespace vexo
