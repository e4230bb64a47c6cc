/*
 * Tests the core's send queue rules, its statistics, lifecycle states and threads, event
 * triggering, and end-to-end delivery between two cores over loopback. CoreTest replaces the
 * _LINK_RAW driver factory with one whose channels fail to open, so every user message to kPeer
 * fails to send. The retry, requeue and backoff rules can then be seen in the queue head and in
 * the number of performOnce steps drain needs. The loopback tests use CorePair, start each core's
 * thread and wait until the receiving core has parsed the expected count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core_fixture.h"
#include "dme/dme_sys.h"
#include "dme/typesets.h"
#include "fake_driver.h"
#include "logger.h"

using namespace vexo;
using namespace vexo::test;

namespace {

// A driver factory for _LINK_RAW whose channels all fail: every send of a
// message to a node reached over it fails with ERROR_CHANNEL_FAILURE.
std::unique_ptr<IDriver> makeDeadDriver(IDriverEvent*, uint32_t) {
  // openResult of -1 makes each channel open fail, which is what turns every send into
  // ERROR_CHANNEL_FAILURE.
  auto d = std::make_unique<FakeDriver>(1416, _LINK_RAW);
  d->openResult = -1;
  return d;
}

struct CoreTest : ::testing::Test {
  void SetUp() override {
    setLogLevel(LOG_OFF);
    // The factory is global, so the previous one is kept and restored in TearDown; otherwise later
    // tests would still get the dead driver.
    previous = DriverRegistry::setDriverFactory(_LINK_RAW, &makeDeadDriver);
    // The core must be initialised before a driver or a node can be added to it.
    core.coreInit(kNetSid, dinOf(1));
    node_uri_t uri(_LINK_RAW, "raw");
    ASSERT_EQ(core.addDriver(uri), ERROR_NONE);
    node_uri_t peerUri(_LINK_RAW, "peer");
    ASSERT_EQ(core.nodes().addNode(kPeer, &peerUri, false), ERROR_NONE);
  }
  void TearDown() override {
    DriverRegistry::setDriverFactory(_LINK_RAW, previous);
    setLogLevel(LOG_INFO);
  }
  // Runs unthreaded steps until the TX queue is empty; the number of sends.
  int drain(int limit = 100) {
    int steps = 0;
    // Each unthreaded step sends one message, so the step count is the number of sends. The limit
    // stops a queue that never empties from looping forever.
    while (core.txQueueCount() > 0 && steps < limit) {
      core.performOnce();
      ++steps;
    }
    return steps;
  }
  static constexpr uint64_t kPeer = (9ull << 48) | 0x2;
  DriverFactory previous = nullptr;
  TestCore core;
};

}  // namespace

TEST_F(CoreTest, RetryRuleCountsSends) {
  // Under retry_on_failure a message is sent once plus max_ddo_retry more times, capped at 15
  // retries, so 40 gives 16 sends. Under skip_on_failure it is sent once and dropped.
  const struct { ddo_policy_t policy; uint32_t maxRetry; int sends; } cases[] = {
      {ddo_policy_retry_on_failure, 3, 4},
      {ddo_policy_retry_on_failure, 15, 16},
      {ddo_policy_retry_on_failure, 40, 16},  // never more than 15 retries
      {ddo_policy_skip_on_failure, 10, 1},
  };
  for (const auto& c : cases) {
    core.setDdoPolicy(c.policy);
    core.options().max_ddo_retry = c.maxRetry;
    core.enqueueDME(userMessage(dinOf(1), kPeer, 5, 10));
    EXPECT_EQ(drain(), c.sends) << c.maxRetry;
  }
}

TEST_F(CoreTest, FailedMessageMovesBehindTheOthers) {
  core.setDdoPolicy(ddo_policy_retry_on_failure);
  core.enqueueDME(userMessage(dinOf(1), kPeer, 1, 4));
  core.enqueueDME(userMessage(dinOf(1), kPeer, 2, 4));
  // A failed message goes to the back of the queue rather than being retried at once, so message 2
  // reaches the head.
  core.performOnce();
  EXPECT_EQ(core.txHeadTypeset(), 2);
  core.performOnce();
  EXPECT_EQ(core.txHeadTypeset(), 1);
  // Message 1 has failed once and is back at the head with its attempt counted.
  EXPECT_EQ(core.txHeadAttempts(), 1u);
}

TEST_F(CoreTest, DeferredMessageKeepsHeadAndCount) {
  core.setDdoPolicy(ddo_policy_exponential_backoff_retry_on_failure);
  core.enqueueDME(userMessage(dinOf(1), kPeer, 1, 4));
  core.enqueueDME(userMessage(dinOf(1), kPeer, 2, 4));
  EXPECT_EQ(core.performOnce(), ERROR_CHANNEL_FAILURE);  // fails, backoff starts
  EXPECT_EQ(core.txHeadTypeset(), 2);
  // The node now backs off: user data waits at the head, untouched.
  EXPECT_EQ(static_cast<int32_t>(core.performOnce()), SEND_DEFERRED);
  EXPECT_EQ(static_cast<int32_t>(core.performOnce()), SEND_DEFERRED);
  EXPECT_EQ(core.txHeadTypeset(), 2);
  EXPECT_EQ(core.txHeadAttempts(), 0u);
  EXPECT_EQ(core.txQueueCount(), 2);
  // System messages are never deferred.
  DME_SYS sys(kTypesetNodeFeatures, kPeer);
  sys.setOrigin(dinOf(1));
  // sendDME with a system message ignores the backoff and tries the channel, so it fails with the
  // channel error instead.
  EXPECT_EQ(core.sendDME(sys), ERROR_CHANNEL_FAILURE);
}

TEST_F(CoreTest, TxStatisticsFollowTheQueue) {
  // Read as a difference from the current value, so the test does not depend on what setup already
  // queued.
  const int32_t before = core.statistics().get(_cor_tx_buffer_count);
  core.enqueueDME(userMessage(dinOf(1), kPeer, 1, 4));
  EXPECT_EQ(core.statistics().get(_cor_tx_buffer_count), before + 1);
}

TEST(CoreLifecycle, InitStatesAndThreads) {
  setLogLevel(LOG_OFF);
  TestCore core;
  EXPECT_EQ(core.state(), CORE_STOPPED);
  // An uninitialised core refuses to step.
  EXPECT_EQ(core.performOnce(), ERROR_CORE_STOPPED);
  EXPECT_EQ(core.coreInit(1ull << 48, dinOf(1)), ERROR_NONE);
  EXPECT_EQ(core.state(), CORE_READY);
  EXPECT_EQ(core.coreInit(2ull << 48, dinOf(2)), ERROR_NONE);  // no temporal part: again
  EXPECT_EQ(core.coreInit(kNetSid, dinOf(2)), ERROR_NONE);
  // Re-initialising with kNetSid after a first kNetSid init is refused, while the earlier calls
  // with other sids were accepted.
  EXPECT_EQ(core.coreInit(kNetSid, dinOf(3)), ERROR_CORE_ALREADY_INITIALIZED);

  EXPECT_EQ(core.perform(7), ERROR_NONE);
  // Starting the core thread moves the state to CORE_RUNNING; a second start is refused.
  EXPECT_EQ(core.perform(PERFORM_CORE_THREAD), ERROR_NONE);
  EXPECT_EQ(core.state(), CORE_RUNNING);
  EXPECT_EQ(core.startThreads(), ERROR_THREADS_ALREADY_STARTED);
  // An unthreaded step stops the threads and the core goes on without them.
  EXPECT_EQ(core.performOnce(), ERROR_NONE);
  EXPECT_EQ(core.state(), CORE_RUNNING);
  EXPECT_EQ(core.perform(PERFORM_CORE_THREAD), ERROR_NONE);
  const uint64_t t0 = platform::monotonicMs();
  // stopCore must join the threads within two seconds and leave the core stopped.
  EXPECT_EQ(core.stopCore(), ERROR_NONE);
  EXPECT_LT(platform::monotonicMs() - t0, 2000u);
  EXPECT_EQ(core.state(), CORE_STOPPED);
  setLogLevel(LOG_INFO);
}

TEST(CoreEvents, TriggerEventLogsAndDelivers) {
  struct Count : IVexoApiEvent {
    int calls = 0;
    void dinAccepted(uint64_t) override { ++calls; }
    void ddoReceived(int32_t, uint16_t, uint64_t) override { ++calls; }
    void frisbeeReceived(uint64_t) override { ++calls; }
    void nodeStateReceived(uint64_t) override { ++calls; }
    void atsSyncCompleted(uint64_t) override { ++calls; }
    void frisbeeDperfCompleted(uint64_t, uint32_t, uint32_t) override { ++calls; }
    void networkDiscovered(uint64_t, uint64_t, link_t) override { ++calls; }
    void nodeConnectedToNetwork(uint64_t, uint64_t) override { ++calls; }
    void streamInfoReceived(uint64_t, stream_type, uint32_t) override { ++calls; }
  };
  TestCore core;
  auto handler = std::make_shared<Count>();
  core.events().setHandler(handler);
  struct Flag : scheduler_interface {
    explicit Flag(bool* f) : f_(f) {}
    void function() override { *f_ = true; }
    bool* f_;
  };
  bool completed = false;
  // The task has delay 0 and id 77; completed shows it ran during the trigger loop or the drain.
  core.scheduler().scheduleEvent(std::make_unique<Flag>(&completed), 0, 77);
  testing::internal::CaptureStdout();
  // Every code from 1000 to 1010 returns 0 and prints its arguments. Handlers run only when the
  // queue is drained, giving nine handler calls in all and running the scheduled Flag task.
  for (uint32_t code = 1000; code <= 1010; ++code) EXPECT_EQ(core.triggerEvent(code, 1, 2, 3), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  core.events().drain();
  EXPECT_EQ(handler->calls, 9);
  EXPECT_TRUE(completed);
  for (uint32_t code = 1000; code <= 1010; ++code)
    EXPECT_NE(out.find("VexoAPI::vexoEvent(" + std::to_string(code) + ", 1, 2, 3)\n"), std::string::npos);
}

// Two cores on loopback, each with its own IPv4 driver, in one network.
TEST(CoreLoopback, UserMessagesArriveIntactAndInOrder) {
  CorePair pair;
  ASSERT_TRUE(pair.mapEachOther());
  TestCore* a = pair.a.get();
  TestCore* b = pair.b.get();
  ASSERT_EQ(a->perform(PERFORM_CORE_THREAD), ERROR_NONE);
  ASSERT_EQ(b->perform(PERFORM_CORE_THREAD), ERROR_NONE);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i)
    a->enqueueDME(userMessage(dinOf(1), dinOf(2), static_cast<uint16_t>(i), 100 + i * 13, static_cast<uint8_t>(i)));
  ASSERT_TRUE(waitFor([&] { return b->parsedCount.load() == kCount; }, 10000)) << b->parsedCount.load();
  auto got = b->takeParsed();
  for (int i = 0; i < kCount; ++i) {
    auto* m = dynamic_cast<DME_USR*>(got[static_cast<size_t>(i)].get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getTypeset(), i);
    EXPECT_EQ(m->getOrigin(), dinOf(1));
    // The expected message is rebuilt with the same arguments, so the bytes can be compared
    // directly.
    auto want = userMessage(dinOf(1), dinOf(2), static_cast<uint16_t>(i), 100 + i * 13, static_cast<uint8_t>(i));
    ASSERT_EQ(m->getPayloadSize(), want->getPayloadSize());
    EXPECT_EQ(0, std::memcmp(m->getPayloadBuffer(), want->getPayloadBuffer(), want->getPayloadSize()));
  }
  // A reply travels back over the connection b accepted.
  b->enqueueDME(userMessage(dinOf(2), dinOf(1), 9, 8));
  ASSERT_TRUE(waitFor([&] { return a->parsedCount.load() == 1; }));
  const uint64_t t0 = platform::monotonicMs();
  // Both cores must stop within three seconds, which includes closing the shared connection.
  a->stopCore();
  b->stopCore();
  EXPECT_LT(platform::monotonicMs() - t0, 3000u);
  // The log level is global, so it is set back for the tests that follow.
  setLogLevel(LOG_INFO);
}

// Both cores open a connection to each other at the same moment: each takes
// the other's as its newest, and nothing sent on either may be lost.
TEST(CoreLoopback, SimultaneousOpensLoseNothing) {
  setLogLevel(LOG_OFF);
  for (int round = 0; round < 5; ++round) {
    CorePair pair;
    ASSERT_TRUE(pair.mapEachOther());
    TestCore* a = pair.a.get();
    TestCore* b = pair.b.get();
    constexpr int kCount = 50;
    // Messages are queued before either thread starts, so both cores open their connection at the
    // same moment.
    for (int i = 0; i < kCount; ++i) {
      a->enqueueDME(userMessage(dinOf(1), dinOf(2), static_cast<uint16_t>(i), 32));
      b->enqueueDME(userMessage(dinOf(2), dinOf(1), static_cast<uint16_t>(i), 32));
    }
    ASSERT_EQ(a->perform(PERFORM_CORE_THREAD), ERROR_NONE);
    ASSERT_EQ(b->perform(PERFORM_CORE_THREAD), ERROR_NONE);
    ASSERT_TRUE(waitFor([&] { return a->parsedCount.load() == kCount && b->parsedCount.load() == kCount; }, 10000))
        << "round " << round << ": a got " << a->parsedCount.load() << ", b got " << b->parsedCount.load();
    for (auto* c : {a, b}) {
      auto got = c->takeParsed();
      // Each side must get all 50 messages, in order, whichever connection carried them.
      for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[static_cast<size_t>(i)]->getTypeset(), i);
    }
    a->stopCore();
    b->stopCore();
  }
  setLogLevel(LOG_INFO);
}
