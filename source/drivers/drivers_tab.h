// The core's drivers, in creation order, each with its driver index. Owns the
// drivers. Not locked: drivers are added on the host's thread before the
// engine threads run, and the list only grows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/driver_registry.h"
#include "drivers/idriver.h"

namespace vexo {

class DriversTab {
 public:
  struct Entry {
    std::unique_ptr<IDriver> driver;
    uint32_t index;
  };

  // Null URI: false. Links 0 and 1 need no driver: true, nothing added.
  // Otherwise creates the link's driver, inits it with the URI and, when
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

  const std::vector<Entry>& entries() const { return drivers_; }

 private:
  std::vector<Entry> drivers_;
};

}  // namespace vexo
