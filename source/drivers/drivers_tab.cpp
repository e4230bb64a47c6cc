/*
 * Keeps the core's drivers in a fixed array of entries, each owning a driver, the URI copy that
 * driver points at and the registry index it got. An entry is filled and only then published
 * through a release store of the count, so readers iterating entries() never see a half-built
 * slot. Only the add path takes the mutex.
 */
#include "drivers/drivers_tab.h"

namespace vexo {

bool DriversTab::addDriverToTable(IDriverEvent* sink, const node_uri_t* uri, bool enable) {
  if (uri == nullptr) return false;
  if (uri->link == _LINK_NONE || uri->link == _LINK_VEXO) return true;
  std::lock_guard<std::mutex> lock(addMutex_);
  // Relaxed is enough here: only this function stores the count, and it runs under addMutex_.
  const size_t n = count_.load(std::memory_order_relaxed);
  if (n == kMaxDrivers) return false;
  uint32_t index = 0;
  std::unique_ptr<IDriver> driver = DriverRegistry::createDriver(uri->link, sink, &index);
  if (!driver) return false;
  auto own = std::make_unique<node_uri_t>(*uri);
  // On a failed init or enable, `own` and `driver` are destroyed on return, but the registry index
  // is already consumed.
  if (!driver->init(own.get())) return false;
  if (enable && !driver->enable()) return false;
  drivers_[n] = Entry{std::move(own), std::move(driver), index};
  // The release store pairs with the acquire in entries(), making the filled slot visible before
  // any reader can reach it.
  count_.store(n + 1, std::memory_order_release);
  return true;
}

IDriver* DriversTab::findDriver(uint32_t index) const {
  if (index == 0 || index > driverCount()) return nullptr;
  for (const auto& e : entries())
    if (e.index == index) return e.driver.get();
  return nullptr;
}

IDriver* DriversTab::findEnabledDriver(link_t link) const {
  for (const auto& e : entries())
    if (e.driver->get_link() == link && e.driver->is_enabled()) return e.driver.get();
  return nullptr;
}

void DriversTab::disableAll() {
  for (const auto& e : entries()) e.driver->disable();
}

void DriversTab::closeAllSubs() {
  for (const auto& e : entries()) {
    const uint32_t n = e.driver->get_max_subs();
    for (uint32_t sub = 0; sub < n; ++sub) e.driver->close_sub(sub);
  }
}

void DriversTab::runAll() {
  for (const auto& e : entries()) e.driver->run();
}

}  // namespace vexo
