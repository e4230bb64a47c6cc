// Discovery over the drivers' datagrams: searches, their responses and joins.
// A datagram is 255 zero-filled bytes holding one DME_DSR.
#include <cstdio>
#include <cstring>

#include "dme/dme_dsr.h"
#include "dme/typesets.h"
#include "drivers/drivers_tab.h"
#include "logger.h"
#include "wire.h"

namespace vexo {

namespace {
// Only the sender-only and full discovery states may send. Any other state makes runDiscovery
// return ERROR_DISCOVERY_DISABLED before the policy is touched.
bool maySend(uint8_t state) { return state == discovery_sender_only || state == discovery_full; }
}  // namespace

// Sends one search or join datagram on each enabled driver, or only on drivers of `link` when it
// is not _LINK_NONE. A join needs the driver's URI, so drivers without one are logged and skipped.
// ERROR_NONE is returned even when nothing was sent.
vexo_error_t DriversTab::runDiscovery(DiscoveryHost& host, link_t link, uint64_t sid, bool join) {
  if (!maySend(host.hostDiscoveryState())) return ERROR_DISCOVERY_DISABLED;
  DME_DSR msg(join ? kTypesetDiscoveryJoin : kTypesetDiscoverySearch);
  msg.setSid(sid);
  msg.setOrigin(host.hostDin());

  // Answers and joins come as connections from nodes we do not know yet: the
  // node trusts everyone until 10 s after the last discovery action. Searches
  // schedule the restoration too, or one search would leave the node open to
  // every peer for good.
  const uint8_t saved = host.acceptPolicy();
  host.setAcceptPolicy(trust_all);
  host.restartPolicyRestore(kDiscoveryRestoreKey2);

  for (const Entry& e : entries()) {
    IDriver& d = *e.driver;
    const link_t dl = d.get_link();
    if (!d.is_enabled() || (link != _LINK_NONE && dl != link)) continue;
    if (join) {
      const node_uri_t* own = e.uri.get();
      if (own == nullptr) {
        VEXO_ERROR("DriversTab::runDiscovery",
                   "Driver with link %d does not have an active URI. Cannot send discovery join message.\n",
                   static_cast<int>(dl));
        continue;
      }
      // The same message is reused across drivers. setUri overwrites the URI with this driver's,
      // while a search carries none.
      msg.setUri(own->text.c_str());
    }
    VEXO_INFO("DriversTab::runDiscovery", "Sending discovery packet on link %d. Joining network: %d\n",
              static_cast<int>(dl), join ? 1 : 0);
    // The buffer is zero-filled per driver, so every byte past the encoded header is 0 in each
    // datagram.
    uint8_t buffer[kDiscoveryBeaconSize] = {};
    msg.encodeHeader(buffer);
    d.send_discovery_beacon(buffer);
  }
  // No restoration is scheduled when the policy was already trust_all, because there is nothing to
  // return to.
  if (saved != trust_all) host.schedulePolicyRestore(saved, kDiscoveryRestoreKey2);
  return ERROR_NONE;
}

// Polls every driver for one beacon. It answers searches, reports responses to the host, and
// starts at most one join negotiation per call. It returns true when any driver delivered a
// datagram. Nothing is read while a negotiation is in progress.
bool DriversTab::checkDiscoveryPacket(DiscoveryHost& host) {
  if (host.negotiating()) return false;
  const uint8_t saved = host.acceptPolicy();
  bool read = false;
  for (const Entry& e : entries()) {
    IDriver& d = *e.driver;
    uint8_t buffer[kDiscoveryBeaconSize] = {};
    // A nonzero result means no datagram on this driver.
    if (d.receive_discovery_beacon(buffer) != 0) continue;
    read = true;
    const link_t link = d.get_link();
    // The typeset is the first two bytes. decodeHeader is given the bytes after it.
    const uint16_t typeset = wire::getU16(buffer);
    VEXO_INFO("DriversTab::checkDiscoveryPacket", "PACKET RECEIVED: typeset: %d, link: %d\n", typeset,
              static_cast<int>(link));
    if (typeset != kTypesetDiscoverySearch && typeset != kTypesetDiscoveryResponse &&
        typeset != kTypesetDiscoveryJoin) {
      VEXO_ERROR("DriversTab::checkDiscoveryPacket", "Invalid discovery packet received: %d\n", typeset);
      continue;
    }
    DME_DSR msg(typeset);
    msg.decodeHeader(buffer + 2);
    const uint64_t origin = msg.getOrigin();
    const uint64_t local = host.hostDin();
    // Echoes of this node's own datagrams are dropped.
    if (origin == local) {
      VEXO_INFO("DriversTab::checkDiscoveryPacket", "Ignoring discovery pkt from %llu\n",
                static_cast<unsigned long long>(origin));
      continue;
    }
    if (origin == 0) {
      // Nobody can be answered, listed or locked under din 0.
      VEXO_ERROR("DriversTab::checkDiscoveryPacket", "Invalid discovery packet received: %d\n", typeset);
      continue;
    }

    if (typeset == kTypesetDiscoverySearch) {
      const uint64_t sid = host.hostSid();
      // A response must carry this node's sid and din, so a search cannot be answered before both
      // are set.
      if (sid == 0 || local == 0) {
        VEXO_WARN("DriversTab::checkDiscoveryPacket",
                  "Received a discovery search message but local SID or DIN is not set. Ignoring.\n");
        continue;
      }
      VEXO_INFO("DriversTab::checkDiscoveryPacket", "Discovery packet received from DIN %llu with link %d\n",
                static_cast<unsigned long long>(origin), static_cast<int>(link));
      // The response goes back on the driver that received the search, addressed to the searching
      // din.
      DME_DSR answer(kTypesetDiscoveryResponse, origin);
      answer.setOrigin(local);
      answer.setSid(sid);
      uint8_t out[kDiscoveryBeaconSize] = {};
      answer.encodeHeader(out);
      d.send_discovery_beacon(out);
      continue;
    }
    if (typeset == kTypesetDiscoveryResponse) {
      VEXO_INFO("DriversTab::checkDiscoveryPacket", "Discovery response packet received from DIN %llu with link %d\n",
                static_cast<unsigned long long>(origin), static_cast<int>(link));
      host.networkDiscovered(origin, msg.getSid(), link);
      continue;
    }

    // A join: the URI is taken from what arrived, never past the datagram,
    // whatever length it declares.
    msg.decodeUri(buffer, sizeof(buffer));
    const char* uri = msg.getUri();
    VEXO_INFO("DriversTab::checkDiscoveryPacket", "Join packet received from DIN %llu with link %d at URI %s\n",
              static_cast<unsigned long long>(origin), static_cast<int>(link), uri);
    // canAssignNet decides on the sid the joiner sent.
    if (!host.canAssignNet(msg.getSid())) {
      VEXO_ERROR("DriversTab::checkDiscoveryPacket", "Discovery packet from DIN %llu with link %d at URI %s cannot be accepted\n",
                 static_cast<unsigned long long>(origin), static_cast<int>(link), uri);
      continue;
    }
    // beginNegotiation runs only after addJoiner succeeds. Either failure rejects the join.
    if (!host.addJoiner(origin, link, uri) || !host.beginNegotiation(origin, link)) {
      VEXO_ERROR("DriversTab::checkDiscoveryPacket", "Discovery packet from DIN %llu with link %d at URI %s cannot be accepted\n",
                 static_cast<unsigned long long>(origin), static_cast<int>(link), uri);
      continue;
    }
    std::printf("Values: din_linked_in_processing: %d, din_in_processing: %llu\n", static_cast<int>(link),
                static_cast<unsigned long long>(origin));
    // The policy is opened for the joiner, and its restoration is keyed by the joiner's din.
    if (saved != trust_all) {
      host.schedulePolicyRestore(saved, origin);
      host.setAcceptPolicy(trust_all);
    }
    host.assignNetwork(origin);
    // After a join starts negotiating, the remaining drivers are not polled. Later calls return
    // false at once while negotiating.
    break;
  }
  return read;
}

}  // namespace vexo
