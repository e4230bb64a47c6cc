/*
 * Implements per-module counters and the process-wide registry of their key definitions. A
 * SysModule builds its ModuleStatistics and enters its address in the registry's module list. On
 * destruction it nulls that entry out, so the indexes given to other modules never shift.
 * rebuildFromRegistry turns the registry's definitions for one module into that module's
 * registered_ flags. Counter updates are compare-exchange loops on atomics and take no lock; only
 * the registry's two lists sit behind its mutex.
 */
#include "statistics.h"

#include <algorithm>

namespace vexo {

ModuleStatistics::ModuleStatistics(uint32_t moduleId, StatisticsRegistry* registry)
    : moduleId_(moduleId), registry_(registry) {}

void ModuleStatistics::rebuildFromRegistry() {
  // Every flag is cleared first, so a key no longer defined becomes invalid; each defined key is
  // then zeroed and marked. The release store pairs with the acquire in valid(), so a thread that
  // sees the key as valid also sees its zeroed value and kind.
  for (auto& r : registered_) r.store(false, std::memory_order_relaxed);
  for (const auto& d : registry_->definitionsOf(moduleId_)) {
    // A key outside 0..kMaxKeys-1 is skipped silently.
    if (d.key < 0 || d.key >= kMaxKeys) continue;
    values_[d.key].store(0, std::memory_order_relaxed);
    kinds_[d.key].store(d.kind, std::memory_order_relaxed);
    registered_[d.key].store(true, std::memory_order_release);
  }
}

int32_t ModuleStatistics::get(int32_t key) const {
  return valid(key) ? values_[key].load(std::memory_order_relaxed) : 0;
}

void ModuleStatistics::add(int32_t key, int32_t n) {
  if (!valid(key)) return;
  auto& v = values_[key];
  int32_t cur = v.load(std::memory_order_relaxed);
  int32_t next;
  do {
    // The sum is taken in 64 bits so it cannot overflow, then clamped to 0..INT32_MAX. For example
    // cur 5 and n -8 give -3, stored as 0.
    const int64_t sum = static_cast<int64_t>(cur) + n;
    next = static_cast<int32_t>(std::clamp<int64_t>(sum, 0, INT32_MAX));
  } while (!v.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

bool ModuleStatistics::tryAdd(int32_t key, int32_t n, int64_t limit) {
  if (!valid(key) || n < 0) return false;
  auto& v = values_[key];
  int32_t cur = v.load(std::memory_order_relaxed);
  int64_t sum;
  do {
    sum = static_cast<int64_t>(cur) + n;
    // The bound is checked again on every retry against the freshly loaded value. For example cur
    // 8, n 3 and limit 10 give 11 > 10, so the call returns false and stores nothing.
    if (sum > limit || sum > INT32_MAX) return false;
  } while (!v.compare_exchange_weak(cur, static_cast<int32_t>(sum), std::memory_order_relaxed));
  return true;
}

void ModuleStatistics::average(int32_t key, int32_t sample) {
  if (!valid(key)) return;
  auto& v = values_[key];
  int32_t cur = v.load(std::memory_order_relaxed);
  int32_t next;
  do {
    // A value of 0 counts as no sample yet, so an average that has settled at 0 is also replaced
    // outright. Otherwise the division truncates: cur 10 and sample 5 give 7.
    next = cur == 0 ? sample : static_cast<int32_t>((static_cast<int64_t>(cur) + sample) / 2);
  } while (!v.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

void ModuleStatistics::reset(uint64_t time) {
  resetTime_.store(time, std::memory_order_relaxed);
  // registered_ and kinds_ are left as they are, so every key stays valid after a reset.
  for (auto& v : values_) v.store(0, std::memory_order_relaxed);
}

StatisticsRegistry& StatisticsRegistry::instance() {
  static StatisticsRegistry registry;
  return registry;
}

void StatisticsRegistry::registerKey(uint32_t moduleId, int32_t key, int32_t kind) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& d : definitions_)
    if (d.moduleId == moduleId && d.key == key) return;
  definitions_.push_back({moduleId, key, kind});
}

std::vector<StatisticsRegistry::Definition> StatisticsRegistry::definitionsOf(uint32_t moduleId) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Definition> out;
  for (const auto& d : definitions_)
    if (d.moduleId == moduleId) out.push_back(d);
  return out;
}

size_t StatisticsRegistry::addModule(ModuleStatistics* module) {
  std::lock_guard<std::mutex> lock(mu_);
  modules_.push_back(module);
  // The index is a position in modules_. removeModule nulls the entry rather than erasing it, so
  // the index stays correct.
  return modules_.size() - 1;
}

void StatisticsRegistry::removeModule(ModuleStatistics* module) {
  std::lock_guard<std::mutex> lock(mu_);
  std::replace(modules_.begin(), modules_.end(), module, static_cast<ModuleStatistics*>(nullptr));
}

SysModule::SysModule(uint32_t moduleId)
    : stats_(moduleId, &StatisticsRegistry::instance()),
      registryIndex_(StatisticsRegistry::instance().addModule(&stats_)) {}

SysModule::~SysModule() { StatisticsRegistry::instance().removeModule(&stats_); }

}  // namespace vexo
