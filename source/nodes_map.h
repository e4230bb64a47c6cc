// Every remote node the local node knows, by din, with the sid each one
// announced. Also resolves a partial din to the stored din of that user part.
//
// Threads: the send thread, the receive thread and the host's thread all use
// the map. Its tables are guarded by one reader/writer lock, held only for
// the table access itself. Nodes are shared: a node taken with find stays
// valid for the holder even if another thread removes it meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "drivers/node_uri.h"
#include "node.h"
#include "vexo_types.h"

namespace vexo {

class ChannelPool;

using NodeRef = std::shared_ptr<VexoNode>;

class NodesMap {
 public:
  // `pool` receives the contexts of mapped URIs; not owned.
  explicit NodesMap(ChannelPool* pool);
  NodesMap(const NodesMap&) = delete;
  NodesMap& operator=(const NodesMap&) = delete;

  // The local din is left out of listings and partial-din resolution.
  void setLocalDin(uint64_t din) { localDin_.store(din, std::memory_order_release); }
  uint64_t localDin() const { return localDin_.load(std::memory_order_acquire); }

  vexo_error_t addNode(uint64_t din);
  // `uri` may be null. `withKey`: a secret key was offered (not supported).
  vexo_error_t addNode(uint64_t din, const node_uri_t* uri, bool withKey = false);
  // Moves a node to a new din. A node leaving din 0 (the local node getting
  // its din) stays reachable under 0 too, and its first channel open under
  // din 0 is re-keyed to the new din.
  vexo_error_t changeNodeDin(uint64_t oldDin, uint64_t newDin);
  // Reach `din` through the channels of `bridgeDin`.
  vexo_error_t mapToNode(uint64_t din, uint64_t bridgeDin);
  // Closes the node's channels, drops its data objects and forgets it (only
  // the key when the node is still stored under another din). The sid
  // recorded for the din stays.
  bool remove(uint64_t din);

  NodeRef find(uint64_t din) const;
  bool contains(uint64_t din) const;
  void setNodeSid(uint64_t din, uint64_t sid);
  // 0 for a din without a recorded sid.
  uint64_t nodeSid(uint64_t din) const;
  // (sid, din) of every stored din except 0 and the local din, in din order.
  std::vector<node_network_info_t> listNodes() const;
  size_t size() const;

  // The first listed din whose user part is the one `v` names (v itself when
  // partial, else v >> 48); `fallback` when none.
  uint64_t resolvePartialDin(uint64_t v, uint64_t fallback) const;

 private:
  // The stored node of din, created when missing. Called with mutex_ held.
  NodeRef findOrCreateLocked(uint64_t din);
  // Links a mapped context for `uri` to `node` unless one with the same link
  // and text is there already; false when the pool is full. mutex_ held.
  bool linkUriLocked(VexoNode& node, const node_uri_t& uri);

  ChannelPool* const pool_;
  std::atomic<uint64_t> localDin_{0};

  mutable std::shared_mutex mutex_;  // guards nodes and sids
  std::map<uint64_t, NodeRef> nodes;
  std::map<uint64_t, uint64_t> sids;
};

}  // namespace vexo
