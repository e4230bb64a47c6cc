// The core's drivers, in creation order, each with its driver index. Owns the
// drivers. The list only grows: an entry is in place before the count covers
// it and never moves, so the engine threads read it without a lock while the
// host adds a driver. Adding is serialised.
#pragma once

#include <cstdint>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "drivers/driver_registry.h"
#include "drivers/idriver.h"

namespace vexo {

// What discovery needs from the engine that owns the table. The engine's
// network service provides it; its calls run on the thread that runs
// discovery (the host's for sends, the receive loop's for datagrams).
class DiscoveryHost {
 public:
  virtual ~DiscoveryHost() = default;
  virtual uint64_t hostSid() = 0;
  virtual uint64_t hostDin() = 0;
  virtual uint8_t hostDiscoveryState() = 0;
  virtual uint8_t acceptPolicy() = 0;
  virtual void setAcceptPolicy(uint8_t policy) = 0;
  // Puts `saved` back as the acceptance policy 10 s from now (or when a join
  // completes); events keyed (1, key2).
  virtual void schedulePolicyRestore(uint8_t saved, uint64_t key2) = 0;
  // Restarts the 10 s of every pending restoration keyed (1, key2).
  virtual void restartPolicyRestore(uint64_t key2) = 0;
  // A join negotiation is running: datagrams wait until it ends.
  virtual bool negotiating() = 0;
  virtual void networkDiscovered(uint64_t din, uint64_t sid, link_t link) = 0;
  // Whether a join for network `sid` may be accepted.
  virtual bool canAssignNet(uint64_t sid) = 0;
  // Maps the joiner at the URI it sent; false when it cannot be mapped.
  virtual bool addJoiner(uint64_t din, link_t link, const char* uri) = 0;
  // Starts the negotiation with the joiner; false when one already runs.
  virtual bool beginNegotiation(uint64_t din, link_t link) = 0;
  // Creates or offers the network to the joiner and locks it.
  virtual void assignNetwork(uint64_t din) = 0;
};

// Key2 of the policy restoration a discovery run schedules.
constexpr uint64_t kDiscoveryRestoreKey2 = 512;

class DriversTab {
 public:
  struct Entry {
    std::unique_ptr<node_uri_t> uri;  // the driver keeps a pointer to it
    std::unique_ptr<IDriver> driver;
    uint32_t index;
  };

  // Null URI: false. Links 0 and 1 need no driver: true, nothing added.
  // Otherwise creates the link's driver, inits it with a copy of the URI that
  // the table keeps for the driver's life and, when
  // `enable`, enables it; on any failure the driver is destroyed and false.
  bool addDriverToTable(IDriverEvent* sink, const node_uri_t* uri, bool enable);
  // The driver with that index, null outside 1..driverCount or when it is not here.
  IDriver* findDriver(uint32_t index) const;
  // First enabled driver of the link, or null.
  IDriver* findEnabledDriver(link_t link) const;
  void disableAll();
  void closeAllSubs();
  void runAll();
  // Sends a search (or, when `join`, a join for network `sid` with each
  // driver's own URI) on every enabled driver of `link` (0: every driver).
  // ERROR_DISCOVERY_DISABLED when the discovery state allows no sending.
  vexo_error_t runDiscovery(DiscoveryHost& host, link_t link, uint64_t sid, bool join);
  // Takes at most one waiting datagram from each driver and reacts to it;
  // never waits. True when a datagram was read (more may be waiting).
  // Datagrams are untrusted: anything malformed is logged and dropped.
  bool checkDiscoveryPacket(DiscoveryHost& host);

  // The registry's creation count (drivers created in this process).
  uint32_t driverCount() const { return DriverRegistry::driverCount(); }

  static constexpr size_t kMaxDrivers = 32;
  std::span<const Entry> entries() const { return {drivers_.data(), count_.load(std::memory_order_acquire)}; }

 private:
  std::mutex addMutex_;  // serialises addDriverToTable
  std::array<Entry, kMaxDrivers> drivers_;
  std::atomic<size_t> count_{0};
};

}  // namespace vexo
