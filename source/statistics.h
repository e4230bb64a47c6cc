// Statistics: one signed 32-bit counter per (module, key). The registry is
// process-wide and holds the key definitions; each module keeps its values.
// Counters are atomics, so any thread may update or read them without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vexo_types.h"

namespace vexo {

class StatisticsRegistry;

class ModuleStatistics {
 public:
  static constexpr int kMaxKeys = 32;

  ModuleStatistics(uint32_t moduleId, StatisticsRegistry* registry);

  uint32_t moduleId() const { return moduleId_; }
  // Takes every key the registry defines for this module, each value 0.
  void rebuildFromRegistry();

  // 0 for a key that is not registered.
  int32_t get(int32_t key) const;
  // Adds n; a negative sum is clamped to 0.
  void add(int32_t key, int32_t n);
  void subtract(int32_t key, int32_t n) { add(key, n == INT32_MIN ? INT32_MAX : -n); }
  // Adds n (>= 0) only when the sum stays at or below `limit`, as one step:
  // two threads can never both pass the bound. False: nothing added.
  bool tryAdd(int32_t key, int32_t n, int64_t limit);
  // Stores v when the value is 0, else (value + v) / 2.
  void average(int32_t key, int32_t v);
  // Zeroes every value and records the reset time.
  void reset(uint64_t time);
  uint64_t resetTime() const { return resetTime_.load(std::memory_order_relaxed); }

 private:
  bool valid(int32_t key) const {
    return key >= 0 && key < kMaxKeys && registered_[key].load(std::memory_order_acquire);
  }

  uint32_t moduleId_;
  StatisticsRegistry* registry_;  // process-wide, not owned
  std::array<std::atomic<bool>, kMaxKeys> registered_{};
  std::array<std::atomic<int32_t>, kMaxKeys> values_{};
  std::atomic<int32_t> kinds_[kMaxKeys] = {};
  std::atomic<uint64_t> resetTime_{0};
};

class StatisticsRegistry {
 public:
  struct Definition {
    uint32_t moduleId;
    int32_t key;
    int32_t kind;
  };

  static StatisticsRegistry& instance();

  // Adds the definition unless (module, key) exists already.
  void registerKey(uint32_t moduleId, int32_t key, int32_t kind);
  std::vector<Definition> definitionsOf(uint32_t moduleId) const;
  // Returns the module's index in the registry's module list.
  size_t addModule(ModuleStatistics* module);
  void removeModule(ModuleStatistics* module);

 private:
  mutable std::mutex mu_;                  // guards both lists
  std::vector<Definition> definitions_;
  std::vector<ModuleStatistics*> modules_;  // not owned
};

// Base of engine modules: statistics, and the backup/restore slots.
class IConfigStorage;

class SysModule {
 public:
  explicit SysModule(uint32_t moduleId);
  virtual ~SysModule();
  SysModule(const SysModule&) = delete;
  SysModule& operator=(const SysModule&) = delete;

  virtual void backup(IConfigStorage* storage, uint32_t a, uint32_t b) = 0;
  virtual void restore(IConfigStorage* storage, uint32_t a, uint32_t b) = 0;

  ModuleStatistics& statistics() { return stats_; }
  const ModuleStatistics& statistics() const { return stats_; }
  size_t registryIndex() const { return registryIndex_; }

 private:
  ModuleStatistics stats_;
  size_t registryIndex_;
};

}  // namespace vexo
