/*
 * Implements a remote node's state: a status record behind a shared pointer with its own lock, a
 * channel list with a cached preferred channel, a lock-free backoff word and a queue of received
 * data objects. The channel list and the preferred channel share one mutex and the queue has
 * another, so queue traffic never waits on channel selection. While the node lock is held, pool
 * contexts are only read; the sub-channels are closed only after the list has been taken out from
 * under the lock. The backoff word packs the retry time and the exponent into one atomic, so
 * advancing it and clearing it never interleave.
 */
#include "node.h"

#include <algorithm>
#include <utility>

#include "channel_pool.h"
#include "logger.h"
#include "platform/platform.h"

namespace vexo {

namespace {
using ull = unsigned long long;
}  // namespace

NodeRecord::NodeRecord() {
  info_.accept_request_policy = 0;
  info_.ddo_policy = 0;
  info_.discovery_state = 0;
}

node_info_t NodeRecord::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

void NodeRecord::set(const node_info_t& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_ = info;
}

void NodeRecord::setDin(uint64_t din) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_.din = din;
}

VexoNode::VexoNode(uint64_t din, ChannelPool* pool) : pool_(pool), din_(din), record_(std::make_shared<NodeRecord>()) {
  // A new record is all zeros but its din.
  record_->setDin(din);
}

// din_ and the record's din are written one after the other, not as one step; a reader in between
// sees the new din() while the record still names the old one.
void VexoNode::setDin(uint64_t din) {
  din_.store(din, std::memory_order_release);
  record_->setDin(din);
}

// --- Channels ----------------------------------------------------------------

bool VexoNode::addChannel(uint16_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A duplicate index is logged but still counts as success, so a caller that maps the same
  // channel twice need not check first.
  if (std::find(channels_.begin(), channels_.end(), index) != channels_.end()) {
    VEXO_WARN("VexoNode::addChannel", "Channel index %u already exists for node %llu\n", static_cast<unsigned>(index),
              static_cast<ull>(din()));
    return true;
  }
  channels_.push_back(index);
  return true;
}

std::vector<uint16_t> VexoNode::channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

size_t VexoNode::channelCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_.size();
}

bool VexoNode::hasChannel(uint16_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(channels_.begin(), channels_.end(), index) != channels_.end();
}

uint16_t VexoNode::getPreferredChannel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The order matters: no channels always gives kNoChannel, and a pinned or cached channel is
  // returned before the pool is consulted.
  if (channels_.empty()) return kNoChannel;
  if (preferred_channel != kNoChannel) return preferred_channel;
  if (pool_ == nullptr) return kNoChannel;
  // Both bests start at kLinkUnusable, so a channel whose latency or jitter reads kLinkUnusable is
  // never chosen. A candidate must beat the best so far on both values: with A (latency 10, jitter
  // 5) then B (8, 7), A is taken and B is not, because 7 is not below 5.
  uint32_t bestLatency = kLinkUnusable;
  uint32_t bestJitter = kLinkUnusable;
  for (uint16_t index : channels_) {
    const ChannelContext* ctx = pool_->at(index);
    if (ctx == nullptr) continue;
    const uint32_t latency = ctx->latency.load(std::memory_order_relaxed);
    const uint32_t jitter = ctx->jitter.load(std::memory_order_relaxed);
    if (latency < bestLatency && jitter < bestJitter) {
      preferred_channel = index;
      bestLatency = latency;
      bestJitter = jitter;
    }
  }
  // The choice is cached in preferred_channel and returned by later calls without measuring again;
  // when nothing qualified it stays kNoChannel and the next call searches anew.
  return preferred_channel;
}

uint16_t VexoNode::preferChannelOnLink(link_t link) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old preference is dropped first, so no match or no pool leaves kNoChannel and the next
  // getPreferredChannel picks by link quality; among matches the last one in the list wins.
  preferred_channel = kNoChannel;
  if (pool_ == nullptr) return kNoChannel;
  for (uint16_t index : channels_) {
    const ChannelContext* ctx = pool_->at(index);
    if (ctx != nullptr && ctx->uri.link == link) preferred_channel = index;
  }
  return preferred_channel;
}

uint16_t VexoNode::currentChannel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_.empty() ? kNoChannel : preferred_channel;
}

void VexoNode::setPreferredChannel(uint16_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool held = std::find(channels_.begin(), channels_.end(), index) != channels_.end();
  preferred_channel = held ? index : kNoChannel;
}

void VexoNode::releaseChannels() {
  std::vector<uint16_t> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping the list out under the lock keeps the driver calls below outside the node lock; the
    // node is already empty before any driver is touched.
    released.swap(channels_);
    preferred_channel = kNoChannel;
  }
  if (pool_ == nullptr) return;
  for (uint16_t index : released) {
    ChannelContext* ctx = pool_->at(index);
    if (ctx == nullptr) continue;
    const std::optional<LinkKey> key = ctx->linkKey();
    // A context without a link key has no open sub-channel and is left as it is.
    if (!key) continue;
    if (IDriver* drv = pool_->driver(key->driverIndex)) drv->close_sub(key->sub);
    // A closed sub-channel may be handed to another peer; the context must not
    // go on naming it.
    ctx->releaseLinkKey();
  }
}

uint16_t VexoNode::firstChannelWithKeyDin(uint64_t keyDin) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pool_ == nullptr) return kNoChannel;
  for (uint16_t index : channels_) {
    const ChannelContext* ctx = pool_->at(index);
    if (ctx == nullptr) continue;
    const std::optional<LinkKey> key = ctx->linkKey();
    if (key && key->din == keyDin) return index;
  }
  return kNoChannel;
}

// --- Backoff -------------------------------------------------------------------

void VexoNode::calculateNextRetryTime() { calculateNextRetryTime(platform::nowMs()); }

void VexoNode::calculateNextRetryTime(uint64_t now) {
  uint64_t word = next_retry.load(std::memory_order_acquire);
  uint64_t updated = 0;
  // Compare-exchange loop: if resetRetry or another advance changes the word between the load and
  // the exchange, the exchange fails, word receives the fresh value and the delay is recomputed
  // from it. The delay is 5000 ms shifted by the old exponent, capped at 16: exponent 0 gives
  // now+5000 and exponent 1, exponent 2 gives now+20000 and exponent 3, and at the cap each retry
  // waits 5000<<16 = 327680000 ms.
  do {
    const uint32_t e = retryExponentOf(word);
    const uint64_t next = now + (kBackoffBaseMs << std::min(e, kBackoffMaxExponent));
    const uint64_t exponent = std::min<uint32_t>(e + 1, kBackoffMaxExponent);
    // The time is cut to its low 48 bits so it cannot spill into the exponent bits.
    updated = (next & kRetryTimeMask) | (exponent << 48);
  } while (!next_retry.compare_exchange_weak(word, updated, std::memory_order_acq_rel, std::memory_order_acquire));
  const uint64_t at = retryTimeOf(updated);
  VEXO_INFO("VexoNode::calculateNextRetryTime", "Next retry time for DIN %llu set to %llu (in %llu ms)\n",
            static_cast<ull>(din()), static_cast<ull>(at), static_cast<ull>(at > now ? at - now : 0));
}

// --- Received data objects -------------------------------------------------------

vexo_error_t VexoNode::pushDDO(const DDO& ddo) {
  auto copy = std::make_unique<DDO>(ddo);
  // The copy is checked by payload size; on a mismatch the copy is dropped and the queue is left
  // untouched.
  if (copy->getPayloadSize() != ddo.getPayloadSize()) return ERROR_UNKNOWN;
  return pushDDO(std::move(copy));
}

vexo_error_t VexoNode::pushDDO(std::unique_ptr<DDO> ddo) {
  if (!ddo) return ERROR_UNKNOWN;
  std::lock_guard<std::mutex> lock(queueMutex_);
  ddo_queue.push_back(std::move(ddo));
  return ERROR_NONE;
}

vexo_error_t VexoNode::popDDO(std::unique_ptr<DDO>* out) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (ddo_queue.empty()) return ERROR_NO_DDO_PRESENT;
  // A null out discards the oldest object instead of handing it over.
  if (out != nullptr) *out = std::move(ddo_queue.front());
  ddo_queue.pop_front();
  return ERROR_NONE;
}

void VexoNode::popDDOs(size_t max, std::vector<std::unique_ptr<DDO>>* out) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  const size_t n = std::min(max, ddo_queue.size());
  // out must not be null. n is the smaller of max and the queue length, so a max of 0 or an empty
  // queue adds nothing.
  out->reserve(out->size() + n);
  for (size_t i = 0; i < n; ++i) {
    out->push_back(std::move(ddo_queue.front()));
    ddo_queue.pop_front();
  }
}

int32_t VexoNode::countDDO() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return static_cast<int32_t>(ddo_queue.size());
}

void VexoNode::clearDDO() {
  std::deque<std::unique_ptr<DDO>> dropped;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The objects are moved out under the lock and destroyed when dropped goes out of scope, after
    // the lock has been released.
    dropped.swap(ddo_queue);
  }
}

std::vector<DDO> VexoNode::snapshotDDO() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  std::vector<DDO> copies;
  copies.reserve(ddo_queue.size());
  // Each object is copied while the queue lock is held, so the snapshot is one consistent cut of
  // the queue.
  for (const auto& d : ddo_queue) copies.push_back(*d);
  return copies;
}

std::pair<int32_t, uint64_t> VexoNode::queuedTotals() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  uint64_t bytes = 0;
  // Only payload sizes are summed, in 64 bits.
  for (const auto& d : ddo_queue) bytes += d->getPayloadSize();
  return {static_cast<int32_t>(ddo_queue.size()), bytes};
}

}  // namespace vexo
