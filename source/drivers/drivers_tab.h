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
