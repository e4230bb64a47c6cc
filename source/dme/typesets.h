// Typeset numbering. 0x0000-0x7FFA belong to applications; 0x7FFB-0x7FFE are
// streams, 0x7FFF the frisbee echo reply; bit 15 marks system messages.
#pragma once

#include <cstdint>

namespace vexo {

constexpr uint16_t kTypesetUserLast = 0x7FFA;
constexpr uint16_t kTypesetSystemBit = 0x8000;

constexpr bool isSystemTypeset(uint16_t t) { return (t & kTypesetSystemBit) != 0; }

// Streams.
constexpr uint16_t kTypesetStreamOpen = 0x7FFB;
constexpr uint16_t kTypesetStreamData = 0x7FFC;  // the only stream kind with payload
constexpr uint16_t kTypesetStreamAck = 0x7FFD;
constexpr uint16_t kTypesetStreamClose = 0x7FFE;

// Frisbee echo: the request is a system typeset, the reply a user-range one.
constexpr uint16_t kTypesetFrisbeeReply = 0x7FFF;
constexpr uint16_t _VEXO_RQ_REPLY_MSG = 0x8001;

// Locate.
constexpr uint16_t _VEXO_RQ_FETCH_DIN = 0x8002;
constexpr uint16_t _VEXO_RT_FETCH_DIN = 0x8003;

// Node state: a request without payload, the answer carries a node_info_t.
constexpr uint16_t kTypesetNodeStateRequest = 0x8004;
constexpr uint16_t kTypesetNodeState = 0x8005;

// Discovery datagrams.
constexpr uint16_t kTypesetDiscoverySearch = 0x8007;
constexpr uint16_t kTypesetDiscoveryResponse = 0x8008;
constexpr uint16_t kTypesetDiscoveryJoin = 0x8009;

// Time synchronisation; 0x800D is never sent but decodes as a sync message.
constexpr uint16_t _ATS_SYNC_STATE_STAGE_1 = 0x800A;
constexpr uint16_t _ATS_SYNC_STATE_STAGE_2 = 0x800B;
constexpr uint16_t _ATS_SYNC_STATE_STAGE_3 = 0x800C;
constexpr uint16_t kTypesetAtsLast = 0x800D;

// Network access.
constexpr uint16_t _NET_PARAM_RQ = 0x800E;
constexpr uint16_t _NET_PARAM_RS = 0x800F;

// Node lock.
constexpr uint16_t _VEXO_LCK_NODE_RQ = 0x8010;
constexpr uint16_t kTypesetLockAnswer = 0x8011;

constexpr uint16_t kTypesetAck = 0x8012;
constexpr uint16_t kTypesetNodeFeatures = 0x8013;

// Fetch-all.
constexpr uint16_t _VEXO_FETCHALL_RQ = 0x8016;
constexpr uint16_t _VEXO_FETCHALL_RS = 0x8017;

// Throughput probe (DPERF).
constexpr uint16_t kTypesetDperfStart = 0x8018;
constexpr uint16_t kTypesetDperfData = 0x8019;
constexpr uint16_t kTypesetDperfEnd = 0x801A;
constexpr uint16_t kTypesetDperfResult = 0x801B;

}  // namespace vexo
