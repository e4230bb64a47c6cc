/*
 * Runs the queue behind EventDispatcher. post appends under mu_ and wakes the loop, which takes up
 * to kMaxRun events at a time and delivers them outside the lock, through the Delivery or event by
 * event. Events left over when the handler was replaced go back to the front of the queue.
 * handlerChanges_ links setHandler to a run in progress. stop waits on idleCv_ for the loop to
 * clear running_, and waitForRoom waits on roomCv_ for the backlog to fall.
 */
#include "event_dispatcher.h"

#include <algorithm>
#include <chrono>

namespace vexo {

EventDispatcher::~EventDispatcher() { stop(); }

void EventDispatcher::setHandler(std::shared_ptr<IVexoApiEvent> handler) {
  std::shared_ptr<IVexoApiEvent> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(handler_);
    handler_ = std::move(handler);
    // The count bump is what makes a run in progress stop after its current event and hand the
    // rest to the new handler.
    handlerChanges_.fetch_add(1);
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

void EventDispatcher::setDelivery(std::shared_ptr<Delivery> delivery) {
  std::lock_guard<std::mutex> lock(mu_);
  delivery_ = std::move(delivery);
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
  // Assigning a new std::thread over a joinable one would call std::terminate, so a leftover
  // thread is detached first.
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
  roomCv_.notify_all();
  // Joining from the dispatcher thread itself would deadlock, and so would waiting, because the
  // loop cannot end until this handler returns.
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
  std::vector<Event> run;
  run.reserve(kMaxRun);
  std::shared_ptr<Delivery> used;  // the delivery this thread went through, told when it ends
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Events still queued when stopping_ is set are delivered before the loop exits; this is how
    // stop delivers the backlog.
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    // With 5000 queued, a run takes 4096 and leaves 904, which is under kBacklogLimit, so waiting
    // readers are woken.
    const size_t n = std::min(queue_.size(), kMaxRun);
    run.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    const bool room = queue_.size() <= kBacklogLimit;
    // Copies taken under the lock keep the handler and delivery alive for the whole run even if
    // the host replaces them meanwhile.
    std::shared_ptr<IVexoApiEvent> h = handler_;
    ErrorReporter reporter = reporter_;
    std::shared_ptr<Delivery> delivery = delivery_;
    lock.unlock();
    if (room) roomCv_.notify_all();
    // Without a handler the run counts as delivered and is dropped.
    const size_t delivered = h ? deliverRun(h, reporter, delivery, run) : run.size();
    if (delivery) used = delivery;
    h.reset();
    lock.lock();
    // The rest of a run whose handler was replaced goes to the new one.
    if (delivered < run.size())
      queue_.insert(queue_.begin(), run.begin() + static_cast<std::ptrdiff_t>(delivered), run.end());
  }
  lock.unlock();
  // The delivery is told outside the lock but before running_ is cleared, so stop() cannot return
  // before threadEnding has run.
  if (used) used->threadEnding();
  lock.lock();
  running_ = false;
  idleCv_.notify_all();
  roomCv_.notify_all();
}

size_t EventDispatcher::deliverRun(const std::shared_ptr<IVexoApiEvent>& h, const ErrorReporter& reporter,
                                   const std::shared_ptr<Delivery>& delivery, const std::vector<Event>& run) {
  const uint64_t changes = handlerChanges_.load();
  // The counter is snapshotted before the run; any setHandler during the run makes replaced()
  // true.
  const std::function<bool()> replaced = [this, changes] { return handlerChanges_.load() != changes; };
  if (delivery) {
    try {
      return delivery->deliver(h, run.data(), run.size(), reporter, replaced);
    } catch (...) {
      if (reporter) reporter(std::current_exception());
      // An exception escaping the Delivery counts the whole run as delivered, so none of it is
      // requeued.
      return run.size();
    }
  }
  for (size_t i = 0; i < run.size(); ++i) {
    try {
      deliver(*h, run[i]);
    } catch (...) {
      if (reporter) reporter(std::current_exception());
    }
    if (replaced()) return i + 1;
  }
  return run.size();
}

bool EventDispatcher::waitForRoom(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The dispatcher thread would be waiting on itself here, since only it empties the queue.
  if (std::this_thread::get_id() == thread_.get_id()) return true;
  return roomCv_.wait_for(lock, std::chrono::milliseconds(ms),
                          [this] { return !running_ || stopping_ || queue_.size() <= kBacklogLimit; });
}

void EventDispatcher::drain() {
  for (;;) {
    Event e;
    std::shared_ptr<IVexoApiEvent> h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Each event is popped and the handler copied under the lock, then delivered with the lock
      // released so the handler may post or call back in.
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
