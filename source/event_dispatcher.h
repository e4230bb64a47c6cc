// Delivers engine events to the host's handler, in the order they were raised.
//
// Engine threads only queue events (post never blocks on the handler), so no
// engine lock is ever held while host code runs, and a handler may call back
// into the engine. In threaded mode a dispatcher thread of its own delivers
// them; otherwise the host's thread drains the queue (drain()).
//
// The handler is held through a shared_ptr: a call in progress keeps the
// handler alive even if the host installs another one meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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

  EventDispatcher() = default;
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  void setHandler(std::shared_ptr<IVexoApiEvent> handler);
  std::shared_ptr<IVexoApiEvent> handler() const;
  void setErrorReporter(ErrorReporter reporter);

  // Queues an event; dropped at once when no handler is installed.
  void post(const Event& e);

  // Starts the dispatcher thread (idempotent).
  void start();
  // Delivers what is queued, then stops the thread. Returns within `timeoutMs`
  // even if a handler hangs (the thread is then left to finish on its own).
  void stop(uint32_t timeoutMs = 5000);
  bool running() const;

  // Delivers every queued event on the calling thread. Exceptions from the
  // handler propagate to the caller; undelivered events stay queued.
  void drain();
  size_t pending() const;

  // Calls the handler method for one event (no-op for unknown codes).
  static void deliver(IVexoApiEvent& h, const Event& e);

 private:
  void loop();
  bool popNext(Event* out);

  mutable std::mutex mu_;  // guards queue_, handler_, reporter_, running_, stopping_, idle_
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<Event> queue_;
  std::shared_ptr<IVexoApiEvent> handler_;
  ErrorReporter reporter_;
  bool running_ = false;
  bool stopping_ = false;
  bool busy_ = false;  // the thread is delivering an event
  std::thread thread_;
};

}  // namespace vexo
