// Delivers engine events to the host's handler, in the order they were raised.
//
// Engine threads only queue events (post never blocks on the handler), so no
// engine lock is ever held while host code runs, and a handler may call back
// into the engine. In threaded mode a dispatcher thread of its own delivers
// them; otherwise the host's thread drains the queue (drain()).
//
// The handler is held through a shared_ptr: a call in progress keeps the
// handler alive even if the host installs another one meanwhile.
//
// The dispatcher thread takes every queued event at once and hands the run to
// a Delivery, so a host whose handler is costly to enter (an interpreter lock
// to take) pays that once per run, not once per event. The backlog is bounded
// without dropping anything: past kBacklogLimit the thread that reads the
// network waits (waitForRoom) until the handler has caught up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vexo_api_event.h"

namespace vexo {

class EventDispatcher {
 public:
  struct Event {
    uint32_t code;
    uint64_t a, b, c;
  };
  // Told of an exception that escaped the handler on the dispatcher thread.
  using ErrorReporter = std::function<void(std::exception_ptr)>;

  // Hands a run of events to the handler, on the dispatcher thread only.
  class Delivery {
   public:
    virtual ~Delivery() = default;
    // Delivers `n` events in their order and returns how many it delivered.
    // An exception from one event goes to `report` (when set) and the next
    // event is delivered. Once `replaced()` is true after an event (the host
    // installed another handler), it stops: the rest go to the new handler.
    virtual size_t deliver(const std::shared_ptr<IVexoApiEvent>& handler, const Event* events, size_t n,
                           const ErrorReporter& report, const std::function<bool()>& replaced) = 0;
    // The dispatcher thread is about to end: per-thread state goes now.
    virtual void threadEnding() {}
  };

  // Events one run hands over at most.
  static constexpr size_t kMaxRun = 4096;
  // Queued events past which readers of the network wait for the handler.
  static constexpr size_t kBacklogLimit = 1u << 16;

  EventDispatcher() = default;
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  void setHandler(std::shared_ptr<IVexoApiEvent> handler);
  std::shared_ptr<IVexoApiEvent> handler() const;
  void setErrorReporter(ErrorReporter reporter);
  // Null: each event is delivered with deliver() below. Set before start().
  void setDelivery(std::shared_ptr<Delivery> delivery);

  // Queues an event; dropped at once when no handler is installed.
  void post(const Event& e);

  // Starts the dispatcher thread (idempotent).
  void start();
  // Delivers what is queued, then stops the thread. Returns within `timeoutMs`
  // even if a handler hangs (the thread is then left to finish on its own).
  void stop(uint32_t timeoutMs = 5000);
  bool running() const;
  // Waits up to `ms` while the dispatcher thread runs and more than
  // kBacklogLimit events wait for it. False when the backlog is still over
  // the limit. Returns at once on the dispatcher thread itself, which is the
  // one that empties the queue.
  bool waitForRoom(uint32_t ms);

  // Delivers every queued event on the calling thread. Exceptions from the
  // handler propagate to the caller; undelivered events stay queued.
  void drain();
  size_t pending() const;

  // Calls the handler method for one event (no-op for unknown codes).
  static void deliver(IVexoApiEvent& h, const Event& e);

 private:
  void loop();
  bool popNext(Event* out);

  // Delivers one run outside the lock, per event when no Delivery is set;
  // the number delivered before the handler was replaced.
  size_t deliverRun(const std::shared_ptr<IVexoApiEvent>& h, const ErrorReporter& reporter,
                    const std::shared_ptr<Delivery>& delivery, const std::vector<Event>& run);

  mutable std::mutex mu_;  // guards queue_, handler_, reporter_, delivery_, running_, stopping_, busy_
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::condition_variable roomCv_;  // the backlog fell to the limit, or the thread stops
  std::deque<Event> queue_;
  std::shared_ptr<IVexoApiEvent> handler_;
  ErrorReporter reporter_;
  std::shared_ptr<Delivery> delivery_;
  std::atomic<uint64_t> handlerChanges_{0};  // counts setHandler calls
  bool running_ = false;
  bool stopping_ = false;
  bool busy_ = false;  // the thread is delivering an event
  std::thread thread_;
};

}  // namespace vexo
