// VexoAPI: the operations a host calls. It has no state of its own: every
// operation reaches the one process-wide Agent, built on first use.
//
// Threads: any host thread. Calls that wait for the network (fetch, status
// requests) block the caller; none of them holds an engine lock while host
// code runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent.h"
#include "functionalities/backup/config_storage.h"
#include "vexo_api_event.h"

namespace vexo {

class VexoAPI {
 public:
  static constexpr const char* kVersion = "0.22.0";

  // Installs `handler` (may be null) as the engine's event handler. The
  // engine holds a shared reference for as long as it may call it.
  VexoAPI(std::shared_ptr<IVexoApiEvent> handler, const char* tag);
  ~VexoAPI();  // performs doEnd
  VexoAPI(const VexoAPI&) = delete;
  VexoAPI& operator=(const VexoAPI&) = delete;

  // The process-wide engine.
  static Agent& agent();
  // Stops the engine threads and drops the handler; for hosts that must tear
  // down what the handler needs (an interpreter) before the process ends.
  static void shutdown();

  // --- lifecycle and configuration ---
  vexo_error_t doInit(uint64_t sid, uint64_t din);
  // In the unthreaded mode the events of the step are delivered on the
  // calling thread before it returns.
  vexo_error_t doPerform(int32_t mode);
  vexo_error_t doEnd();
  vexo_error_t doReset();
  const char* getVersion() const { return kVersion; }
  const char* getBuildInfo() const;
  std::string getInfos() const;
  const char* listAvailableDrivers() const;
  const char* errorToString(int32_t code) const { return vexo::errorToString(code); }
  vexo_error_t enableDriver(link_t link, const char* driver);
  vexo_error_t setupNode(uint64_t sid, uint64_t din, link_t link, const char* uri);
  // Reads the JSON node setup file: {"sid": n, "din": n, "drivers": [{"link": n, "uri": s}, ...]}.
  // A missing or unparsable file gives ERROR_UNKNOWN, a wrong shape
  // ERROR_INVALID_DME. A "link" that is not a number or a "uri" that is not a
  // string throws the JSON library's type error. `drivers` receives the
  // (link, uri) pairs read.
  vexo_error_t setupNode(const std::string& path, std::vector<std::pair<int32_t, std::string>>* drivers);
  node_info_t getStatus() const;
  bool doStatisticsReset();
  int32_t getSystemStatistics(int32_t key) const;
  uint64_t getSyncedTimestamp() const;
  vexo_error_t addNodeFeatures(uint16_t feature);
  std::vector<uint16_t> getNodeFeatures() const;
  void setAcceptRequestsLevel(uint8_t policy);
  void setDiscoveryState(uint8_t state);
  vexo_error_t setDDOPolicy(uint8_t policy);
  vexo_error_t setOptions(uint8_t option, int32_t value);
  void setEventHandler(std::shared_ptr<IVexoApiEvent> handler);
  // Asks the networks heard on `link` (0: every link) to let this node in;
  // `timeout` is accepted and not used (the join completes by events).
  vexo_error_t join(uint64_t sid, link_t link, int32_t timeout);
  vexo_error_t unbindNetwork();

  // --- nodes and data ---
  vexo_error_t map(uint64_t din);
  vexo_error_t map(uint64_t din, link_t link, const char* uri);
  vexo_error_t remove(uint64_t din);
  // The status record the node map holds for din: the node's own record, so
  // it shows what the node reports later, and it outlives the node. A din
  // without a node gets a new zero-filled record.
  NodeRecordRef status(uint64_t din);
  // Asks din for its status record, then returns status(din).
  NodeRecordRef fetch(uint64_t din, int32_t opts);
  vexo_error_t sendStatus(uint64_t din);
  std::vector<node_network_info_t> listNodes() const;
  bool nodeHasFeature(uint64_t din, uint16_t feature);
  vexo_error_t availablesPull(uint64_t din, int32_t* count);
  vexo_error_t pull(uint64_t din, std::unique_ptr<DDO>* out);
  vexo_error_t push(uint64_t din, const DDO& ddo);
  // Batch calls: Agent::queueUserPayloads and Agent::getDDOs, the latter
  // after waiting up to `waitMs` for a first object.
  vexo_error_t pushMany(uint64_t din, uint16_t typeset, const Agent::PayloadRef* items, size_t n, uint32_t waitMs,
                        size_t* accepted);
  vexo_error_t pullMany(uint64_t din, size_t max, uint32_t waitMs, std::vector<std::unique_ptr<DDO>>* out);
  // Searches the network for din (nothing to do for the local node); waits up
  // to `timeout` ms. ERROR_DIN_UNKNOWN when no route was found.
  vexo_error_t locate(uint64_t din, int32_t timeout, int32_t ttl);
  // The dins of every node of network `sid` that answered a fetch-all.
  std::vector<uint64_t> getAllNodes(uint64_t sid);
  std::vector<uint16_t> listTypesets() const;
  // Searches for networks; the answers arrive as networkDiscovered events.
  vexo_error_t discovery();
  vexo_error_t discoveryLink(link_t link);
  vexo_error_t discoverySid(uint64_t sid);

  // A partial din becomes the stored din of that user part, else d << 48.
  uint64_t completeDin(uint64_t d);

  // --- backup and restore (results: backup_service.h) ---
  // Saves the node's state through a host's storage; `a` and `b` reach its open.
  vexo_error_t backup(IConfigStorage* storage, uint32_t a, uint32_t b);
  // Loads it; the restored din is then mapped to the loopback as doInit does.
  vexo_error_t restore(IConfigStorage* storage, uint32_t a, uint32_t b);
  // The same through a backup file (FileConfigStorage).
  vexo_error_t backup(const std::string& path);
  vexo_error_t restore(const std::string& path);
};

}  // namespace vexo
