// Every way of exchanging messages with a remote node, as one ChannelContext
// per channel in an append-only pool. Nodes refer to their channels by pool
// index (u16, kNoChannel for none).
//
// Threads: contexts are appended by the thread that runs the drivers and by
// the host's thread while the send and receive threads read them by index.
// Appends are serialised by the pool; readers take no lock: a context never
// moves once it is in place and the count is published after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "drivers/idriver.h"
#include "drivers/node_uri.h"
#include "node.h"
#include "protocols/iprotocol.h"
#include "vexo_types.h"

namespace vexo {

// Which remote node an open channel leads to, and over which driver
// sub-channel. The driver index is the 1-based index of the driver table.
struct LinkKey {
  uint64_t din = 0;
  uint32_t driverIndex = 0;
  uint32_t sub = 0;
  bool operator==(const LinkKey&) const = default;
};

constexpr uint32_t kLinkUnusable = 0xFFFFFFFFu;
// Latency recorded when the clocks of the two nodes are not synchronised, and
// for a sample too large to be believed.
constexpr uint32_t kLatencyUnsynced = 127;
constexpr int64_t kLatencyMaxMs = 60000;

// One latency sample (ms) from a message's timestamp and the time it arrived.
uint32_t latencySample(bool clocksSynced, uint64_t receiveTime, uint64_t messageTimestamp);
// Smoothed jitter after a new sample: |latency - sample| * 0.2 + jitter * 0.8
// in single precision, truncated; saturates instead of overflowing.
uint32_t smoothJitter(uint32_t latency, uint32_t sample, uint32_t jitter);

class ChannelContext {
 public:
  ChannelContext(uint8_t mapped, link_t link, node_uri_t uri);
  ChannelContext(const ChannelContext&) = delete;
  ChannelContext& operator=(const ChannelContext&) = delete;

  // 1 for a context made from a URI (we can open it), 0 for an accepted
  // incoming connection.
  const uint8_t mapped;
  const link_t link;
  const node_uri_t uri;

  // Link quality, written by the receive path and by the send path when it
  // gives up on a channel, read when a preferred channel is chosen.
  std::atomic<uint32_t> latency{0};
  std::atomic<uint32_t> jitter{0};
  std::atomic<uint64_t> last_rx{0};
  // Set by restoring a saved configuration: no acknowledgement is requested on
  // this channel until a message arrives on it.
  std::atomic<uint8_t> ack_suppressed{0};
  // Din of the node the channel leads to (0: unknown). Nodes reached through
  // a bridge share the bridge's contexts; a channel opened for one of them
  // still leads to the bridge, and is keyed with the bridge's din.
  std::atomic<uint64_t> peer{0};

  // Open means a link key is present.
  bool isOpen() const;
  std::optional<LinkKey> linkKey() const;
  // Replaces the key; the protocol instance stays attached.
  void setLinkKey(const LinkKey& key);
  // The context no longer names an open channel; its protocol is no longer
  // handed out.
  void releaseLinkKey();
  // The protocol of an open context, null when the context is closed. A
  // holder keeps the instance alive even if the channel is closed or
  // re-attached meanwhile.
  std::shared_ptr<IProtocol> protocol() const;
  // Installs key and protocol together and restarts the protocol; the
  // channel's quality is rated afresh.
  void attach(const LinkKey& key, std::unique_ptr<IProtocol> protocol);
  // Installs a protocol that is already in use on that sub-channel, as it is
  // (a connection moving from one context to another keeps its decode state).
  void adopt(const LinkKey& key, std::shared_ptr<IProtocol> protocol);

  void markUnusable();
  // Drops an unusable mark (latency and jitter back to a new channel's): a
  // new connection, a message sent or received on it shows it works.
  void markUsable();
  bool isUnusable() const;
  // Link-quality update for one message received over this channel's node.
  void updateLinkQuality(bool clocksSynced, uint64_t receiveTime, uint64_t messageTimestamp, uint64_t now);

 private:
  mutable std::mutex mutex_;  // guards link_key and protocol_
  std::optional<LinkKey> link_key;
  std::shared_ptr<IProtocol> protocol_;
};

class ChannelPool {
 public:
  // Builds the protocol instance of a channel: the din of the node at the
  // other end, its driver and sub-channel, and an opaque context pointer.
  using ProtocolFactory =
      std::function<std::unique_ptr<IProtocol>(uint64_t owner, IDriver* driver, uint32_t sub, void* context)>;
  // The driver with a driver-table index, null when there is none.
  using DriverLookup = std::function<IDriver*(uint32_t driverIndex)>;

  // Indices 0..0xFFFE; 0xFFFF is kNoChannel.
  static constexpr uint32_t kCapacity = 0xFFFF;

  ChannelPool() = default;
  ChannelPool(DriverLookup drivers, ProtocolFactory protocols);
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  // Installed before the engine threads start.
  void setDriverLookup(DriverLookup drivers) { drivers_ = std::move(drivers); }
  void setProtocolFactory(ProtocolFactory protocols) { protocols_ = std::move(protocols); }
  IDriver* driver(uint32_t driverIndex) const;
  std::unique_ptr<IProtocol> makeProtocol(uint64_t owner, IDriver* driver, uint32_t sub, void* context) const;

  // A context for a connection the driver accepted from `node`, attached to
  // the node's channels. False (and nothing added) on an unserved protocol
  // type, a failed protocol instance or a full pool.
  bool createContext(VexoNode& node, int protocolType, uint32_t driverIndex, uint32_t sub);
  // A mapped, closed context for a URI; the caller appends it.
  static std::unique_ptr<ChannelContext> contextFromUri(const node_uri_t& uri);
  // A closed context for a connection a peer opens to us on `link`.
  static std::unique_ptr<ChannelContext> contextFromIncoming(link_t link);
  // Opens a context: new key and protocol, protocol restarted.
  void attachLink(ChannelContext& ctx, uint64_t din, uint32_t driverIndex, uint32_t sub,
                  std::unique_ptr<IProtocol> protocol);
  // Some context is open to `din` over `driverIndex`, whatever its sub-channel.
  bool hasLink(uint64_t din, uint32_t driverIndex) const;
  // Releases the link key of every context.
  void releaseAllLinks();

  // Appends a context (null: an empty position) and returns its index;
  // kNoChannel when the pool is full.
  uint16_t append(std::unique_ptr<ChannelContext> ctx);
  // The context at `index`; null for an empty position or past the end.
  ChannelContext* at(uint32_t index) const;
  uint32_t count() const { return count_.load(std::memory_order_acquire); }

  // Link-quality update on the preferred channel of the node a message came
  // from (no change when it has none).
  void updateLinkQuality(const VexoNode& node, bool clocksSynced, uint64_t receiveTime,
                         uint64_t messageTimestamp, uint64_t now) const;

  // Console listing printed when a channel is opened: every context, the
  // driver counter, then each driver index 0..driverCount against `ctx`.
  void printListing(const ChannelContext* ctx, uint32_t driverCount) const;

 private:
  static constexpr uint32_t kBlockSize = 256;
  static constexpr uint32_t kBlocks = 256;
  struct Block {
    std::unique_ptr<ChannelContext> slots[kBlockSize];
  };

  DriverLookup drivers_;
  ProtocolFactory protocols_;

  std::mutex appendMutex_;  // serialises appends; readers never take it
  // Written only under appendMutex_; a block and a slot are filled before
  // count_ covers them and never change afterwards.
  std::unique_ptr<Block> blocks_[kBlocks];
  std::atomic<uint32_t> count_{0};
};

}  // namespace vexo
