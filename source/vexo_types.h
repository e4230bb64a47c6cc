// Public vocabulary shared by the engine and the host: identifiers, result codes,
// enumerations and the records handed back to the host. Names and values are part
// of the Python surface and of the wire, so they never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexo {

// --- Identifiers -----------------------------------------------------------
// din / sid: user part in bits 63..48, temporal part in bits 47..0.
constexpr uint64_t kTemporalMask = 0xFFFFFFFFFFFFull;   // bits 47..0
constexpr uint64_t kPartialMask = 0xFFFFFFFFFFFull;     // bits 43..0
constexpr uint64_t kUserPartLimit = 1ull << 48;

constexpr uint16_t dinUserPart(uint64_t din) { return static_cast<uint16_t>(din >> 48); }
constexpr uint64_t dinTemporalPart(uint64_t din) { return din & kTemporalMask; }
// A value carries a temporal part when its low 44 bits are not all zero.
constexpr bool hasTemporalPart(uint64_t v) { return (v & kPartialMask) != 0; }
// A partial din names a node by user part: below 2^48 with non-zero low 44 bits.
constexpr bool isPartialDin(uint64_t v) { return v < kUserPartLimit && hasTemporalPart(v); }
constexpr uint64_t makeDin(uint16_t user, uint64_t temporal) {
  return (static_cast<uint64_t>(user) << 48) | (temporal & kTemporalMask);
}

// |v| as unsigned, defined for INT64_MIN too (clock differences may be any value).
constexpr uint64_t magnitude(int64_t v) {
  return v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
}

// --- Result codes ----------------------------------------------------------
enum vexo_error_t : int32_t {
  ERROR_NONE = 0,
  ERROR_CORE_ALREADY_INITIALIZED = 1,
  ERROR_CORE_STOPPED = 2,
  ERROR_CANNOT_INITIALIZE = 3,
  ERROR_CANNOT_CREATE_NODE = 4,
  ERROR_DIN_ALREADY_EXIST = 5,
  ERROR_CANNOT_MAP_NODE = 6,
  ERROR_INVALID_USER_TYPESET = 7,
  ERROR_SEND_DDO = 8,
  ERROR_NO_DDO_PRESENT = 9,
  ERROR_DIN_UNKNOWN = 10,
  ERROR_CHANNEL_FAILURE = 11,
  ERROR_ATS_NOT_SYNCED = 12,
  ERROR_DISCOVERY_DISABLED = 13,
  ERROR_POLICY_STRICT_ENABLED = 14,
  ERROR_INVALID_DME = 15,
  ERROR_THREADS_ALREADY_STARTED = 16,
  ERROR_NOT_IMPLEMENTED = 17,
  ERROR_TX_QUEUE_FULL = 18,
  ERROR_UNKNOWN = 21,
};

// Internal send result: the message is held back for a later attempt. Never a
// named code towards the host.
constexpr int32_t SEND_DEFERRED = 19;

// Constant message text of a result code; "Unrecognized error code" for any
// value without a name (19, 20, negatives ...).
const char* errorToString(int32_t code);

// --- Enumerations ----------------------------------------------------------
enum link_t : uint32_t {
  _LINK_NONE = 0,
  _LINK_VEXO = 1,
  _LINK_INET4 = 2,
  _LINK_LORA = 3,
  _LINK_BLE = 4,
  _LINK_MQTT5 = 5,
  _LINK_UART = 6,
  _LINK_ZIGBEE = 7,
  _LINK_RAW = 8,
  MAX_LINKS = 10,
};

enum performs_mode_t : int32_t {
  PERFORM_CORE_THREAD = 0,
  PERFORM_CORE_NO_THREAD = 1,
};

enum discovery_state_t : uint8_t {
  discovery_off = 0,
  discovery_sender_only = 1,
  discovery_receiver_only = 2,
  discovery_full = 3,
};

enum ddo_policy_t : uint8_t {
  ddo_policy_skip_on_failure = 0,
  ddo_policy_retry_on_failure = 1,
  ddo_policy_exponential_backoff_retry_on_failure = 2,
};

enum option_t : uint8_t {
  option_set_ddo_rx_buffer_size = 0,
  option_set_ddo_tx_buffer_size = 1,
  option_set_rt_buffer_size = 2,
  option_set_max_ddo_retry = 3,
  option_enable_auto_route_on_push_failure = 4,
  option_set_route_timeout = 5,
  option_set_route_ttl = 6,
  option_set_packet_status_queue_size = 7,
  option_set_fetch_timeout = 8,
};

// Bits: 1 mapped locally, 2 same network, 4 reachable through routing.
enum accept_request_policy_t : uint8_t {
  trust_none = 0,
  trust_mapped_only = 1,
  trust_mapped_and_same_network = 3,
  trust_mapped_and_routed = 5,
  trust_mapped_and_routed_and_same_network = 7,
  trust_all = 255,
};
constexpr uint8_t kTrustMappedBit = 1;
constexpr uint8_t kTrustSameNetworkBit = 2;
constexpr uint8_t kTrustRoutedBit = 4;

enum stream_type : uint8_t {
  STREAM_OPEN = 0,
  STREAM_DATA = 1,
  STREAM_CLOSE = 2,
};

enum syscode_t : int32_t {
  ___undefined = 0,
  _cor_dme_sended = 1,
  _cor_dme_received = 2,
  _cor_dme_routed = 3,
  _cor_rx_buffer_count = 4,
  _cor_tx_buffer_count = 5,
  _cor_rx_buffer_size = 6,
  _cor_tx_buffer_size = 7,
  _ats_delta_avg = 8,
  _ats_sync_counter = 9,
  _ats_msg_decoded = 10,
  _ats_msg_encoded = 11,
};
constexpr int kStatisticsKeys = 11;  // keys 1..11

// --- Records ---------------------------------------------------------------
constexpr size_t kSecurityKeySize = 14;
constexpr size_t kNodeInfoPayloadSize = 72;
// A receiver keeps bytes 0..64 of a node-status payload; 65..71 are reserved.
constexpr size_t kNodeInfoStoredSize = 65;

// Status record of one node; the same bytes travel as the node-status payload.
struct node_info_t {
  uint64_t power_on_time = 0;
  uint32_t linked = 0;
  uint32_t lock = 0;
  uint8_t sklen = 0;
  uint8_t skey[kSecurityKeySize] = {};
  uint8_t accept_request_policy = trust_mapped_and_same_network;
  uint64_t sid = 0;
  uint64_t din = 0;
  uint8_t ddo_policy = ddo_policy_skip_on_failure;
  uint8_t discovery_state = discovery_sender_only;
  int64_t oCap_net = 0;
  bool net_in_sync = false;

  // Writes the 72-byte payload layout into out (reserved bytes zero).
  void encode(uint8_t out[kNodeInfoPayloadSize]) const;
  // Reads the first kNodeInfoStoredSize bytes; false (record untouched) when
  // fewer bytes are given.
  bool decode(const uint8_t* in, size_t len);
};

struct dperf_info_result {
  uint64_t sender_first_timestamp = 0;
  uint64_t local_end_timestamp = 0;
  uint64_t remote_first_timestamp = 0;
  uint64_t remote_last_timestamp = 0;
  uint64_t remote_pkt_counter = 0;
  uint64_t remote_data_counter = 0;
};

struct InterfaceInfo {
  std::string name;
  std::string type;
  std::string status;
};

struct node_network_info_t {
  uint64_t sid = 0;
  uint64_t din = 0;
};

struct feature_rq_t {};

}  // namespace vexo
