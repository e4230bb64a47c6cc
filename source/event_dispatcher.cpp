#include "event_dispatcher.h"

#include <chrono>

namespace vexo {

EventDispatcher::~EventDispatcher() { stop(); }

void EventDispatcher::setHandler(std::shared_ptr<IVexoApiEvent> handler) {
  std::shared_ptr<IVexoApiEvent> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(handler_);
    handler_ = std::move(handler);
  }
  // `old` is released here, outside the lock.
}

std::shared_ptr<IVexoApiEvent> EventDispatcher::handler() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handler_;
}

void EventDispatcher::setErrorReporter(ErrorReporter reporter) {
  std::lock_guard<std::mutex> lock(mu_);
  reporter_ = std::move(reporter);
}

void EventDispatcher::post(const Event& e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!handler_) return;
    queue_.push_back(e);
  }
  cv_.notify_one();
}

void EventDispatcher::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  if (thread_.joinable()) thread_.detach();  // a thread abandoned by a timed-out stop
  stopping_ = false;
  running_ = true;
  thread_ = std::thread(&EventDispatcher::loop, this);
}

bool EventDispatcher::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void EventDispatcher::stop(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!running_) return;
  stopping_ = true;
  cv_.notify_all();
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Stopped from a handler: the loop ends once this call has returned.
    thread_.detach();
    return;
  }
  const bool done = idleCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return !running_; });
  lock.unlock();
  if (!thread_.joinable()) return;  // detached by an earlier timed-out stop
  if (done) {
    thread_.join();
  } else {
    thread_.detach();  // a handler that never returns must not hang the stop
  }
}

bool EventDispatcher::popNext(Event* out) {
  if (queue_.empty()) return false;
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

void EventDispatcher::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    Event e;
    if (!popNext(&e)) {
      if (stopping_) break;
      continue;
    }
    std::shared_ptr<IVexoApiEvent> h = handler_;
    ErrorReporter reporter = reporter_;
    lock.unlock();
    if (h) {
      try {
        deliver(*h, e);
      } catch (...) {
        if (reporter) reporter(std::current_exception());
      }
    }
    h.reset();
    lock.lock();
  }
  running_ = false;
  idleCv_.notify_all();
}

void EventDispatcher::drain() {
  for (;;) {
    Event e;
    std::shared_ptr<IVexoApiEvent> h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!popNext(&e)) return;
      h = handler_;
    }
    if (h) deliver(*h, e);
  }
}

size_t EventDispatcher::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void EventDispatcher::deliver(IVexoApiEvent& h, const Event& e) {
  switch (e.code) {
    case EVENT_DDO_RECEIVED:
      h.ddoReceived(static_cast<int32_t>(e.a), static_cast<uint16_t>(e.b), e.c);
      break;
    case EVENT_DIN_ACCEPTED: h.dinAccepted(e.a); break;
    case EVENT_FRISBEE_RECEIVED: h.frisbeeReceived(e.a); break;
    case EVENT_NODE_STATE_RECEIVED: h.nodeStateReceived(e.a); break;
    case EVENT_ATS_SYNC_COMPLETED: h.atsSyncCompleted(e.a); break;
    case EVENT_FRISBEE_DPERF_COMPLETED:
      h.frisbeeDperfCompleted(e.a, static_cast<uint32_t>(e.b), static_cast<uint32_t>(e.c));
      break;
    case EVENT_NETWORK_DISCOVERED: h.networkDiscovered(e.a, e.b, static_cast<link_t>(e.c)); break;
    case EVENT_NODE_CONNECTED_TO_NETWORK: h.nodeConnectedToNetwork(e.a, e.b); break;
    case EVENT_STREAM_INFO_RECEIVED:
      h.streamInfoReceived(e.a, static_cast<stream_type>(e.b), static_cast<uint32_t>(e.c));
      break;
    default: break;
  }
}

}  // namespace vexo
