#include "drivers/drivers_tab.h"

namespace vexo {

bool DriversTab::addDriverToTable(IDriverEvent* sink, const node_uri_t* uri, bool enable) {
  if (uri == nullptr) return false;
  if (uri->link == _LINK_NONE || uri->link == _LINK_VEXO) return true;
  uint32_t index = 0;
  std::unique_ptr<IDriver> driver = DriverRegistry::createDriver(uri->link, sink, &index);
  if (!driver) return false;
  if (!driver->init(uri)) return false;
  if (enable && !driver->enable()) return false;
  drivers_.push_back({std::move(driver), index});
  return true;
}

IDriver* DriversTab::findDriver(uint32_t index) const {
  if (index == 0 || index > driverCount()) return nullptr;
  for (const auto& e : drivers_)
    if (e.index == index) return e.driver.get();
  return nullptr;
}

IDriver* DriversTab::findEnabledDriver(link_t link) const {
  for (const auto& e : drivers_)
    if (e.driver->get_link() == link && e.driver->is_enabled()) return e.driver.get();
  return nullptr;
}

void DriversTab::disableAll() {
  for (auto& e : drivers_) e.driver->disable();
}

void DriversTab::closeAllSubs() {
  for (auto& e : drivers_) {
    const uint32_t n = e.driver->get_max_subs();
    for (uint32_t sub = 0; sub < n; ++sub) e.driver->close_sub(sub);
  }
}

void DriversTab::runAll() {
  for (auto& e : drivers_) e.driver->run();
}

}  // namespace vexo
