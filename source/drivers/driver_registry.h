// The fixed table of driver kinds, indexed by link_t: a display name, a driver
// factory and a URI factory per row. Also counts the drivers it has created;
// the count is the created driver's index (1, 2, 3 ... over the process).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "drivers/idriver.h"
#include "drivers/node_uri.h"

namespace vexo {

using DriverFactory = std::unique_ptr<IDriver> (*)(IDriverEvent* sink, uint32_t driverIndex);
using UriFactory = std::unique_ptr<IFUri> (*)(const char* text);

struct DriverKind {
  const char* name;            // null for an empty row
  DriverFactory createDriver;  // null when the row has no driver kind
  UriFactory createUri;        // null when the row parses no URI
};

class DriverRegistry {
 public:
  static const DriverKind& row(link_t link);
  // The parsed form of `text` for `link`, or null when the row has no URI factory.
  static std::unique_ptr<IFUri> parseUri(link_t link, const char* text);
  // Creates a driver of the link's kind; the creation count advances first, so
  // a driver destroyed after a failed init still consumes its index. Null (and
  // no index consumed) when the row has no driver factory.
  static std::unique_ptr<IDriver> createDriver(link_t link, IDriverEvent* sink, uint32_t* index);
  static uint32_t driverCount();
  static const char* availableDrivers() { return "LOOPBACK;INET4;BLE;"; }
  // Replaces a row's driver factory and returns the previous one. For hosts
  // and tests that bring a driver kind of their own; call before drivers exist.
  static DriverFactory setDriverFactory(link_t link, DriverFactory factory);
};

}  // namespace vexo
