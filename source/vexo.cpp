/*
 * Implements the VexoAPI facade. Each call forwards to one process-wide Agent, made on first use,
 * so every VexoAPI instance drives the same core and node list. On the way the facade turns
 * partial dins into full ones, shifting them into the top 16 bits or resolving them through the
 * agent. It also reads the JSON node setup, builds node-state messages, and passes backup and
 * restore to the engine functions. The event handler lives in the agent's event queue; in the
 * no-thread perform mode that queue is drained on the caller's thread. A message refused because
 * the clock sync has not finished is queued as a clone instead of being dropped.
 */
#include "vexo.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "drivers/driver_registry.h"
#include "functionalities/backup/backup_file.h"
#include "functionalities/backup/backup_service.h"
#include "logger.h"
#include "platform/platform.h"

namespace vexo {

namespace {

constexpr size_t kTagSize = 7;
// The extra byte keeps room for the terminator when a full 7-character tag is copied.
char g_tag[kTagSize + 1] = {};  // the engine tag (first 7 characters)

const char* buildInfoText() {
  static char text[512];
  // A lambda that initialises a function-local static runs once, even with concurrent callers, so
  // the text is formatted on the first call and every later call returns the same buffer.
  static const bool built = [] {
    std::snprintf(text, sizeof text, "%s\n%s - %s\n%s\n%s", "Unknown Compiler", "Unknown stdlib", "", "Linux",
                  DriverRegistry::availableDrivers());
    return true;
  }();
  (void)built;
  return text;
}

// Sends at once; a message refused only because the clock sync with the peer
// has just started waits for it in the TX queue instead of being lost.
void sendNowOrAfterSync(DME& msg);

}  // namespace

Agent& VexoAPI::agent() {
  static Agent instance;
  return instance;
}

void VexoAPI::shutdown() {
  Agent& a = agent();
  // Unlike doEnd, shutdown also drops the event handler, and it does so before the core stops.
  a.events().setHandler(nullptr);
  a.stopCore();
}

VexoAPI::VexoAPI(std::shared_ptr<IVexoApiEvent> handler, const char* tag) {
  Agent& a = agent();
  if (tag != nullptr) {
    // strncpy leaves the copy unterminated when the tag is 7 characters or longer, hence the
    // explicit terminator. A null tag keeps the previous tag.
    std::strncpy(g_tag, tag, kTagSize);
    g_tag[kTagSize] = '\0';
  }
  a.events().setHandler(std::move(handler));
}

// Agent is shared, so destroying any VexoAPI stops the core for all of them.
VexoAPI::~VexoAPI() { doEnd(); }

// --- lifecycle and configuration ------------------------------------------------

vexo_error_t VexoAPI::doInit(uint64_t sid, uint64_t din) {
  Agent& a = agent();
  node_uri_t loopback(_LINK_VEXO, "loopback");
  // A partial din is shifted into the top 16 bits, for example 0x12 becomes 0x0012000000000000.
  // The loopback entry for the local node is added before coreInit.
  a.nodes().addNode(isPartialDin(din) ? din << 48 : din, &loopback, false);
  return a.coreInit(sid << 48, din << 48);
}

vexo_error_t VexoAPI::doPerform(int32_t mode) {
  Agent& a = agent();
  // Threaded mode returns at once. Any mode other than the two handled here does nothing and
  // reports ERROR_NONE.
  if (mode == PERFORM_CORE_THREAD) return a.startThreads();
  if (mode == PERFORM_CORE_NO_THREAD) {
    const vexo_error_t r = a.performOnce();
    // The step's events reach the handler on this thread, inside the call.
    a.events().drain();
    return r;
  }
  return ERROR_NONE;
}

vexo_error_t VexoAPI::doEnd() {
  agent().stopCore();
  return ERROR_NONE;
}

vexo_error_t VexoAPI::doReset() {
  Agent& a = agent();
  a.endCore();
  a.resetAgent();
  VEXO_INFO("VexoAPI::doReset", "Local node reset. Init status: %d\n", 0);
  a.statistics().reset(platform::nowMs());
  return ERROR_NONE;
}

const char* VexoAPI::getBuildInfo() const { return buildInfoText(); }

std::string VexoAPI::getInfos() const {
  // The text is cut at 255 characters, as the host's buffer holds 256.
  std::string text = std::string("Version: ") + kVersion + " | Build: " + buildInfoText();
  if (text.size() > 255) text.resize(255);
  return text;
}

const char* VexoAPI::listAvailableDrivers() const { return DriverRegistry::availableDrivers(); }

vexo_error_t VexoAPI::enableDriver(link_t link, const char* driver) {
  node_uri_t uri(link, driver);
  return agent().addDriver(uri);
}

vexo_error_t VexoAPI::setupNode(uint64_t sid, uint64_t din, link_t link, const char* uri) {
  const vexo_error_t r = doInit(sid, din);
  if (r != ERROR_NONE) return r;
  return enableDriver(link, uri);
}

vexo_error_t VexoAPI::setupNode(const std::string& path, std::vector<std::pair<int32_t, std::string>>* drivers) {
  using nlohmann::json;
  std::ifstream in(path);
  if (!in) return ERROR_UNKNOWN;
  // With allow_exceptions false, malformed JSON yields a discarded value instead of throwing. An
  // unreadable or malformed file gives ERROR_UNKNOWN; a file with the wrong shape gives
  // ERROR_INVALID_DME.
  const json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) return ERROR_UNKNOWN;
  if (!j.is_object() || !j.contains("sid") || !j["sid"].is_number() || !j.contains("din") ||
      !j["din"].is_number() || !j.contains("drivers") || !j["drivers"].is_array()) {
    return ERROR_INVALID_DME;
  }
  std::vector<std::pair<int32_t, std::string>> pairs;
  for (const json& e : j["drivers"]) {
    // Driver entries that lack link or uri are skipped, not rejected.
    if (!e.is_object() || !e.contains("link") || !e.contains("uri")) continue;
    // get<> throws the library's type_error for a wrong kind; it reaches the host.
    pairs.emplace_back(e["link"].get<int32_t>(), e["uri"].get<std::string>());
  }
  // The host gets the parsed driver list even if init or a driver fails afterwards.
  if (drivers) *drivers = pairs;
  const vexo_error_t r = doInit(j["sid"].get<uint64_t>(), j["din"].get<uint64_t>());
  if (r != ERROR_NONE) return r;
  // Drivers are enabled in file order; the first failure stops the loop, and drivers already
  // enabled stay enabled.
  for (const auto& [link, uri] : pairs) {
    const vexo_error_t e = enableDriver(static_cast<link_t>(link), uri.c_str());
    if (e != ERROR_NONE) return e;
  }
  return ERROR_NONE;
}

node_info_t VexoAPI::getStatus() const { return agent().localInfo(); }

bool VexoAPI::doStatisticsReset() {
  agent().statistics().reset(platform::nowMs());
  return false;
}

int32_t VexoAPI::getSystemStatistics(int32_t key) const { return agent().statistics().get(key); }

uint64_t VexoAPI::getSyncedTimestamp() const { return agent().syncedTime(); }

vexo_error_t VexoAPI::addNodeFeatures(uint16_t feature) {
  Agent& a = agent();
  std::printf("Enabling feature %u\n", feature);
  // Features are stored one bit to the left, and this call can only add bits. For example feature
  // 2 sets mask bit value 4, which getNodeFeatures shifts back to 2.
  const uint32_t mask = a.features() | (static_cast<uint32_t>(feature) << 1);
  a.setFeatures(mask);
  std::printf("Current features bitmask: %u\n", mask);
  std::fflush(stdout);
  return ERROR_NONE;
}

std::vector<uint16_t> VexoAPI::getNodeFeatures() const {
  const uint32_t mask = agent().features() >> 1;
  std::vector<uint16_t> out;
  // Only features 1 and 2 are reported; other set bits are not listed.
  for (uint16_t f : {uint16_t{1}, uint16_t{2}})
    if (mask & f) out.push_back(f);
  return out;
}

void VexoAPI::setAcceptRequestsLevel(uint8_t policy) { agent().setAcceptPolicy(policy); }
void VexoAPI::setDiscoveryState(uint8_t state) { agent().setDiscoveryState(state); }

// The third argument is ignored. join differs from the discovery calls below only in passing the
// sid together with a true flag.
vexo_error_t VexoAPI::join(uint64_t sid, link_t link, int32_t) { return agent().runDiscovery(link, sid, true); }

vexo_error_t VexoAPI::unbindNetwork() { return agent().unbindNetwork(); }

vexo_error_t VexoAPI::discovery() { return agent().runDiscovery(_LINK_NONE, 0, false); }

vexo_error_t VexoAPI::discoveryLink(link_t link) { return agent().runDiscovery(link, 0, false); }

vexo_error_t VexoAPI::discoverySid(uint64_t sid) { return agent().runDiscovery(_LINK_NONE, sid, false); }

vexo_error_t VexoAPI::setDDOPolicy(uint8_t policy) {
  agent().setDdoPolicy(policy);
  return ERROR_NONE;
}

vexo_error_t VexoAPI::setOptions(uint8_t option, int32_t value) { return agent().setOption(option, value); }

void VexoAPI::setEventHandler(std::shared_ptr<IVexoApiEvent> handler) {
  agent().events().setHandler(std::move(handler));
}

// --- nodes and data ----------------------------------------------------------------

uint64_t VexoAPI::completeDin(uint64_t d) {
  // A full din passes unchanged. For a partial din, a resolve result of 0 falls back to the plain
  // shift.
  if (!isPartialDin(d)) return d;
  const uint64_t full = agent().resolvePartialDin(d, 0);
  return full != 0 ? full : d << 48;
}

vexo_error_t VexoAPI::map(uint64_t din) {
  // map does not resolve through the agent; a partial din is only shifted.
  return agent().nodes().addNode(isPartialDin(din) ? din << 48 : din);
}

vexo_error_t VexoAPI::map(uint64_t din, link_t link, const char* uri) {
  node_uri_t u(link, uri);
  return agent().nodes().addNode(isPartialDin(din) ? din << 48 : din, &u, false);
}

vexo_error_t VexoAPI::remove(uint64_t din) { return agent().removeNode(completeDin(din)); }

NodeRecordRef VexoAPI::status(uint64_t din) {
  NodeRef node = agent().getNode(din);
  if (!node) {
    VEXO_WARN("VexoAPI::status", "No node status for the given din. Requested");
    // An unknown din yields a new empty record rather than null, so callers may dereference the
    // result.
    return std::make_shared<NodeRecord>();
  }
  return node->record();
}

NodeRecordRef VexoAPI::fetch(uint64_t din, int32_t /*opts*/) {
  Agent& a = agent();
  // The request is only sent; the record returned is whatever is stored now, without waiting for a
  // reply.
  DME_USR request(din, kTypesetNodeStateRequest);
  request.DDO::setOrigin(a.localDin());
  sendNowOrAfterSync(request);
  return status(din);
}

vexo_error_t VexoAPI::sendStatus(uint64_t din) {
  Agent& a = agent();
  if (!a.isKnownNode(din)) {
    VEXO_ERROR("VexoAPI::sendStatus", "Get status from unknown din: %d\n", static_cast<int>(din));
    return ERROR_DIN_UNKNOWN;
  }
  DME_USR msg(din, kTypesetNodeState);
  msg.DDO::setOrigin(a.localDin());
  // The local node info is encoded into a fixed kNodeInfoPayloadSize-byte stack buffer and copied
  // into the message as its payload.
  uint8_t payload[kNodeInfoPayloadSize];
  a.localInfo().encode(payload);
  msg.DDO::setPayload(payload, kNodeInfoPayloadSize);
  sendNowOrAfterSync(msg);
  return ERROR_NONE;
}

std::vector<node_network_info_t> VexoAPI::listNodes() const { return agent().nodes().listNodes(); }

bool VexoAPI::nodeHasFeature(uint64_t din, uint16_t feature) {
  NodeRef node = agent().getNode(din);
  if (!node) {
    VEXO_WARN("VexoAPI::nodeHasFeature", "Node %llu not found when checking for feature %u\n",
              static_cast<unsigned long long>(din), feature);
    return false;
  }
  const uint32_t mask = node->features.load();
  // The peer's mask uses the same one-bit shift as addNodeFeatures: feature 1 with mask 0x2 gives
  // true.
  const bool r = (feature & (mask >> 1)) != 0;
  VEXO_INFO("VexoAPI::nodeHasFeature", "Checking if node %llu has feature %u: %s\n",
            static_cast<unsigned long long>(din), feature, r ? "Yes" : "No");
  VEXO_INFO("VexoAPI::nodeHasFeature", "Node %llu features bitmask: 0x%X\n", static_cast<unsigned long long>(din),
            mask);
  return r;
}

namespace {
void sendNowOrAfterSync(DME& msg) {
  Agent& a = VexoAPI::agent();
  // Any error other than ERROR_ATS_NOT_SYNCED is dropped silently. A clone is queued because both
  // callers pass a local message.
  if (a.sendDME(msg) == ERROR_ATS_NOT_SYNCED) a.enqueueDME(msg.clone());
}
}  // namespace

vexo_error_t VexoAPI::availablesPull(uint64_t din, int32_t* count) { return agent().availablesPull(din, count); }

vexo_error_t VexoAPI::pull(uint64_t din, std::unique_ptr<DDO>* out) { return agent().getDDO(completeDin(din), out); }

vexo_error_t VexoAPI::push(uint64_t din, const DDO& ddo) { return agent().queueUserDDO(completeDin(din), ddo); }

vexo_error_t VexoAPI::pushMany(uint64_t din, uint16_t typeset, const Agent::PayloadRef* items, size_t n,
                               uint32_t waitMs, size_t* accepted) {
  return agent().queueUserPayloads(completeDin(din), typeset, items, n, waitMs, accepted);
}

vexo_error_t VexoAPI::pullMany(uint64_t din, size_t max, uint32_t waitMs, std::vector<std::unique_ptr<DDO>>* out) {
  Agent& a = agent();
  const uint64_t d = completeDin(din);
  // With waitMs 0 the call returns at once with whatever is queued, at most max messages.
  if (waitMs > 0) a.waitForDDO(d, waitMs);
  return a.getDDOs(d, max, out);
}

vexo_error_t VexoAPI::locate(uint64_t din, int32_t timeout, int32_t ttl) {
  Agent& a = agent();
  const uint64_t local = a.localDin();
  // The local din, in its full or its 16-bit form, succeeds without a locate.
  if (din == local || din == (local >> 48)) return ERROR_NONE;
  return a.locate(completeDin(din), timeout, ttl);
}

std::vector<uint64_t> VexoAPI::getAllNodes(uint64_t sid) { return agent().fetchAllNodes(sid); }

std::vector<uint16_t> VexoAPI::listTypesets() const { return agent().listTypesets(); }

// --- backup and restore ------------------------------------------------------------

vexo_error_t VexoAPI::backup(IConfigStorage* storage, uint32_t a, uint32_t b) {
  return backupEngine(agent(), storage, a, b);
}

vexo_error_t VexoAPI::restore(IConfigStorage* storage, uint32_t a, uint32_t b) {
  Agent& ag = agent();
  const vexo_error_t r = restoreEngine(ag, storage, a, b);
  if (r != ERROR_NONE) return r;
  const uint64_t din = ag.localDin();
  // The loopback entry is re-added when the restored node list lacks the local din; this step is
  // skipped while the local din is 0.
  if (din != 0 && !ag.nodes().contains(din)) {
    node_uri_t loopback(_LINK_VEXO, "loopback");
    ag.nodes().addNode(din, &loopback, false);
  }
  return ERROR_NONE;
}

vexo_error_t VexoAPI::backup(const std::string& path) {
  // Both file-based overloads use slots 0 and 0 of the file storage.
  FileConfigStorage file(path);
  return backup(&file, 0, 0);
}

vexo_error_t VexoAPI::restore(const std::string& path) {
  FileConfigStorage file(path);
  return restore(&file, 0, 0);
}

}  // namespace vexo
