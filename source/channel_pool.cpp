/*
 * Implements the channel pool and its contexts: the link-quality arithmetic, each context's locked
 * link key and protocol, and the append-only block storage. A context starts closed
 * (contextFromUri or contextFromIncoming). attach opens it: it restarts the protocol, installs key
 * and protocol together under the context mutex and clears any unusable mark. From then on
 * protocol() hands the instance out only while the key is present. Each received message feeds
 * updateLinkQuality, which turns timestamps into a latency sample and smooths the jitter. append
 * publishes every slot with a release store of the count, which at() reads with acquire, so
 * readers can index the pool without a lock.
 */
#include "channel_pool.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "logger.h"

namespace vexo {

namespace {
// The only protocol type createContext serves; types 0 to 2 are refused as disabled, and any other
// value is reported as unknown.
constexpr int kProtocolFixHbV3 = 3;
}  // namespace

// Example with synced clocks: received at 1500, stamped 1380, gives a sample of 120 ms. The
// subtraction is done in u64 and read as signed, so a stamp later than the receive time comes out
// negative and yields 0. A gap above 60000 ms yields kLatencyUnsynced, as unsynced clocks do.
uint32_t latencySample(bool clocksSynced, uint64_t receiveTime, uint64_t messageTimestamp) {
  if (!clocksSynced) return kLatencyUnsynced;
  const int64_t t = static_cast<int64_t>(receiveTime - messageTimestamp);
  if (t < 0) return 0;
  if (t > kLatencyMaxMs) return kLatencyUnsynced;
  return static_cast<uint32_t>(t);
}

// Example: latency 100, sample 120, jitter 10 gives 20*0.2 + 10*0.8 = 12. The difference is taken
// in 64 bits, so values near the u32 limit do not wrap.
uint32_t smoothJitter(uint32_t latency, uint32_t sample, uint32_t jitter) {
  const int64_t diff = std::llabs(static_cast<int64_t>(latency) - static_cast<int64_t>(sample));
  const float j = static_cast<float>(diff) * 0.2f + static_cast<float>(jitter) * 0.8f;
  // After an unusable mark (0xFFFFFFFF) the sum rounds to 2^32, which no u32 holds.
  if (j >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(j);
}

// --- ChannelContext ---------------------------------------------------------

ChannelContext::ChannelContext(uint8_t m, link_t l, node_uri_t u) : mapped(m), link(l), uri(std::move(u)) {}

bool ChannelContext::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_key.has_value();
}

std::optional<LinkKey> ChannelContext::linkKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_key;
}

void ChannelContext::setLinkKey(const LinkKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_key = key;
}

void ChannelContext::releaseLinkKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  link_key.reset();
}

std::shared_ptr<IProtocol> ChannelContext::protocol() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_key ? protocol_ : nullptr;
}

void ChannelContext::attach(const LinkKey& key, std::unique_ptr<IProtocol> protocol) {
  // Restarted before it is published, so no reader sees it half reset.
  if (protocol) protocol->protocolRestart();
  std::shared_ptr<IProtocol> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link_key = key;
    // The old instance is kept in `previous` so that, if this was its last owner, it is destroyed
    // after the mutex is released.
    previous = std::exchange(protocol_, std::shared_ptr<IProtocol>(std::move(protocol)));
  }
  // `previous` lives on while a reader still holds it.
  markUsable();
}

// Unlike attach, adopt does not restart the protocol and leaves an unusable mark in place.
void ChannelContext::adopt(const LinkKey& key, std::shared_ptr<IProtocol> protocol) {
  std::shared_ptr<IProtocol> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link_key = key;
    previous = std::exchange(protocol_, std::move(protocol));
  }
}

void ChannelContext::markUnusable() {
  latency.store(kLinkUnusable, std::memory_order_relaxed);
  jitter.store(kLinkUnusable, std::memory_order_relaxed);
}

void ChannelContext::markUsable() {
  // A channel that works again is rated as a new one; its unusable mark
  // would otherwise take some 80 messages to smooth away.
  if (!isUnusable()) return;
  // Both values are reset only when both carry the mark, because isUnusable needs latency and
  // jitter both at kLinkUnusable.
  latency.store(0, std::memory_order_relaxed);
  jitter.store(0, std::memory_order_relaxed);
}

bool ChannelContext::isUnusable() const {
  return latency.load(std::memory_order_relaxed) == kLinkUnusable &&
         jitter.load(std::memory_order_relaxed) == kLinkUnusable;
}

void ChannelContext::updateLinkQuality(bool clocksSynced, uint64_t receiveTime, uint64_t messageTimestamp,
                                       uint64_t now) {
  const uint32_t t = latencySample(clocksSynced, receiveTime, messageTimestamp);
  // Clearing the mark first lets an unusable channel's jitter be smoothed from 0 rather than from
  // 0xFFFFFFFF.
  markUsable();
  jitter.store(smoothJitter(latency.load(std::memory_order_relaxed), t, jitter.load(std::memory_order_relaxed)),
               std::memory_order_relaxed);
  latency.store(t, std::memory_order_relaxed);
  last_rx.store(now, std::memory_order_relaxed);
  // Any message received on the channel lifts the suppression that a restore set.
  ack_suppressed.store(0, std::memory_order_relaxed);
}

// --- ChannelPool ------------------------------------------------------------

ChannelPool::ChannelPool(DriverLookup drivers, ProtocolFactory protocols)
    : drivers_(std::move(drivers)), protocols_(std::move(protocols)) {}

// Null when no lookup has been installed.
IDriver* ChannelPool::driver(uint32_t driverIndex) const { return drivers_ ? drivers_(driverIndex) : nullptr; }

std::unique_ptr<IProtocol> ChannelPool::makeProtocol(uint64_t owner, IDriver* drv, uint32_t sub, void* context) const {
  if (!protocols_ || drv == nullptr) return nullptr;
  return protocols_(owner, drv, sub, context);
}

bool ChannelPool::createContext(VexoNode& node, int protocolType, uint32_t driverIndex, uint32_t sub) {
  IDriver* drv = driver(driverIndex);
  if (protocolType >= 0 && protocolType < kProtocolFixHbV3) {
    VEXO_WARN("ChannelPool::createContext", "Protocol FIXHB < v2 are disabled. Use FIXHB > V3\n");
    VEXO_WARN("ChannelPool::createContext", "Failed to create protocol instance for protocol %d\n", protocolType);
    return false;
  }
  if (protocolType != kProtocolFixHbV3) {
    VEXO_WARN("ChannelPool::createContext", "Unknown protocol: %d\n", protocolType);
    return false;
  }
  const uint64_t din = node.din();
  std::unique_ptr<IProtocol> protocol = makeProtocol(din, drv, sub, static_cast<void*>(&node.features));
  // This also covers a missing driver, because makeProtocol returns null for a null driver; drv is
  // therefore non-null at the get_link call below.
  if (!protocol) {
    VEXO_WARN("ChannelPool::createContext", "Failed to create protocol instance for protocol %d\n", protocolType);
    return false;
  }
  auto ctx = contextFromIncoming(drv->get_link());
  ctx->peer.store(din);
  ctx->attach(LinkKey{din, driverIndex, sub}, std::move(protocol));
  // When the pool is full, the context and its protocol are dropped here and the node's channel
  // list is left unchanged.
  const uint16_t index = append(std::move(ctx));
  if (index == kNoChannel) {
    VEXO_ERROR("ChannelPool::createContext", "Failed to create a new channel for protocol %d\n", protocolType);
    return false;
  }
  node.addChannel(index);
  return true;
}

std::unique_ptr<ChannelContext> ChannelPool::contextFromUri(const node_uri_t& uri) {
  return std::make_unique<ChannelContext>(1, uri.link, uri);
}

std::unique_ptr<ChannelContext> ChannelPool::contextFromIncoming(link_t link) {
  return std::make_unique<ChannelContext>(0, link, node_uri_t(_LINK_VEXO, nullptr));
}

void ChannelPool::attachLink(ChannelContext& ctx, uint64_t din, uint32_t driverIndex, uint32_t sub,
                             std::unique_ptr<IProtocol> protocol) {
  ctx.attach(LinkKey{din, driverIndex, sub}, std::move(protocol));
}

// A linear scan over every index. The sub-channel is ignored, and empty positions and closed
// contexts are skipped.
bool ChannelPool::hasLink(uint64_t din, uint32_t driverIndex) const {
  const uint32_t n = count();
  for (uint32_t i = 0; i < n; ++i) {
    const ChannelContext* ctx = at(i);
    if (ctx == nullptr) continue;
    const std::optional<LinkKey> key = ctx->linkKey();
    if (key && key->din == din && key->driverIndex == driverIndex) return true;
  }
  return false;
}

void ChannelPool::releaseAllLinks() {
  const uint32_t n = count();
  for (uint32_t i = 0; i < n; ++i) {
    if (ChannelContext* ctx = at(i)) ctx->releaseLinkKey();
  }
}

uint16_t ChannelPool::append(std::unique_ptr<ChannelContext> ctx) {
  std::lock_guard<std::mutex> lock(appendMutex_);
  const uint32_t n = count_.load(std::memory_order_relaxed);
  if (n >= kCapacity) return kNoChannel;
  // n / 256 selects the block, which is allocated on first use; 256 blocks of 256 slots cover
  // every index below kCapacity, so the returned n always fits in u16.
  std::unique_ptr<Block>& block = blocks_[n / kBlockSize];
  if (!block) block = std::make_unique<Block>();
  block->slots[n % kBlockSize] = std::move(ctx);
  count_.store(n + 1, std::memory_order_release);
  return static_cast<uint16_t>(n);
}

ChannelContext* ChannelPool::at(uint32_t index) const {
  // Any index below the acquired count lies in a block that was allocated before that count was
  // published, so the dereference never reaches a null block; a null slot still returns null.
  if (index >= count_.load(std::memory_order_acquire)) return nullptr;
  return blocks_[index / kBlockSize]->slots[index % kBlockSize].get();
}

void ChannelPool::updateLinkQuality(const VexoNode& node, bool clocksSynced, uint64_t receiveTime,
                                    uint64_t messageTimestamp, uint64_t now) const {
  // Only the node's current channel is rated, even when the message came over another of its
  // channels.
  const uint16_t index = node.currentChannel();
  if (index == kNoChannel) return;
  if (ChannelContext* ctx = at(index)) ctx->updateLinkQuality(clocksSynced, receiveTime, messageTimestamp, now);
}

void ChannelPool::printListing(const ChannelContext* ctx, uint32_t driverCount) const {
  const uint32_t n = count();
  for (uint32_t i = 0; i < n; ++i) {
    const ChannelContext* c = at(i);
    if (c == nullptr) continue;
    std::printf("Channel index %u: mapped %d, link %d, address URI %s\n", i, c->mapped, static_cast<int>(c->link),
                c->uri.text.c_str());
  }
  std::printf("Driver counter: %u\n", driverCount);
  const int ctxMapped = ctx ? ctx->mapped : -1;
  const int ctxLink = ctx ? static_cast<int>(ctx->link) : -1;
  // The loop is inclusive, so it prints driverCount + 1 lines, one for each index from 0 to
  // driverCount.
  for (uint32_t i = 0; i <= driverCount; ++i) {
    IDriver* d = driver(i);
    const int active = d ? (d->is_enabled() ? 1 : 0) : -1;
    const int link = d ? static_cast<int>(d->get_link()) : -1;
    std::printf("Ctx mapped: %d, Driver %d: is_active %d, link %d ctx link %d ctx URI\n", ctxMapped,
                static_cast<int>(i), active, link, ctxLink);
  }
  // Flushed so the listing appears at once even when stdout is buffered.
  std::fflush(stdout);
}

}  // namespace vexo
