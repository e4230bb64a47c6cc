/*
 * Runs the handshake by which a node that owns or creates a network locks a remote node,
 * synchronises time with it and hands it network ids, from both the requester's and the joiner's
 * side. Progress lives in the agent's NegotiationState: a running flag, the din and link being
 * negotiated, and a connecting flag on the joiner. The methods that check and change several of
 * these fields together hold mu_. Each step schedules an event keyed by kind and din, and a later
 * completeEvents call for that kind runs the ready ones. On the requester the chain is
 * assingNetwork, lockRemoteNode, processLockResponse, node_locked, network_assign_event and
 * processNetworkAccessResponse; on the joiner it is processLockNodeRequest, then
 * processNetworkAccessRequest.
 */
#include "networking/network.h"

#include <cstdio>
#include <cstring>

#include "agent.h"
#include "dme/dme_lck.h"
#include "dme/dme_net.h"
#include "dme/typesets.h"
#include "drivers/driver_registry.h"
#include "logger.h"
#include "platform/platform.h"

namespace vexo {

namespace {
using ull = unsigned long long;
// The top 16 bits, the same user part that the >> 48 shifts below extract.
constexpr uint64_t kUserPartMask = 0xFFFF000000000000ull;
// A joined network's sid keeps bits 47..44 clear.
constexpr uint64_t kJoinedSidMask = 0xFFFF0FFFFFFFFFFFull;
}  // namespace

// --- timed events ------------------------------------------------------------

void lock_compleated::function() {
  // The joiner's copy (requester_ false) is completed when the network parameters arrive, and it
  // ends the negotiation then. The requester's copy does nothing, because node_locked, listed
  // under the same kind and din, carries the handshake on.
  if (!requester_) net_->clearNegotiation();
}

// Runs on the requester once the lock answer arrives; key2 is the joiner's din, as assingNetwork
// scheduled it. It starts time sync with the joiner, then leaves network_assign_event waiting
// until that sync completes.
void node_locked::function() {
  VEXO_INFO("node_locked::function", "Node locked succefully, starting sync\n");
  Agent& a = net_->agent();
  a.timeSync().setSyncState(TimeSyncManager::SyncKind::Start, key2);
  a.sendATSStage(_ATS_SYNC_STATE_STAGE_1, key2);
  a.scheduler().scheduleEvent(std::make_unique<network_assign_event>(net_, key2), kNetAssignEventKey,
                              kNetAssignKey2);
}

bool network_assign_event::isReady() {
  // Any completed sync runs the events of this key: only the one with our
  // joiner counts, and only while that negotiation still runs.
  return net_->agent().timeSync().isSynced(joiner_) && net_->negotiatingWith(joiner_);
}

// Sends the joiner our sid in a _NET_PARAM_RQ, from which processNetworkAccessRequest builds the
// joiner's new ids.
void network_assign_event::function() {
  Agent& a = net_->agent();
  DME_NET rq(_NET_PARAM_RQ, joiner_);
  rq.setOrigin(a.localDin());
  rq.setSid(a.localSid());
  const int32_t r = a.sendDME(rq);
  if (r != ERROR_NONE) {
    VEXO_ERROR("network_assign_event::function", "Unable to send network parameters to din %llu: %d\n",
               static_cast<ull>(joiner_), r);
  }
  // Sent or not, the negotiation ends by the response or by this timeout.
  a.scheduler().scheduleEvent(std::make_unique<reset_event>(net_), kNetParamsEventKey, joiner_);
}

// --- negotiation state -----------------------------------------------------------

bool Network::negotiating() { return agent_.negotiation().network_negotiation.load(); }

// True only while a negotiation runs and its din is exactly this one, so a message about any other
// node is told apart.
bool Network::negotiatingWith(uint64_t din) {
  NegotiationState& n = agent_.negotiation();
  return n.network_negotiation.load() && n.din_in_processing.load() == din;
}

// Restores all four fields to their idle values together under mu_, so a reader that holds mu_
// never sees a half-reset state.
void Network::clearNegotiation() {
  std::lock_guard<std::mutex> lock(mu_);
  NegotiationState& n = agent_.negotiation();
  n.network_negotiation.store(false);
  n.connecting_to_network.store(false);
  n.din_in_processing.store(0);
  n.din_linked_in_processing.store(_LINK_NONE);
}

// The check and the claim share one lock, so of two concurrent callers only the first gets true.
// The flag is stored last, after the din and link it describes.
bool Network::beginNegotiation(uint64_t din, link_t link) {
  std::lock_guard<std::mutex> lock(mu_);
  NegotiationState& n = agent_.negotiation();
  if (n.network_negotiation.load()) return false;
  n.din_in_processing.store(din);
  n.din_linked_in_processing.store(link);
  n.network_negotiation.store(true);
  return true;
}

// A call for any din other than the one in processing returns at once, so a late timeout from an
// earlier negotiation leaves a newer one running. The log and removeNode run after mu_ is
// released.
void Network::resetNegotiation(uint64_t din) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    NegotiationState& n = agent_.negotiation();
    if (!n.network_negotiation.load() || n.din_in_processing.load() != din) return;
    n.network_negotiation.store(false);
    n.connecting_to_network.store(false);
    n.din_in_processing.store(0);
    n.din_linked_in_processing.store(_LINK_NONE);
  }
  VEXO_WARN("Network::resetNegotiation", "Negotiation with din %llu timed out\n", static_cast<ull>(din));
  agent_.removeNode(din);
}

void Network::lockTimedOut(uint64_t din, bool requester) {
  // The unlocked check skips the lock when the din is not ours. The joiner side checks again under
  // mu_, because the state may have changed in between. The requester side leaves the negotiation
  // state as it is, but both sides remove the node.
  if (!negotiatingWith(din)) return;
  if (!requester) {
    std::lock_guard<std::mutex> lock(mu_);
    NegotiationState& n = agent_.negotiation();
    if (n.network_negotiation.load() && n.din_in_processing.load() == din) {
      n.network_negotiation.store(false);
      n.connecting_to_network.store(false);
      n.din_in_processing.store(0);
      n.din_linked_in_processing.store(_LINK_NONE);
    }
  }
  VEXO_WARN("lock_compleated::onTimeout", "Lock of din %llu not completed in time\n", static_cast<ull>(din));
  agent_.nodes().remove(din);
}

// --- network creation and assignment ---------------------------------------------

bool Network::checkIfCanAssignNet(uint64_t remoteSid) {
  const uint64_t local = agent_.localSid();
  // The user part is the top 16 bits of our sid; when it is 0, every remote sid is refused without
  // a log.
  const uint64_t user = local >> 48;
  if (user == 0) return false;
  // Example: with local sid 0x0005000000000001 the user part is 5, so remote sids 0, 5 and
  // 0x0005000000000001 are accepted, and 0x0006000000000001 is rejected.
  if (remoteSid == 0 || remoteSid == local || remoteSid == user) {
    VEXO_INFO("Network::checkIfCanAssignNet",
              "Received a discovery packet with sid %llu that matches our sid %llu or our user part %llu, accepting "
              "it\n",
              static_cast<ull>(remoteSid), static_cast<ull>(local), static_cast<ull>(user));
    return true;
  }
  VEXO_WARN("Network::checkIfCanAssignNet",
            "Received a discovery packet with sid %llu that doesn't match our sid %llu, rejecting it\n",
            static_cast<ull>(remoteSid), static_cast<ull>(local));
  return false;
}

vexo_error_t Network::createNetwork() {
  const vexo_error_t r =
      agent_.initialize_temporal_part(platform::nowMs(), agent_.localSid(), agent_.localDin(), true);
  // The ids are read after initialize_temporal_part, so the logs show what it left. The logs run
  // whatever it returned, and its result is passed back.
  const uint64_t sid = agent_.localSid();
  const uint64_t din = agent_.localDin();
  VEXO_INFO("Network::createNetwork", "Network created with SID: %llu, temporal part: %llu, user part: %llu\n",
            static_cast<ull>(sid), static_cast<ull>(sid & kPartialMask), static_cast<ull>(sid >> 48));
  VEXO_INFO("Network::createNetwork", "Current DIN: %llu, temporal part: %llu, user part: %llu\n",
            static_cast<ull>(din), static_cast<ull>(din & kPartialMask), static_cast<ull>(din >> 48));
  return r;
}

void Network::assingNetwork(uint64_t din) {
  // A local sid with a temporal part means a network already exists, and the remote is then asked
  // to join it.
  if (!hasTemporalPart(agent_.localSid())) {
    createNetwork();
  } else {
    VEXO_WARN("Network::assingNetwork", "Network already created, making the remote to join us\n");
  }
  // processNetworkAccessRequest requires connecting_to_network, which marks the joiner's side, so
  // the requester lowers it here.
  agent_.negotiation().connecting_to_network.store(false);
  lockRemoteNode(din);
  // node_locked is appended after the lock_compleated that lockRemoteNode schedules on a
  // successful send. When processLockResponse completes kLockEventKey, list order therefore runs
  // lock_compleated first.
  agent_.scheduler().scheduleEvent(std::make_unique<node_locked>(this), kLockEventKey, din);
}

void Network::lockRemoteNode(uint64_t din) {
  // The link is the one beginNegotiation recorded; without it no driver can be chosen.
  const link_t link = static_cast<link_t>(agent_.negotiation().din_linked_in_processing.load());
  if (link == _LINK_NONE) {
    VEXO_WARN("Core::lockRemoteNode", "Unknown link to send lock request to node: %llu\n", static_cast<ull>(din));
    return;
  }
  const node_uri_t* own = nullptr;
  // The first enabled driver on that link supplies the URI whose text becomes the request's key.
  for (const auto& e : agent_.drivers().entries()) {
    if (e.driver->is_enabled() && e.driver->get_link() == link) {
      own = e.uri.get();
      break;
    }
  }
  if (own == nullptr) {
    VEXO_WARN("Core::lockRemoteNode", "Unknown driver %d to send lock request to node: %llu\n",
              static_cast<int>(link), static_cast<ull>(din));
    return;
  }
  DME_LCK rq(_VEXO_LCK_NODE_RQ, din);
  rq.setOrigin(agent_.localDin());
  rq.setKey(reinterpret_cast<const uint8_t*>(own->text.data()), own->text.size());
  if (agent_.sendDME(rq) != ERROR_NONE) {
    VEXO_WARN("Core::lockRemoteNode", "Unable to send lock request to node: %llu\n", static_cast<ull>(din));
    return;
  }
  VEXO_INFO("Core::lockRemoteNode", "Sent lock request to node: %llu\n", static_cast<ull>(din));
  // Scheduled under kLockEventKey with the joiner's din, the kind that processLockResponse
  // completes.
  agent_.scheduler().scheduleEvent(std::make_unique<lock_compleated>(this, true), kLockEventKey, din);
}

// --- the joiner's side ---------------------------------------------------------------

void Network::processLockNodeRequest(const DME& dme) {
  const uint64_t origin = dme.getOrigin();
  VEXO_INFO("Agent::processLockNodeRequest", "Received a _VEXO_LCK_NODE_RQ DDO from din: %llu\n",
            static_cast<ull>(origin));
  NegotiationState& n = agent_.negotiation();
  const uint64_t localDin = agent_.localDin();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is refused when our din already has a temporal part, a negotiation runs, or the
    // sender's din is 0. The check and the claim share mu_, so two concurrent lock requests cannot
    // both succeed.
    if (hasTemporalPart(localDin) || n.network_negotiation.load() || origin == 0) {
      VEXO_ERROR("Agent::processLockNodeRequest", "Unable to lock the node! %llu, %d, %d \n",
                 static_cast<ull>(localDin & kPartialMask), n.network_negotiation.load() ? 1 : 0,
                 n.connecting_to_network.load() ? 1 : 0);
      return;
    }
    VEXO_INFO("Agent::processLockNodeRequest", "Node locked by %llu\n", static_cast<ull>(origin));
    n.din_in_processing.store(origin);
    n.network_negotiation.store(true);
    // connecting_to_network marks us as the joiner, which processNetworkAccessRequest requires.
    n.connecting_to_network.store(true);
  }
  DME_LCK answer(kTypesetLockAnswer, origin);
  answer.setOrigin(localDin);
  if (agent_.sendDME(answer) != ERROR_NONE) {
    VEXO_ERROR("Agent::processLockNodeRequest", "Error sending lock response\n");
    // A failed answer releases the lock at once, so another requester can try.
    clearNegotiation();
    return;
  }
  // Our sid may still carry a temporal part while our din does not; it is unbound before the new
  // parameters arrive.
  if (hasTemporalPart(agent_.localSid())) agent_.unbindNetwork();
  // Keyed by kNetParamsEventKey and the requester's din, so the completeEvents in
  // processNetworkAccessRequest runs it, and its function clears the negotiation.
  agent_.scheduler().scheduleEvent(std::make_unique<lock_compleated>(this, false), kNetParamsEventKey, origin);
}

void Network::processLockResponse(const DME& dme) {
  // Only the node we are locking may answer for it.
  if (!negotiatingWith(agent_.normalise(dme.getOrigin()))) {
    VEXO_WARN("Agent::processSYSDME", "Lock response from din %llu outside its negotiation ignored\n",
              static_cast<ull>(dme.getOrigin()));
    return;
  }
  VEXO_INFO("Agent::processSYSDME", "Node locked successfully\n");
  // Runs every ready kLockEventKey event, whatever its din: here the requester's lock_compleated
  // and then node_locked, which starts time sync.
  agent_.scheduler().completeEvents(kLockEventKey);
}

void Network::processNetworkAccessRequest(const DME& dme) {
  const auto* rq = dynamic_cast<const DME_NET*>(&dme);
  const uint64_t from = dme.getOrigin();
  const uint64_t bodySid = rq != nullptr ? rq->getSid() : 0;
  VEXO_WARN("Agent::processNetworkAccessRequest", "_NET_PARAM_RQ: Request to access to a network %llu from din %llu\n",
            static_cast<ull>(bodySid), static_cast<ull>(from));
  NegotiationState& n = agent_.negotiation();
  // Accepted only on the joiner side of a running negotiation, while no network is held yet. A
  // message that is not a DME_NET leaves rq null and is refused here too.
  if (rq == nullptr || hasTemporalPart(agent_.localSid()) || !n.network_negotiation.load() ||
      !n.connecting_to_network.load()) {
    VEXO_ERROR("Agent::processNetworkAccessRequest",
               "_NET_PARAM_RQ: Request to access to a network, but we are already in a network.\n");
    return;
  }
  const uint64_t requester = n.din_in_processing.load();
  // The user parts (top 16 bits) must match, but the lower bits may differ. When they do, the
  // stored node is renamed to the din the sender now uses.
  if ((requester >> 48) != (from >> 48)) {
    // Parameters from anyone but the node that locked us are not ours to take.
    VEXO_ERROR("Agent::processNetworkAccessRequest", "_NET_PARAM_RQ from din %llu, but din %llu locked us\n",
               static_cast<ull>(from), static_cast<ull>(requester));
    return;
  }
  if (requester != from) agent_.nodes().changeNodeDin(requester, from);

  uint64_t localDin = agent_.localDin();
  uint64_t userPart = localDin >> 48;
  // Below kUserPartLimit a user part is derived from uptime u, the body sid s and the synced time.
  // Example: u 0x100, s 1 and synced 0 give (u ^ s) & 0xFF = 1 and u + 1 = 0x101. Then 0x0101 ^
  // 0xFEFF, the low bits of ~u, gives 0xFFFE.
  if (localDin < kUserPartLimit) {
    const uint32_t u = static_cast<uint32_t>(platform::nowMs() - agent_.localInfo().power_on_time);
    const uint64_t s = bodySid;
    const uint64_t synced = agent_.syncedTime();
    userPart = (synced ^ (u + ((u ^ s) & 0xFF)) ^ ~static_cast<uint64_t>(u)) & 0xFFFF;
  }
  const uint64_t t = dme.getTimestamp();
  // A zero timestamp leaves the ids unchanged; the response below is still sent.
  if (t == 0) {
    VEXO_ERROR("Agent::initialize_temporal_part", "Cannot initialize with network time zero\n");
  } else {
    uint64_t sid = bodySid != 0 ? bodySid : agent_.localSid();
    // A userPart of 0 keeps the local din's own top bits.
    if (userPart != 0) localDin = userPart << 48;
    sid &= kJoinedSidMask;
    // The new din takes its temporal part from the message timestamp and its top 16 bits from
    // localDin.
    const uint64_t din = (t & kPartialMask) | (localDin & kUserPartMask);
    agent_.setNetworkIds(sid, din);
  }

  DME_NET rs(_NET_PARAM_RS, from);
  rs.setOrigin(agent_.localDin());
  // rs is built after setNetworkIds, so it carries our new din and sid back to the requester,
  // which renames its node to them.
  rs.setSid(agent_.localSid());
  const int32_t r = agent_.sendDME(rs);
  if (r != ERROR_NONE) {
    VEXO_ERROR("Agent::processNetworkAccessRequest",
               "Error during the send of network creation response: %d. Attention: Node state is uncertain!\n", r);
    return;
  }
  agent_.sendNodeFeatures(from);
  // Runs lock_compleated(false), whose function clears the negotiation. The two events then
  // announce the accepted din and our new ids.
  agent_.scheduler().completeEvents(kNetParamsEventKey);
  agent_.triggerEvent(EVENT_DIN_ACCEPTED, from, 0, 0);
  agent_.triggerEvent(EVENT_NODE_CONNECTED_TO_NETWORK, agent_.localSid(), agent_.localDin(), 0);
}

// --- the requester's side ---------------------------------------------------------------

void Network::processNetworkAccessResponse(const DME& dme) {
  const uint64_t from = dme.getOrigin();
  VEXO_WARN("Agent::processNetworkAccessResponse", "_NET_PARAM_RS: NETWORK LINKED -> din: %llu sid: %llu",
            static_cast<ull>(from), static_cast<ull>(agent_.localSid()));
  NegotiationState& n = agent_.negotiation();
  const uint64_t joiner = n.din_in_processing.load();
  // Only the user part is compared with the din in processing, because the joiner has just
  // replaced its lower bits. The time sync entry and the node table are then renamed to the new
  // din.
  if (!n.network_negotiation.load() || (joiner >> 48) != (from >> 48)) {
    VEXO_WARN("Agent::processNetworkAccessResponse", "_NET_PARAM_RS from din %llu outside its negotiation ignored\n",
              static_cast<ull>(from));
    return;
  }
  agent_.timeSync().rename(joiner, from);
  if (joiner != from) agent_.nodes().changeNodeDin(joiner, from);
  // The negotiation is cleared before the kNetParamsEventKey events run, so their bodies already
  // see none running. Among them is the reset_event that network_assign_event scheduled, if it
  // reports ready.
  clearNegotiation();
  agent_.scheduler().completeEvents(kNetParamsEventKey);
  agent_.triggerEvent(EVENT_DIN_ACCEPTED, from, 0, 0);
  agent_.triggerEvent(EVENT_NODE_CONNECTED_TO_NETWORK, agent_.localSid(), agent_.localDin(), 0);
}

// --- discovery's view of the engine -------------------------------------------------------

uint64_t Network::hostSid() { return agent_.localSid(); }
// Thin forwards that give discovery the agent's ids, discovery state and accept policy.
uint64_t Network::hostDin() { return agent_.localDin(); }
uint8_t Network::hostDiscoveryState() { return agent_.discoveryState(); }
uint8_t Network::acceptPolicy() { return agent_.acceptPolicy(); }
void Network::setAcceptPolicy(uint8_t policy) { agent_.setAcceptPolicy(policy); }

void Network::schedulePolicyRestore(uint8_t saved, uint64_t key2) { agent_.schedulePolicyRestore(saved, key2); }

// Restarts the timer of every kLockEventKey event with this key2, whatever its type.
void Network::restartPolicyRestore(uint64_t key2) { agent_.scheduler().restartEvents(kLockEventKey, key2); }

void Network::networkDiscovered(uint64_t din, uint64_t sid, link_t link) {
  agent_.triggerEvent(EVENT_NETWORK_DISCOVERED, din, sid, link);
}

bool Network::addJoiner(uint64_t din, link_t link, const char* uri) {
  node_uri_t at(link, uri);
  // A text the link's driver kind cannot parse names no place to lock.
  if (at.text.empty() || (at.parsed == nullptr && DriverRegistry::row(link).createUri != nullptr)) return false;
  // Reached only with a non-empty text that parsed, or with any text on a link whose driver kind
  // has no createUri; true when addNode returns ERROR_NONE.
  return agent_.nodes().addNode(din, &at, false) == ERROR_NONE;
}

}  // namespace vexo
