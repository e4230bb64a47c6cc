/*
 * Keeps owned events in one vector guarded by mu_ and releases them by kind (key) and argument
 * (key2). Each runner holds mu_ only while it moves the matching entries into a local vector and
 * erases them from the list. It unlocks before calling their function or onTimeout, so an event
 * body can call back into the scheduler. Removed entries are destroyed when that local vector goes
 * out of scope.
 */
#include "helpers/scheduler/scheduler.h"

#include "logger.h"
#include "platform/platform.h"

namespace vexo {

scheduler_interface::scheduler_interface(uint64_t timeoutMs)
    : start(platform::nowMs()), timeout(timeoutMs) {}

void scheduler_interface::function() {
  VEXO_WARN("scheduler_interface::function",
            "Default scheduler function called, this should be overridden by the specific event "
            "implementation\n");
}

void scheduler_interface::onTimeout() {
  VEXO_WARN("scheduler_interface::onTimeout",
            "Default scheduler timeout function called, this should be overridden by the specific "
            "event implementation\n");
}

void Scheduler::scheduleEvent(std::unique_ptr<scheduler_interface> event, int32_t key, uint64_t key2) {
  if (!event) return;
  event->key = key;
  event->key2 = key2;
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(event));
}

void Scheduler::runDueEvents() { runDueEvents(platform::nowMs()); }

void Scheduler::runDueEvents(uint64_t now) {
  std::vector<std::unique_ptr<scheduler_interface>> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (events_.empty()) return;
    for (size_t i = 0; i < events_.size();) {
      auto& e = events_[i];
      // A timeout of 0 keeps the event until it is completed, expired or cleared. Example: with
      // start 1000 and timeout 500, now 1499 gives 499 and the event stays; now 1500 gives 500 and
      // it fires.
      if (e->timeout != 0 && now - e->start >= e->timeout) {
        due.push_back(std::move(e));
        // Erasing shifts the later entries down, so i is not advanced, and the remaining entries
        // keep their order.
        events_.erase(events_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (auto& e : due) e->onTimeout();
}

void Scheduler::completeEvents(int32_t key) {
  std::vector<std::unique_ptr<scheduler_interface>> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < events_.size();) {
      // Only key is matched, so every ready event of that kind runs, whatever its key2. Events
      // whose isReady is false stay listed; isReady is called while mu_ is held.
      if (events_[i]->key == key && events_[i]->isReady()) {
        ready.push_back(std::move(events_[i]));
        events_.erase(events_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (auto& e : ready) e->function();
}

void Scheduler::expireEvents(int32_t key, uint64_t key2) {
  std::vector<std::unique_ptr<scheduler_interface>> hit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < events_.size();) {
      if (events_[i]->key == key && events_[i]->key2 == key2) {
        hit.push_back(std::move(events_[i]));
        events_.erase(events_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (auto& e : hit) e->onTimeout();
}

void Scheduler::restartEvents(int32_t key, uint64_t key2) { restartEvents(key, key2, platform::nowMs()); }

void Scheduler::restartEvents(int32_t key, uint64_t key2, uint64_t now) {
  // Only start moves and the timeout is kept, so a restarted event fires timeout ms after now.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : events_)
    if (e->key == key && e->key2 == key2) e->start = now;
}

size_t Scheduler::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

bool Scheduler::has(int32_t key, uint64_t key2) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : events_)
    if (e->key == key && e->key2 == key2) return true;
  return false;
}

void Scheduler::clear() {
  std::vector<std::unique_ptr<scheduler_interface>> dropped;
  // lock is declared after dropped, so mu_ is released first and the old events are destroyed
  // outside it.
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(events_);
}

}  // namespace vexo
