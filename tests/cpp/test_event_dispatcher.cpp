/*
 * Drives EventDispatcher with handlers that log each callback as a text line, so tests can compare
 * what was called, with which values and in what order. Events are posted as a code plus three
 * numbers. They are either drained on the caller's thread or delivered by the dispatcher's own
 * thread between start and stop. The tests cover how codes map to handler methods, delivery
 * continuing after a handler throws, swapping the handler from inside a callback, a stop that
 * gives up on a stuck handler, and a pluggable Delivery that is handed queued events as whole
 * runs. The last test checks the backlog limit that waitForRoom reports on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "event_dispatcher.h"

using namespace vexo;

namespace {

struct Recorder : IVexoApiEvent {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> count{0};
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(s));
    ++count;
  }
  void dinAccepted(uint64_t d) override { add("dinAccepted " + std::to_string(d)); }
  void ddoReceived(int32_t s, uint16_t t, uint64_t o) override {
    add("ddoReceived " + std::to_string(s) + " " + std::to_string(t) + " " + std::to_string(o));
  }
  void frisbeeReceived(uint64_t d) override { add("frisbeeReceived " + std::to_string(d)); }
  void nodeStateReceived(uint64_t d) override { add("nodeStateReceived " + std::to_string(d)); }
  void atsSyncCompleted(uint64_t d) override { add("atsSyncCompleted " + std::to_string(d)); }
  void frisbeeDperfCompleted(uint64_t d, uint32_t p, uint32_t b) override {
    add("frisbeeDperfCompleted " + std::to_string(d) + " " + std::to_string(p) + " " + std::to_string(b));
  }
  void networkDiscovered(uint64_t d, uint64_t s, link_t l) override {
    add("networkDiscovered " + std::to_string(d) + " " + std::to_string(s) + " " + std::to_string(l));
  }
  void nodeConnectedToNetwork(uint64_t s, uint64_t d) override {
    add("nodeConnectedToNetwork " + std::to_string(s) + " " + std::to_string(d));
  }
  void streamInfoReceived(uint64_t d, stream_type k, uint32_t id) override {
    add("streamInfoReceived " + std::to_string(d) + " " + std::to_string(k) + " " + std::to_string(id));
  }
};

// Yields rather than sleeps between checks, and returns false only once the deadline has passed
// with the condition still false.
bool waitFor(const std::function<bool()>& cond, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST(EventDispatcher, EveryCodeMapsToItsMethod) {
  EventDispatcher d;
  auto r = std::make_shared<Recorder>();
  d.setHandler(r);
  // The expected lines show how the fields are narrowed: code 1001's 0xFFFFFFFF reaches
  // ddoReceived as -1 and 0x7FFF as 32767. Code 1010 produces no call at all.
  const EventDispatcher::Event events[] = {
      {1001, 0xFFFFFFFF, 0x7FFF, 9}, {1002, 5, 0, 0}, {1003, 6, 0, 0}, {1004, 7, 0, 0},
      {1005, 8, 0, 0}, {1006, 9, 10, 11}, {1007, 1, 2, 2}, {1008, 3, 4, 0}, {1009, 5, 2, 77},
      {1010, 1, 1, 1},
  };
  for (const auto& e : events) d.post(e);
  // No thread was started; the calls are expected to have happened by the time drain returns.
  d.drain();
  EXPECT_EQ(r->calls, (std::vector<std::string>{
                          "ddoReceived -1 32767 9", "dinAccepted 5", "frisbeeReceived 6",
                          "nodeStateReceived 7", "atsSyncCompleted 8", "frisbeeDperfCompleted 9 10 11",
                          "networkDiscovered 1 2 2", "nodeConnectedToNetwork 3 4",
                          "streamInfoReceived 5 2 77"}));
}

TEST(EventDispatcher, ThreadDeliversInOrderAndReportsErrors) {
  struct Thrower : Recorder {
    // Throws on exactly one of the 1000 events, so 999 recorded calls and one reported error mean
    // that delivery went on past the exception.
    void dinAccepted(uint64_t d) override {
      if (d == 2) throw std::runtime_error("boom");
      Recorder::dinAccepted(d);
    }
  };
  EventDispatcher d;
  auto r = std::make_shared<Thrower>();
  std::atomic<int> errors{0};
  d.setErrorReporter([&](std::exception_ptr) { ++errors; });
  d.setHandler(r);
  d.start();
  for (uint64_t i = 1; i <= 1000; ++i) d.post({1002, i, 0, 0});
  ASSERT_TRUE(waitFor([&] { return r->count.load() == 999; }));
  d.stop();
  EXPECT_EQ(errors.load(), 1);
  std::lock_guard<std::mutex> l(r->mu);
  EXPECT_EQ(r->calls.front(), "dinAccepted 1");
  // Event 2 threw before recording, so 3 follows 1 directly.
  EXPECT_EQ(r->calls[1], "dinAccepted 3");
  EXPECT_EQ(r->calls.back(), "dinAccepted 1000");
}

TEST(EventDispatcher, HandlerMayReplaceItselfAndStopIsBounded) {
  EventDispatcher d;
  struct Swapper : Recorder {
    EventDispatcher* d;
    std::shared_ptr<IVexoApiEvent> next;
    void dinAccepted(uint64_t x) override {
      Recorder::dinAccepted(x);
      // Replaces the handler during the first event, so the second event reaches the new handler
      // and the first sees only one call.
      d->setHandler(next);
    }
  };
  auto second = std::make_shared<Recorder>();
  auto first = std::make_shared<Swapper>();
  first->d = &d;
  first->next = second;
  d.setHandler(first);
  d.start();
  d.post({1002, 1, 0, 0});
  d.post({1002, 2, 0, 0});
  ASSERT_TRUE(waitFor([&] { return second->count.load() == 1; }));
  EXPECT_EQ(first->count.load(), 1);

  struct Hang : Recorder {
    std::atomic<bool> release{false};
    // Blocks the dispatcher thread until released. stop(100) must still return well under 3 s, and
    // release is set afterwards so the blocked callback can end.
    void dinAccepted(uint64_t) override { while (!release) std::this_thread::yield(); }
  };
  auto hang = std::make_shared<Hang>();
  d.setHandler(hang);
  d.post({1002, 3, 0, 0});
  auto t0 = std::chrono::steady_clock::now();
  d.stop(100);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  hang->release = true;
}

TEST(EventDispatcher, NoHandlerDropsEvents) {
  EventDispatcher d;
  d.post({1002, 1, 0, 0});
  // With no handler set, a posted event is not queued.
  EXPECT_EQ(d.pending(), 0u);
}

namespace {

// Holds the dispatcher thread inside the first event until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  void pass() {
    // Set before blocking, so a test can tell the dispatcher thread is inside deliver.
    entered = true;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(mu);
      // Set under the lock before notifying, so a waiter cannot check the flag and then miss the
      // wakeup.
      open = true;
    }
    cv.notify_all();
  }
};

// Records the runs it is handed and delivers them one event at a time.
struct RunRecorder : EventDispatcher::Delivery {
  Gate gate;
  std::mutex mu;
  std::vector<size_t> runs;
  std::atomic<int> endings{0};
  size_t deliver(const std::shared_ptr<IVexoApiEvent>& h, const EventDispatcher::Event* events, size_t n,
                 const EventDispatcher::ErrorReporter&, const std::function<bool()>& replaced) override {
    {
      std::lock_guard<std::mutex> l(mu);
      runs.push_back(n);
    }
    gate.pass();
    for (size_t i = 0; i < n; ++i) {
      EventDispatcher::deliver(*h, events[i]);
      // After each event it asks whether the handler was replaced and, if so, reports how many it
      // consumed. This lets the dispatcher hand the rest of the run to the new handler.
      if (replaced()) return i + 1;
    }
    return n;
  }
  void threadEnding() override { ++endings; }
};

}  // namespace

TEST(EventDispatcher, DeliveryIsHandedWholeRunsInOrder) {
  EventDispatcher d;
  auto r = std::make_shared<Recorder>();
  auto delivery = std::make_shared<RunRecorder>();
  d.setHandler(r);
  d.setDelivery(delivery);
  d.start();
  // The first event holds the thread at the gate while 1000 more are queued. The expected runs {1,
  // 1000} show the whole backlog handed over as one run.
  d.post({1002, 0, 0, 0});
  ASSERT_TRUE(waitFor([&] { return delivery->gate.entered.load(); }));
  for (uint64_t i = 1; i <= 1000; ++i) d.post({1002, i, 0, 0});
  delivery->gate.release();
  ASSERT_TRUE(waitFor([&] { return r->count.load() == 1001; }));
  d.stop();
  EXPECT_EQ(delivery->endings.load(), 1);
  {
    std::lock_guard<std::mutex> l(delivery->mu);
    EXPECT_EQ(delivery->runs, (std::vector<size_t>{1, 1000}));
  }
  std::lock_guard<std::mutex> l(r->mu);
  for (size_t i = 0; i < r->calls.size(); ++i) ASSERT_EQ(r->calls[i], "dinAccepted " + std::to_string(i));
}

TEST(EventDispatcher, ReplacedHandlerGetsTheRestOfARun) {
  EventDispatcher d;
  auto delivery = std::make_shared<RunRecorder>();
  auto second = std::make_shared<Recorder>();
  struct Swapper : Recorder {
    EventDispatcher* d;
    std::shared_ptr<IVexoApiEvent> next;
    void dinAccepted(uint64_t x) override {
      Recorder::dinAccepted(x);
      if (x == 3) d->setHandler(next);
    }
  };
  auto first = std::make_shared<Swapper>();
  first->d = &d;
  first->next = second;
  d.setHandler(first);
  d.setDelivery(delivery);
  // The gate is opened and all ten events are queued before start, so they form one run. The swap
  // at 3 makes deliver return 3, and events 4 to 10, seven in all, go to the second handler.
  delivery->gate.release();
  for (uint64_t i = 1; i <= 10; ++i) d.post({1002, i, 0, 0});
  d.start();
  ASSERT_TRUE(waitFor([&] { return second->count.load() == 7; }));
  d.stop();
  EXPECT_EQ(first->count.load(), 3);
  std::lock_guard<std::mutex> l(second->mu);
  EXPECT_EQ(second->calls.front(), "dinAccepted 4");
  EXPECT_EQ(second->calls.back(), "dinAccepted 10");
}

TEST(EventDispatcher, ABacklogMakesReadersWaitUntilTheHandlerCatchesUp) {
  EventDispatcher d;
  EXPECT_TRUE(d.waitForRoom(0));  // no thread: nobody to wait for
  auto r = std::make_shared<Recorder>();
  auto delivery = std::make_shared<RunRecorder>();
  d.setHandler(r);
  d.setDelivery(delivery);
  d.start();
  d.post({1001, 0, 0, 0});
  ASSERT_TRUE(waitFor([&] { return delivery->gate.entered.load(); }));
  // The thread is held at the gate, so the queue fills to exactly kBacklogLimit, which still
  // counts as room. One more makes waitForRoom fail after its 20 ms.
  for (size_t i = 0; i < EventDispatcher::kBacklogLimit; ++i) d.post({1001, 1, 2, 3});
  EXPECT_TRUE(d.waitForRoom(0));  // at the limit, not past it
  d.post({1001, 1, 2, 3});
  EXPECT_FALSE(d.waitForRoom(20));

  std::atomic<int> reader{-1};
  // This reader waits up to 10 s, and the gate release below lets the handler drain the backlog so
  // the wait ends with room.
  std::thread t([&] { reader = d.waitForRoom(10000) ? 1 : 0; });
  std::this_thread::yield();
  delivery->gate.release();
  t.join();
  EXPECT_EQ(reader.load(), 1);
  // Nothing was dropped on the way.
  ASSERT_TRUE(waitFor([&] { return r->count.load() == static_cast<int>(EventDispatcher::kBacklogLimit) + 2; }, 20000));
  d.stop();
}
