// Timed events. An event has a kind (`key`), an argument (`key2`, usually a
// din), a start time and a timeout (0: never times out). The scheduler keeps
// them in one list, in the order they were scheduled; an entry's id is its
// position, so ids are always 0..count-1.
//
// Each engine owns one scheduler: its events point into that engine, so they
// end with it (the engine empties the list before it lets go of its state).
//
// Threading: the list is guarded by one mutex; event bodies run outside it, so
// an event may schedule or cancel others.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vexo {

class scheduler_interface {
 public:
  explicit scheduler_interface(uint64_t timeoutMs = 0);
  virtual ~scheduler_interface() = default;

  virtual void function();
  virtual void onTimeout();
  virtual bool isReady() { return true; }

  int32_t key = 0;
  uint64_t key2 = 0;
  uint64_t start = 0;    // core clock when built or restarted
  uint64_t timeout = 0;  // ms; 0 never times out
};

class Scheduler {
 public:
  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Stores key and key2 in the event and appends it (takes ownership).
  void scheduleEvent(std::unique_ptr<scheduler_interface> event, int32_t key, uint64_t key2);
  // Fires and removes, in list order, every event whose timeout has elapsed.
  void runDueEvents();
  void runDueEvents(uint64_t now);
  // Runs `function` of every ready event of that kind and removes it.
  void completeEvents(int32_t key);
  // Runs `onTimeout` of every event with both keys and removes it.
  void expireEvents(int32_t key, uint64_t key2);
  // Restarts the timer of every event with both keys.
  void restartEvents(int32_t key, uint64_t key2);
  void restartEvents(int32_t key, uint64_t key2, uint64_t now);

  size_t count() const;
  // True when an event with these keys is listed.
  bool has(int32_t key, uint64_t key2) const;
  // Drops every event without running it.
  void clear();

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<std::unique_ptr<scheduler_interface>> events_;
};

}  // namespace vexo
