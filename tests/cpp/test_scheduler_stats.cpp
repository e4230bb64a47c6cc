/*
 * Tests the Scheduler and ModuleStatistics. Each Recorder event appends "name:function" or
 * "name:timeout" to a shared log, so a test can read which callbacks ran and in what order. The ev
 * helper builds such an event with a given start time. The scheduler tests cover firing by time,
 * completion, expiry, restart, and scheduling from inside a callback. The statistics test covers
 * registering keys, averaging, clamping at both ends, unknown keys and reset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/scheduler/scheduler.h"
#include "statistics.h"

using namespace vexo;

namespace {

struct Recorder : scheduler_interface {
  Recorder(std::vector<std::string>* log, std::string name, uint64_t timeoutMs, bool ready = true)
      : scheduler_interface(timeoutMs), log_(log), name_(std::move(name)), ready_(ready) {}
  void function() override { log_->push_back(name_ + ":function"); }
  void onTimeout() override { log_->push_back(name_ + ":timeout"); }
  // completeEvents consults this, so an event built with ready false is skipped by completion but
  // can still be expired.
  bool isReady() override { return ready_; }
  std::vector<std::string>* log_;
  std::string name_;
  bool ready_;
};

std::unique_ptr<Recorder> ev(std::vector<std::string>* log, const char* name, uint64_t start,
                             uint64_t timeout, bool ready = true) {
  auto e = std::make_unique<Recorder>(log, name, timeout, ready);
  // The constructor takes only the timeout, so the start time is set afterwards; an event is due
  // at start + timeout.
  e->start = start;
  return e;
}

}  // namespace

TEST(Scheduler, DueEventsFireInListOrder) {
  Scheduler s;
  std::vector<std::string> log;
  s.scheduleEvent(ev(&log, "a", 1000, 100), 1, 7);
  s.scheduleEvent(ev(&log, "keep", 1000, 500), 1, 8);
  s.scheduleEvent(ev(&log, "b", 1000, 50), 2, 7);
  s.scheduleEvent(ev(&log, "never", 0, 0), 3, 0);
  // At 1099 only b is due (1000 + 50 = 1050); a is due at 1100 and keep at 1500.
  s.runDueEvents(1099);
  EXPECT_EQ(log, (std::vector<std::string>{"b:timeout"}));
  log.clear();
  s.runDueEvents(1100);
  EXPECT_EQ(log, (std::vector<std::string>{"a:timeout"}));
  // keep and never remain.
  EXPECT_EQ(s.count(), 2u);
  s.runDueEvents(UINT64_MAX - 1);  // a timeout of 0 never fires by time
  EXPECT_TRUE(s.has(3, 0));
  // keep (due 1500) fired in the previous call, so only never is left.
  EXPECT_FALSE(s.has(1, 8));
}

TEST(Scheduler, TwoDueEventsInOneCall) {
  Scheduler s;
  std::vector<std::string> log;
  s.scheduleEvent(ev(&log, "first", 0, 10), 1, 1);
  s.scheduleEvent(ev(&log, "second", 0, 10), 1, 2);
  s.scheduleEvent(ev(&log, "later", 0, 1000), 1, 3);
  // first and second are both due at 10 and fire in scheduling order; later is due at 1000 and
  // stays.
  s.runDueEvents(10);
  EXPECT_EQ(log, (std::vector<std::string>{"first:timeout", "second:timeout"}));
  EXPECT_EQ(s.count(), 1u);
}

TEST(Scheduler, CompleteExpireRestart) {
  Scheduler s;
  std::vector<std::string> log;
  s.scheduleEvent(ev(&log, "ready", 0, 0), 0, 1);
  s.scheduleEvent(ev(&log, "notready", 0, 0, false), 0, 2);
  s.scheduleEvent(ev(&log, "other", 0, 0), 4, 1);
  // Runs function on the ready events under key 0 and removes them; notready stays.
  s.completeEvents(0);
  EXPECT_EQ(log, (std::vector<std::string>{"ready:function"}));
  EXPECT_TRUE(s.has(0, 2));
  log.clear();
  s.expireEvents(0, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"notready:timeout"}));
  EXPECT_EQ(s.count(), 1u);

  s.scheduleEvent(ev(&log, "timed", 100, 50), 5, 9);
  // Restarting moves the start to 1000, so the event is due at 1050 instead of 150.
  s.restartEvents(5, 9, 1000);
  log.clear();
  s.runDueEvents(1049);
  EXPECT_TRUE(log.empty());
  s.runDueEvents(1050);
  EXPECT_EQ(log, (std::vector<std::string>{"timed:timeout"}));
}

TEST(Scheduler, EventsMayScheduleFromTheirBodies) {
  Scheduler s;
  struct Chain : scheduler_interface {
    Chain(Scheduler* s) : scheduler_interface(1), s_(s) { start = 0; }
    // The new event, scheduled while this one fires, must still be present afterwards.
    void onTimeout() override { s_->scheduleEvent(std::make_unique<scheduler_interface>(0), 9, 9); }
    Scheduler* s_;
  };
  s.scheduleEvent(std::make_unique<Chain>(&s), 1, 1);
  s.runDueEvents(5);
  EXPECT_TRUE(s.has(9, 9));
}

TEST(Statistics, AddSubtractAverageReset) {
  StatisticsRegistry& reg = StatisticsRegistry::instance();
  const uint32_t module = 77;
  for (int k = 1; k <= kStatisticsKeys; ++k) reg.registerKey(module, k, 0);
  reg.registerKey(module, 1, 0);  // existing pair skipped
  EXPECT_EQ(reg.definitionsOf(module).size(), static_cast<size_t>(kStatisticsKeys));
  ModuleStatistics st(module, &reg);
  st.rebuildFromRegistry();

  st.average(_ats_delta_avg, 10);
  EXPECT_EQ(st.get(_ats_delta_avg), 10);
  st.average(_ats_delta_avg, 20);
  // The average of 10 and 20 reads 15.
  EXPECT_EQ(st.get(_ats_delta_avg), 15);

  st.add(_cor_tx_buffer_size, 5);
  st.subtract(_cor_tx_buffer_size, 9);
  // 5 - 9 clamps at 0 instead of going negative.
  EXPECT_EQ(st.get(_cor_tx_buffer_size), 0);
  st.add(_cor_tx_buffer_count, INT32_MAX);
  st.add(_cor_tx_buffer_count, 1);
  // INT32_MAX + 1 saturates at INT32_MAX.
  EXPECT_EQ(st.get(_cor_tx_buffer_count), INT32_MAX);

  st.add(___undefined, 3);  // not registered: reads 0
  EXPECT_EQ(st.get(___undefined), 0);
  EXPECT_EQ(st.get(99), 0);

  for (int k = 1; k <= kStatisticsKeys; ++k) st.add(k, 4);
  // Zeroes every key and stores the given time.
  st.reset(1234);
  EXPECT_EQ(st.resetTime(), 1234u);
  for (int k = 1; k <= kStatisticsKeys; ++k) EXPECT_EQ(st.get(k), 0) << k;
}
