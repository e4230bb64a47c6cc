/*
 * Maps each link type to a row holding a name, a driver factory and a URI factory. Links out of
 * range get an empty row, so both factories return null. createDriver numbers drivers from 1 with
 * one atomic counter shared by all links. driverCount reports how many numbers have been handed
 * out. setDriverFactory swaps a row's driver factory and returns the previous one.
 */
#include "drivers/driver_registry.h"

#include "drivers/implementation/ble/drv_ble.h"
#include "drivers/implementation/inet4/drv_inet4.h"

namespace vexo {

namespace {

std::atomic<uint32_t> g_created{0};

std::unique_ptr<IFUri> makeInet4Uri(const char* t) { return std::make_unique<Uri_Inet4>(t); }
std::unique_ptr<IFUri> makeBleUri(const char* t) { return std::make_unique<Uri_Ble>(t); }

// Rows whose driver kind is not built have no driver factory: adding such a
// driver fails.
DriverKind kRows[MAX_LINKS] = {
    {nullptr, nullptr, nullptr},          // _LINK_NONE
    {"LOOPBACK", nullptr, nullptr},       // _LINK_VEXO
    {"INET4", &makeInet4Driver, &makeInet4Uri},  // _LINK_INET4
    {nullptr, nullptr, nullptr},          // _LINK_LORA
    {"BLE", &makeBleDriver, &makeBleUri},  // _LINK_BLE
    {nullptr, nullptr, nullptr},          // _LINK_MQTT5
    {nullptr, nullptr, nullptr},          // _LINK_UART
    {nullptr, nullptr, nullptr},          // _LINK_ZIGBEE
    {nullptr, nullptr, nullptr},          // _LINK_RAW
    {nullptr, nullptr, nullptr},
};

const DriverKind kEmpty{nullptr, nullptr, nullptr};

}  // namespace

const DriverKind& DriverRegistry::row(link_t link) {
  // The unsigned cast makes negative link values fall out of range as well.
  return static_cast<uint32_t>(link) < MAX_LINKS ? kRows[link] : kEmpty;
}

std::unique_ptr<IFUri> DriverRegistry::parseUri(link_t link, const char* text) {
  const DriverKind& r = row(link);
  return r.createUri ? r.createUri(text) : nullptr;
}

std::unique_ptr<IDriver> DriverRegistry::createDriver(link_t link, IDriverEvent* sink, uint32_t* index) {
  const DriverKind& r = row(link);
  if (r.createDriver == nullptr) return nullptr;
  // The number is taken before the factory runs, so a factory that returns null still uses one up.
  // Example: the first call gets 1, and driverCount is then 1.
  const uint32_t idx = g_created.fetch_add(1) + 1;
  if (index) *index = idx;
  return r.createDriver(sink, idx);
}

DriverFactory DriverRegistry::setDriverFactory(link_t link, DriverFactory factory) {
  // An out-of-range link changes nothing and returns null.
  if (static_cast<uint32_t>(link) >= MAX_LINKS) return nullptr;
  DriverFactory previous = kRows[link].createDriver;
  kRows[link].createDriver = factory;
  return previous;
}

uint32_t DriverRegistry::driverCount() { return g_created.load(); }

}  // namespace vexo
