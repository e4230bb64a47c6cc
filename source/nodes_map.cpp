/*
 * Implements the registry of remote nodes as two maps, din to shared node and din to announced
 * sid, both guarded by one reader/writer lock. Writers take the lock exclusively and readers share
 * it. Mapping a URI appends a context to the channel pool and records its index on the node. Node
 * locks are taken while the map lock is held, never the other way round. remove takes the node out
 * under the lock and closes its channels and drops its data objects only after releasing it.
 */
#include "nodes_map.h"

#include <mutex>

#include "channel_pool.h"
#include "logger.h"

namespace vexo {

namespace {
using ull = unsigned long long;
}  // namespace

NodesMap::NodesMap(ChannelPool* pool) : pool_(pool) {}

NodeRef NodesMap::findOrCreateLocked(uint64_t din) {
  // operator[] inserts an empty slot for a new din, which is then filled, so the map is searched
  // only once.
  NodeRef& slot = nodes[din];
  if (!slot) slot = std::make_shared<VexoNode>(din, pool_);
  return slot;
}

bool NodesMap::linkUriLocked(VexoNode& node, const node_uri_t& uri) {
  if (pool_ == nullptr) return false;
  // The same URI mapped again (a repeated setup, a peer that keeps asking to
  // join) reuses its context instead of growing the pool.
  for (uint16_t index : node.channels()) {
    const ChannelContext* ctx = pool_->at(index);
    // A context counts as the same only when it is mapped and both its link and its URI text
    // match.
    if (ctx != nullptr && ctx->mapped && ctx->uri.link == uri.link && ctx->uri.text == uri.text) return true;
  }
  auto ctx = ChannelPool::contextFromUri(uri);
  // The new context names the node's current din as its peer; changeNodeDin rewrites that when the
  // node moves.
  ctx->peer.store(node.din());
  const uint16_t index = pool_->append(std::move(ctx));
  // A full pool returns kNoChannel and the node gains no channel.
  if (index == kNoChannel) return false;
  node.addChannel(index);
  return true;
}

vexo_error_t NodesMap::addNode(uint64_t din) { return addNode(din, nullptr, false); }

vexo_error_t NodesMap::addNode(uint64_t din, const node_uri_t* uri, bool withKey) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = nodes.find(din);
  if (it != nodes.end()) {
    VEXO_ERROR("NodesMap::addNode", "Din %llu already exist\n", static_cast<ull>(din));
    // For a known din, no URI means a duplicate add; with a URI the existing node gains that
    // channel, or reuses a matching one, and the call succeeds.
    if (uri == nullptr) return ERROR_DIN_ALREADY_EXIST;
    if (!linkUriLocked(*it->second, *uri)) {
      VEXO_ERROR("NodesMap::addNode", "Channel pool full, cannot add URI %s to node %llu\n", uri->text.c_str(),
                 static_cast<ull>(din));
      return ERROR_CANNOT_MAP_NODE;
    }
    return ERROR_NONE;
  }
  if (withKey) VEXO_WARN("NodesMap::addNode", "SKEY not implemented! Adding Node just with URI\n");
  auto node = std::make_shared<VexoNode>(din, pool_);
  // The URI is linked before the node is stored, so a full pool leaves the map without the new
  // din.
  if (uri != nullptr && !linkUriLocked(*node, *uri)) {
    VEXO_ERROR("NodesMap::addNode", "Channel pool full, cannot add URI %s to node %llu\n", uri->text.c_str(),
               static_cast<ull>(din));
    return ERROR_CANNOT_MAP_NODE;
  }
  nodes.emplace(din, std::move(node));
  VEXO_INFO("NodesMap::addNode", "Node %llu added with URI %s\n", static_cast<ull>(din),
            uri != nullptr ? uri->text.c_str() : "null");
  return ERROR_NONE;
}

vexo_error_t NodesMap::changeNodeDin(uint64_t oldDin, uint64_t newDin) {
  if (oldDin == newDin) {
    VEXO_WARN("NodesMap::changeNodeDin", "Old din and new din are the same: %llu %llu\n", static_cast<ull>(oldDin),
              static_cast<ull>(newDin));
    return ERROR_NONE;
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = nodes.find(oldDin);
  if (it == nodes.end()) {
    VEXO_ERROR("NodesMap::changeNodeDin", "Node %llu not found to change din to %llu\n", static_cast<ull>(oldDin),
               static_cast<ull>(newDin));
    return ERROR_DIN_UNKNOWN;
  }
  NodeRef node = it->second;
  // Any node already stored under newDin is replaced by this one.
  nodes[newDin] = node;
  node->setDin(newDin);
  if (pool_ != nullptr) {
    // Only contexts whose peer is oldDin are renamed; a bridged context that names another peer
    // keeps it.
    for (uint16_t index : node->channels()) {
      ChannelContext* ctx = pool_->at(index);
      if (ctx != nullptr && ctx->peer.load() == oldDin) ctx->peer.store(newDin);
    }
  }
  // A node leaving din 0 returns before the erase, so it stays under both 0 and newDin; remove
  // relies on this to keep its channels while either key still names it. The re-keyed context's
  // protocol is reset.
  if (oldDin == 0) {
    VEXO_WARN("NodesMap::changeNodeDin",
              "Changing DIN from 0 to %llu. This should only happen for the local node and it is expected to have "
              "only channels with din 0. If you see this message for a non-local node, it means that there is a "
              "problem with the channel management.\n",
              static_cast<ull>(newDin));
    const uint16_t index = node->firstChannelWithKeyDin(0);
    ChannelContext* ctx = (index != kNoChannel && pool_ != nullptr) ? pool_->at(index) : nullptr;
    if (ctx != nullptr) {
      if (const std::optional<LinkKey> key = ctx->linkKey()) {
        ctx->setLinkKey(LinkKey{newDin, key->driverIndex, key->sub});
        if (std::shared_ptr<IProtocol> protocol = ctx->protocol()) protocol->protocolReset();
      }
    }
    return ERROR_NONE;
  }
  // Only the node moves; a sid recorded under oldDin stays under oldDin.
  nodes.erase(oldDin);
  return ERROR_NONE;
}

vexo_error_t NodesMap::mapToNode(uint64_t din, uint64_t bridgeDin) {
  if (din == bridgeDin) {
    VEXO_WARN("NodesMap::mapToNode", "Trying to map node to itself: %llu\n", static_cast<ull>(din));
    return ERROR_NONE;
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto bridge = nodes.find(bridgeDin);
  if (bridge == nodes.end()) {
    VEXO_ERROR("NodesMap::mapToNode", "Node %llu not found to map to node %llu\n", static_cast<ull>(bridgeDin),
               static_cast<ull>(din));
    return ERROR_DIN_UNKNOWN;
  }
  // The bridge's channel indices are copied as they stand now; channels it gains later are not
  // added to din. addChannel skips indices din already holds, and the contexts keep their peer.
  const std::vector<uint16_t> bridged = bridge->second->channels();
  // din is created when missing, so a node not yet known can be reached through the bridge.
  NodeRef node = findOrCreateLocked(din);
  for (uint16_t index : bridged) node->addChannel(index);
  VEXO_INFO("NodesMap::mapToNode", "Node %llu mapped to node %llu\n", static_cast<ull>(din),
            static_cast<ull>(bridgeDin));
  return ERROR_NONE;
}

bool NodesMap::remove(uint64_t din) {
  NodeRef node;
  bool stillStored = false;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto it = nodes.find(din);
    if (it == nodes.end()) return false;
    node = std::move(it->second);
    nodes.erase(it);
    // A din-0 node moved to its new din is also kept under 0; forgetting one
    // key must not strip the node the other key still names.
    for (const auto& entry : nodes) stillStored = stillStored || entry.second == node;
  }
  // Channels are closed and data objects dropped after the map lock is released; holders of a
  // NodeRef taken earlier with find then see the emptied node.
  if (!stillStored) {
    node->releaseChannels();
    node->clearDDO();
  }
  VEXO_INFO("NodesMap::remove", "Node %llu removed!", static_cast<ull>(din));
  return true;
}

NodeRef NodesMap::find(uint64_t din) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = nodes.find(din);
  return it == nodes.end() ? nullptr : it->second;
}

bool NodesMap::contains(uint64_t din) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return nodes.count(din) != 0;
}

void NodesMap::setNodeSid(uint64_t din, uint64_t sid) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  sids[din] = sid;
}

uint64_t NodesMap::nodeSid(uint64_t din) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = sids.find(din);
  return it == sids.end() ? 0 : it->second;
}

std::vector<node_network_info_t> NodesMap::listNodes() const {
  // The local din is read before the lock is taken. Din 0 is skipped, so a node also kept under 0
  // is listed once, under its new din.
  const uint64_t local = localDin();
  std::shared_lock<std::shared_mutex> lock(mutex_);
  std::vector<node_network_info_t> out;
  out.reserve(nodes.size());
  for (const auto& [din, node] : nodes) {
    if (din == 0 || din == local) continue;
    auto sid = sids.find(din);
    out.push_back(node_network_info_t{sid == sids.end() ? 0 : sid->second, din});
  }
  return out;
}

size_t NodesMap::size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return nodes.size();
}

uint64_t NodesMap::resolvePartialDin(uint64_t v, uint64_t fallback) const {
  const uint64_t local = localDin();
  const uint64_t key = dinMatchKey(v);
  std::shared_lock<std::shared_mutex> lock(mutex_);
  // The map iterates in ascending din order, so the lowest stored din with that user part wins:
  // with 0x0001000000000009 and 0x0001000000000005 stored and a full v whose v >> 48 is 1, the
  // result is 0x0001000000000005.
  for (const auto& entry : nodes) {
    const uint64_t din = entry.first;
    if (din == 0 || din == local) continue;
    if ((din >> 48) == key) return din;
  }
  return fallback;
}

}  // namespace vexo
