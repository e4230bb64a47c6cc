// One remote node as the local node knows it: status record, feature bitmask,
// the data objects received from it and not yet pulled, the channels over
// which it is reached, its retry backoff and its preferred channel.
//
// Threads: the send thread, the receive thread and the host's thread all use
// nodes. Each member says what guards it; no operation calls out to a driver
// or to the pool while holding a node lock except to read pool contexts, which
// is lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "dme/ddo/ddo.h"
#include "vexo_types.h"

namespace vexo {

class ChannelPool;

// --- Din arithmetic owned by the registry ----------------------------------
// Value a din is matched by when only its user part counts: a partial din
// stands for a user part and is its own key, a full din is compared by v >> 48.
constexpr uint64_t dinMatchKey(uint64_t v) { return isPartialDin(v) ? v : v >> 48; }
// True when the stored din `stored` has the user part that `v` names.
constexpr bool dinMatchesUserPart(uint64_t stored, uint64_t v) { return (stored >> 48) == dinMatchKey(v); }

// --- Channel indices ---------------------------------------------------------
constexpr uint16_t kNoChannel = 0xFFFF;

// --- Backoff word: bits 47..0 earliest retry time (ms), bits 63..48 exponent --
constexpr uint64_t kRetryTimeMask = 0xFFFFFFFFFFFFull;
constexpr uint64_t kBackoffBaseMs = 5000;
constexpr uint32_t kBackoffMaxExponent = 16;
constexpr uint64_t retryTimeOf(uint64_t word) { return word & kRetryTimeMask; }
constexpr uint32_t retryExponentOf(uint64_t word) { return static_cast<uint32_t>(word >> 48); }

// A node's status record. The node holds it, and so may a host that asked for
// it: the host's view shows each record the node later receives and stays
// valid after the node is removed. Every access takes the record's lock.
class NodeRecord {
 public:
  NodeRecord();  // all zeros
  explicit NodeRecord(const node_info_t& info) : info_(info) {}
  NodeRecord(const NodeRecord&) = delete;
  NodeRecord& operator=(const NodeRecord&) = delete;

  node_info_t get() const;
  void set(const node_info_t& info);
  void setDin(uint64_t din);

 private:
  mutable std::mutex mutex_;  // guards info_
  node_info_t info_;
};
using NodeRecordRef = std::shared_ptr<NodeRecord>;

class VexoNode {
 public:
  // `pool` holds the contexts the node's channel indices refer to; not owned,
  // may be null for a node that never gets channels.
  VexoNode(uint64_t din, ChannelPool* pool);
  VexoNode(const VexoNode&) = delete;
  VexoNode& operator=(const VexoNode&) = delete;

  uint64_t din() const { return din_.load(std::memory_order_acquire); }
  // Also rewrites the din of the status record.
  void setDin(uint64_t din);

  // Status record; the last one received from the node is stored as given.
  node_info_t info() const { return record_->get(); }
  void setInfo(const node_info_t& info) { record_->set(info); }
  // The record itself, shared with whoever holds it.
  NodeRecordRef record() const { return record_; }

  // Feature bitmask of the remote node, from its auth header or a node
  // features message. Its address is what a protocol instance gets as the
  // place for the peer's features.
  std::atomic<uint32_t> features{0};

  // --- Channels ---
  // Always true; an index already held is kept once (with a warning).
  bool addChannel(uint16_t index);
  std::vector<uint16_t> channels() const;
  size_t channelCount() const;
  bool hasChannel(uint16_t index) const;
  // The preferred channel, chosen on first use by lowest latency and jitter;
  // kNoChannel when the node has no channel or none is usable.
  uint16_t getPreferredChannel();
  // Makes the last of the node's channels whose URI has `link` preferred.
  uint16_t preferChannelOnLink(link_t link);
  // The preferred channel as it stands, kNoChannel without channels.
  uint16_t currentChannel() const;
  // Pins the preferred channel to one of the node's channels; kNoChannel (or
  // an index the node does not hold) lets the next getPreferredChannel choose
  // again by link quality.
  void setPreferredChannel(uint16_t index);
  // Closes the sub-channels of the node's open contexts, releases their link
  // keys and empties the channel list. The contexts stay in the pool.
  void releaseChannels();
  // First of the node's channels whose context is open under din `keyDin`.
  uint16_t firstChannelWithKeyDin(uint64_t keyDin) const;

  // --- Backoff ---
  void calculateNextRetryTime();
  void calculateNextRetryTime(uint64_t now);
  uint64_t nextRetry() const { return next_retry.load(std::memory_order_acquire); }
  uint64_t nextRetryTime() const { return retryTimeOf(nextRetry()); }
  uint32_t backoffExponent() const { return retryExponentOf(nextRetry()); }
  // Any message received from the node clears time and exponent.
  void resetRetry() { next_retry.store(0, std::memory_order_release); }
  // True while user data to the node must wait.
  bool isBackingOff(uint64_t now) const { return now < nextRetryTime(); }

  // --- Received data objects ---
  // Appends a deep copy; ERROR_UNKNOWN (nothing queued) when the payload
  // could not be copied.
  vexo_error_t pushDDO(const DDO& ddo);
  // Takes ownership of an object built by the caller (restore).
  vexo_error_t pushDDO(std::unique_ptr<DDO> ddo);
  // ERROR_NO_DDO_PRESENT when empty; otherwise the oldest object, now the
  // caller's.
  vexo_error_t popDDO(std::unique_ptr<DDO>* out);
  int32_t countDDO() const;
  // Moves up to `max` of the oldest objects to the end of `out`, in order.
  void popDDOs(size_t max, std::vector<std::unique_ptr<DDO>>* out);
  // Drops every queued object.
  void clearDDO();
  // Copies of the queued objects in queue order (backup).
  std::vector<DDO> snapshotDDO() const;
  // Number of queued objects and the sum of their payload sizes, without copying.
  std::pair<int32_t, uint64_t> queuedTotals() const;

 private:
  ChannelPool* const pool_;
  std::atomic<uint64_t> din_;
  // Advanced by the send thread, cleared by the receive thread: changed by
  // compare-exchange so a reset is never lost.
  std::atomic<uint64_t> next_retry{0};

  const NodeRecordRef record_;
  mutable std::mutex mutex_;  // guards channels_, preferred_channel
  std::vector<uint16_t> channels_;
  uint16_t preferred_channel = kNoChannel;

  mutable std::mutex queueMutex_;  // guards ddo_queue
  std::deque<std::unique_ptr<DDO>> ddo_queue;
};

}  // namespace vexo
