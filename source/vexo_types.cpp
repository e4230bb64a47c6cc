/*
 * Turns result codes into fixed message text and converts node_info_t to and from its
 * little-endian status payload through the wire helpers. encode and decode use the same byte
 * offsets, so a record that is encoded and then decoded gets the same field values back.
 */
#include "vexo_types.h"

#include <cstring>

#include "wire.h"

namespace vexo {

const char* errorToString(int32_t code) {
  switch (code) {
    case ERROR_NONE: return "No error";
    case ERROR_CORE_ALREADY_INITIALIZED: return "Core already initialized";
    case ERROR_CORE_STOPPED: return "Core stopped";
    case ERROR_CANNOT_INITIALIZE: return "Cannot initialize";
    case ERROR_CANNOT_CREATE_NODE: return "Cannot create node";
    case ERROR_DIN_ALREADY_EXIST: return "DIN already exists";
    case ERROR_CANNOT_MAP_NODE: return "Cannot map node";
    case ERROR_INVALID_USER_TYPESET: return "Invalid user typeset";
    case ERROR_SEND_DDO: return "Error sending DDO";
    case ERROR_NO_DDO_PRESENT: return "No DDO present";
    case ERROR_DIN_UNKNOWN: return "Unknown DIN";
    case ERROR_CHANNEL_FAILURE: return "Channel failure";
    case ERROR_ATS_NOT_SYNCED: return "ATS not synced";
    case ERROR_DISCOVERY_DISABLED: return "Discovery disabled";
    case ERROR_POLICY_STRICT_ENABLED: return "Policy strict enabled";
    case ERROR_INVALID_DME: return "Invalid DME";
    case ERROR_THREADS_ALREADY_STARTED: return "Threads already started";
    case ERROR_NOT_IMPLEMENTED: return "Not implemented";
    case ERROR_TX_QUEUE_FULL: return "TX queue full";
    case ERROR_UNKNOWN: return "Unknown error";
    default: return "Unrecognized error code";
  }
}

void node_info_t::encode(uint8_t out[kNodeInfoPayloadSize]) const {
  // Zeroing first fills the bytes that no field write touches: 50..55 between discovery_state and
  // oCap_net, and 65..71 after net_in_sync.
  std::memset(out, 0, kNodeInfoPayloadSize);
  wire::putU64(out + 0, power_on_time);
  wire::putU32(out + 8, linked);
  wire::putU32(out + 12, lock);
  wire::putU8(out + 16, sklen);
  // All 14 key bytes are copied whatever sklen says, filling bytes 17..30, so the policy byte
  // lands at 31.
  std::memcpy(out + 17, skey, kSecurityKeySize);
  wire::putU8(out + 31, accept_request_policy);
  wire::putU64(out + 32, sid);
  wire::putU64(out + 40, din);
  wire::putU8(out + 48, ddo_policy);
  wire::putU8(out + 49, discovery_state);
  wire::putI64(out + 56, oCap_net);
  wire::putU8(out + 64, net_in_sync ? 1 : 0);
}

bool node_info_t::decode(const uint8_t* in, size_t len) {
  // The check uses 65 because the last byte read is at offset 64. A full 72-byte payload also
  // passes, and its tail is ignored.
  if (in == nullptr || len < kNodeInfoStoredSize) return false;
  power_on_time = wire::getU64(in + 0);
  linked = wire::getU32(in + 8);
  lock = wire::getU32(in + 12);
  sklen = wire::getU8(in + 16);
  std::memcpy(skey, in + 17, kSecurityKeySize);
  accept_request_policy = wire::getU8(in + 31);
  sid = wire::getU64(in + 32);
  din = wire::getU64(in + 40);
  ddo_policy = wire::getU8(in + 48);
  discovery_state = wire::getU8(in + 49);
  oCap_net = wire::getI64(in + 56);
  // Any non-zero byte reads as true, not only the 1 that encode writes.
  net_in_sync = wire::getU8(in + 64) != 0;
  return true;
}

}  // namespace vexo
