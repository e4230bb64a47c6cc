/*
 * Tests the agent engine: user data queued against a transmit byte budget shared by all callers,
 * received data queued per node and pulled by full or partial DIN, option clamping, the three
 * time-sync stages and their timers, and a loopback run of two agents on the IPv4 driver. The
 * AgentTest fixture gives each test a fresh agent with sid 1<<48 and logging off. Tests that need
 * nodes add them to `agent.nodes()` first. Most tests feed messages straight to `parseDME`, with
 * no driver and no core thread; only the loopback test starts real core threads and sockets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "drivers/implementation/inet4/drv_inet4.h"
#include "core_fixture.h"
#include "dme/dme_ats.h"
#include "dme/dme_sys.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "logger.h"

using namespace vexo;
using namespace vexo::test;

namespace {

constexpr uint64_t kLocal = 1ull << 48;
// kPeer carries 101 above bit 48; the partial DIN 101 used below resolves to it once such a node
// is stored.
constexpr uint64_t kPeer = 101ull << 48;

struct AgentTest : ::testing::Test {
  void SetUp() override {
    setLogLevel(LOG_OFF);
    agent.coreInit(1ull << 48, kLocal);
  }
  void TearDown() override { setLogLevel(LOG_INFO); }
  // A DDO of `typeset` whose payload is `size` bytes of 'x'; size 0 gives an empty payload.
  DDO ddo(uint16_t typeset, size_t size) {
    DDO d(typeset);
    std::string bytes(size, 'x');
    d.setPayload(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(size));
    return d;
  }
  // A user message addressed to kLocal as if it had arrived from `from`; the origin is set through
  // the DDO base.
  std::unique_ptr<DME_USR> received(uint16_t typeset, size_t size, uint64_t from = kPeer) {
    auto m = std::make_unique<DME_USR>(kLocal, ddo(typeset, size));
    m->DDO::setOrigin(from);
    return m;
  }
  Agent agent;
};

}  // namespace

TEST_F(AgentTest, QueueUserDDORefusals) {
  // 0x8000 is outside the accepted user typesets, since 0x7FFF below is queued.
  EXPECT_EQ(agent.queueUserDDO(kPeer, ddo(0x8000, 1)), ERROR_INVALID_USER_TYPESET);
  EXPECT_EQ(agent.queueUserDDO(101, ddo(1, 1)), ERROR_DIN_UNKNOWN);  // partial, nobody has user part 101
  // With the budget the agent starts with, 949 payload bytes plus the 76-byte per-message charge
  // do not fit.
  EXPECT_EQ(agent.queueUserDDO(kPeer, ddo(1, 949)), ERROR_TX_QUEUE_FULL);
  EXPECT_EQ(agent.txQueueCount(), 0);
  EXPECT_EQ(agent.statistics().get(_cor_tx_buffer_size), 0);  // refusals charge nothing
  // More than any receiver accepts is refused at once, whatever the budget.
  agent.setOption(option_set_ddo_tx_buffer_size, INT32_MAX);
  // The payload limit appears to be process-wide, so it is restored at once to keep it from
  // reaching later tests.
  setMaxPayloadSize(1000);
  EXPECT_EQ(agent.queueUserDDO(kPeer, ddo(1, 1001)), ERROR_INVALID_DME);
  setMaxPayloadSize(kDefaultMaxPayloadSize);
  EXPECT_EQ(agent.txQueueCount(), 0);
  agent.setOption(option_set_ddo_tx_buffer_size, 1024);
  EXPECT_EQ(agent.queueUserDDO(kPeer, ddo(0x7FFF, 948)), ERROR_NONE);  // 948 + 76 = 1024: just fits
  EXPECT_EQ(agent.statistics().get(_cor_tx_buffer_size), 1024);
  // Even an empty payload is charged 76 bytes, and the budget is already at 1024 of 1024.
  EXPECT_EQ(agent.queueUserDDO(kPeer, ddo(1, 0)), ERROR_TX_QUEUE_FULL);
}

// Pushes from several threads share one budget: together they never queue
// more than it allows.
TEST_F(AgentTest, ConcurrentPushesNeverPassTheBudget) {
  constexpr int kFits = 10;
  // Each message costs its 24 payload bytes plus 76 overhead, so the budget is 10 × 100 = 1000
  // bytes.
  agent.setOption(option_set_ddo_tx_buffer_size, kFits * (24 + 76));
  std::atomic<int> accepted{0};
  std::vector<std::thread> pushers;
  // Four threads make 200 attempts between them; exactly kFits may succeed, so the check of the
  // budget and the charge must happen as one step.
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (agent.queueUserDDO(kPeer, ddo(1, 24)) == ERROR_NONE) ++accepted;
    });
  }
  for (auto& t : pushers) t.join();
  EXPECT_EQ(accepted.load(), kFits);
  EXPECT_EQ(agent.txQueueCount(), kFits);
  EXPECT_EQ(agent.statistics().get(_cor_tx_buffer_size), kFits * 100);
}

TEST_F(AgentTest, PartialDinGoesToTheStoredNode) {
  ASSERT_EQ(agent.nodes().addNode(kPeer | 0x5), ERROR_NONE);
  // 101 matches no DIN exactly, yet it is queued for the stored node kPeer|0x5.
  EXPECT_EQ(agent.queueUserDDO(101, ddo(1, 4)), ERROR_NONE);
  EXPECT_EQ(agent.txQueueCount(), 1);
  // Removing the node drops what was queued for it and releases its charge.
  EXPECT_EQ(agent.removeNode(kPeer | 0x5), ERROR_NONE);
  EXPECT_EQ(agent.txQueueCount(), 0);
  EXPECT_EQ(agent.statistics().get(_cor_tx_buffer_size), 0);
  EXPECT_EQ(agent.statistics().get(_cor_tx_buffer_count), 0);
  // A second removal finds nothing to remove.
  EXPECT_EQ(agent.removeNode(kPeer | 0x5), ERROR_DIN_UNKNOWN);
}

TEST_F(AgentTest, ReceivedDataIsQueuedCountedAndPulled) {
  struct Events : IVexoApiEvent {
    std::vector<std::string> seen;
    void dinAccepted(uint64_t) override {}
    void ddoReceived(int32_t s, uint16_t t, uint64_t o) override {
      seen.push_back(std::to_string(s) + "/" + std::to_string(t) + "/" + std::to_string(o));
    }
    void frisbeeReceived(uint64_t) override {}
    void nodeStateReceived(uint64_t d) override { seen.push_back("state/" + std::to_string(d)); }
    void atsSyncCompleted(uint64_t) override {}
    void frisbeeDperfCompleted(uint64_t, uint32_t, uint32_t) override {}
    void networkDiscovered(uint64_t, uint64_t, link_t) override {}
    void nodeConnectedToNetwork(uint64_t, uint64_t) override {}
    void streamInfoReceived(uint64_t, stream_type, uint32_t) override {}
  };
  auto events = std::make_shared<Events>();
  agent.events().setHandler(events);

  // Data from an origin with no stored node is refused, and no event is raised.
  EXPECT_EQ(agent.parseDME(received(7, 10).get()), ERROR_UNKNOWN);  // no node for the origin
  agent.events().drain();
  EXPECT_TRUE(events->seen.empty());

  ASSERT_EQ(agent.nodes().addNode(kPeer), ERROR_NONE);
  std::unique_ptr<DDO> out;
  // Pulling before anything has arrived reports that there is no data, not an error about the
  // node.
  EXPECT_EQ(agent.getDDO(kPeer, &out), ERROR_NO_DDO_PRESENT);
  EXPECT_EQ(agent.parseDME(received(7, 10).get()), ERROR_NONE);
  EXPECT_EQ(agent.parseDME(received(8, 20).get()), ERROR_NONE);
  agent.events().drain();
  // Each event carries payload size, typeset and origin, in arrival order.
  EXPECT_EQ(events->seen, (std::vector<std::string>{"10/7/" + std::to_string(kPeer), "20/8/" + std::to_string(kPeer)}));
  int32_t count = 0;
  EXPECT_EQ(agent.availablesPull(101, &count), ERROR_NONE);
  EXPECT_EQ(count, 2);
  // Each held message is charged its payload plus 40 bytes: 10 + 40 + 20 + 40 = 110.
  EXPECT_EQ(agent.statistics().get(_cor_rx_buffer_size), 10 + 40 + 20 + 40);
  // Pulling returns the oldest message first, typeset 7, whether the node is named by partial or
  // full DIN.
  EXPECT_EQ(agent.getDDO(101, &out), ERROR_NONE);
  EXPECT_EQ(out->getTypeset(), 7);
  EXPECT_EQ(out->getOrigin(), kPeer);
  EXPECT_EQ(agent.getDDO(kPeer, &out), ERROR_NONE);
  EXPECT_EQ(out->getPayloadSize(), 20u);
  // Once both messages are pulled, the size and count charges are back to zero.
  EXPECT_EQ(agent.statistics().get(_cor_rx_buffer_size), 0);
  EXPECT_EQ(agent.statistics().get(_cor_rx_buffer_count), 0);

  // A node-state message fills the node's record and is announced.
  node_info_t info;
  info.power_on_time = 12345;
  info.ddo_policy = ddo_policy_retry_on_failure;
  uint8_t payload[kNodeInfoPayloadSize];
  // The payload is the encoded node_info_t; only the power-on time is checked after parsing.
  info.encode(payload);
  auto state = std::make_unique<DME_USR>(kLocal, kTypesetNodeState);
  state->DDO::setOrigin(kPeer);
  state->DDO::setPayload(payload, kNodeInfoPayloadSize);
  EXPECT_EQ(agent.parseDME(state.get()), ERROR_NONE);
  agent.events().drain();
  EXPECT_EQ(events->seen.back(), "state/" + std::to_string(kPeer));
  EXPECT_EQ(agent.nodes().find(kPeer)->info().power_on_time, 12345u);

  // Node features come as a system message.
  DME_SYS features(kTypesetNodeFeatures, kLocal);
  features.setOrigin(kPeer);
  // The feature bits travel as the value of a system message and end up in the node's atomic
  // `features`.
  features.setValue(13);
  EXPECT_EQ(agent.parseDME(&features), ERROR_NONE);
  EXPECT_EQ(agent.nodes().find(kPeer)->features.load(), 13u);
}

TEST_F(AgentTest, RemovingANodeReleasesItsUnpulledData) {
  ASSERT_EQ(agent.nodes().addNode(kPeer), ERROR_NONE);
  ASSERT_EQ(agent.parseDME(received(7, 10).get()), ERROR_NONE);
  ASSERT_EQ(agent.parseDME(received(7, 30).get()), ERROR_NONE);
  // Two held messages: 10 + 30 + 2 × 40 = 120 bytes charged.
  EXPECT_EQ(agent.statistics().get(_cor_rx_buffer_size), 10 + 30 + 2 * 40);
  EXPECT_EQ(agent.removeNode(kPeer), ERROR_NONE);
  EXPECT_EQ(agent.statistics().get(_cor_rx_buffer_size), 0);
  EXPECT_EQ(agent.statistics().get(_cor_rx_buffer_count), 0);
}

TEST_F(AgentTest, OptionClamps) {
  // Values below the floor are raised to it: 75 becomes 76, and 76 stays as is.
  agent.setOption(option_set_ddo_tx_buffer_size, 75);
  EXPECT_EQ(agent.options().ddo_tx_buffer_size.load(), 76u);
  agent.setOption(option_set_ddo_tx_buffer_size, 76);
  EXPECT_EQ(agent.options().ddo_tx_buffer_size.load(), 76u);
  agent.setOption(option_set_ddo_rx_buffer_size, 10);
  EXPECT_EQ(agent.options().ddo_rx_buffer_size.load(), 76u);
  agent.setOption(option_set_rt_buffer_size, 39);
  EXPECT_EQ(agent.options().rt_buffer_size.load(), 40u);
  // Retries are held to the range 1..15.
  agent.setOption(option_set_max_ddo_retry, 0);
  EXPECT_EQ(agent.options().max_ddo_retry.load(), 1u);
  agent.setOption(option_set_max_ddo_retry, 20);
  EXPECT_EQ(agent.options().max_ddo_retry.load(), 15u);
  // Any non-zero value turns the flag on as 1.
  agent.setOption(option_enable_auto_route_on_push_failure, 7);
  EXPECT_EQ(agent.options().auto_route_on_push_failure.load(), 1);
  EXPECT_EQ(agent.setOption(option_set_fetch_timeout, 2500), ERROR_NONE);
  EXPECT_EQ(agent.options().fetch_timeout.load(), 2500u);
  // 9 is not a known option.
  EXPECT_EQ(agent.setOption(9, 1), ERROR_UNKNOWN);
}

TEST_F(AgentTest, StageTwoCompletesWithinTheThreshold) {
  ASSERT_EQ(agent.nodes().addNode(kPeer), ERROR_NONE);
  // The difference between timestamp and receive time is accepted up to 1000 in either direction;
  // 1001 is just past it.
  for (const int64_t delta : {1000, -1000, 1001}) {
    // Each case starts a fresh sync, so the result of one case cannot carry into the next.
    agent.timeSync().erase(kPeer);
    agent.timeSync().setSyncState(TimeSyncManager::SyncKind::Start, kPeer);
    DME_ATS stage2(_ATS_SYNC_STATE_STAGE_2, kLocal);
    stage2.setOrigin(kPeer);
    stage2.setReceiveTime(1'000'000);
    stage2.setTimestamp(static_cast<uint64_t>(1'000'000 + delta));
    const int32_t syncs = agent.statistics().get(_ats_sync_counter);
    EXPECT_EQ(agent.parseDME(&stage2), ERROR_NONE);
    const bool completes = delta != 1001;
    EXPECT_EQ(agent.timeSync().isSynced(kPeer), completes) << delta;
    EXPECT_EQ(agent.timeSync().isPending(kPeer), !completes) << delta;
    EXPECT_EQ(agent.statistics().get(_ats_sync_counter), syncs + (completes ? 1 : 0)) << delta;
    if (!completes) {
      // A stage 2 outside the threshold leaves the sync pending and counts one attempt.
      EXPECT_EQ(agent.timeSync().record(kPeer).attempts, 1);
    }
  }
}

// Stage 1 is answered only from a known node, and while a join negotiation
// runs only from the node being joined.
TEST_F(AgentTest, StageOneIsHandledOnlyFromAKnownNodeOutsideANegotiation) {
  constexpr uint64_t kJoiner = 103ull << 48;
  ASSERT_EQ(agent.nodes().addNode(kPeer), ERROR_NONE);
  ASSERT_EQ(agent.nodes().addNode(kJoiner), ERROR_NONE);
  // For each case: the sender, whether a join negotiation runs (with kJoiner as the node being
  // joined), and whether stage 1 is handled.
  const struct {
    const char* name;
    uint64_t from;
    bool negotiating;
    bool handled;
  } cases[] = {
      {"known node", kPeer, false, true},
      {"unknown node", 104ull << 48, false, false},
      {"other node during a negotiation", kPeer, true, false},
      {"node being joined", kJoiner, true, true},
  };
  for (const auto& c : cases) {
    // Syncs and offsets from the previous case are cleared so `isPending` and `hasOffset` reflect
    // this case only.
    agent.timeSync().clear();
    agent.negotiation().network_negotiation = c.negotiating;
    agent.negotiation().din_in_processing = c.negotiating ? kJoiner : 0;
    DME_ATS stage1(_ATS_SYNC_STATE_STAGE_1, kLocal);
    stage1.setOrigin(c.from);
    stage1.setReceiveTime(1'000'000);
    // The timestamp is 300 after the receive time.
    stage1.setTimestamp(1'000'300);
    const int32_t decoded = agent.statistics().get(_ats_msg_decoded);
    EXPECT_EQ(agent.parseDME(&stage1), ERROR_NONE) << c.name;
    EXPECT_EQ(agent.statistics().get(_ats_msg_decoded), decoded + (c.handled ? 1 : 0)) << c.name;
    // A handled stage 1 leaves the sync pending and stores an offset for the sender; an ignored
    // one leaves neither.
    EXPECT_EQ(agent.timeSync().isPending(c.from), c.handled) << c.name;
    EXPECT_EQ(agent.timeSync().hasOffset(c.from), c.handled) << c.name;
  }
  // The negotiation flag is cleared so the agent is not left in a join at teardown.
  agent.negotiation().network_negotiation = false;
}

// Stage 3 ends the sync at the answering side and, during a join, sets the
// network clock offset.
TEST_F(AgentTest, StageThreeCompletesAndCounts) {
  ASSERT_EQ(agent.nodes().addNode(kPeer), ERROR_NONE);
  for (const bool joining : {false, true}) {
    agent.negotiation().network_negotiation = joining;
    agent.timeSync().setSyncState(TimeSyncManager::SyncKind::Start, kPeer);
    const int32_t decoded = agent.statistics().get(_ats_msg_decoded);
    const int32_t syncs = agent.statistics().get(_ats_sync_counter);
    DME_ATS stage3(_ATS_SYNC_STATE_STAGE_3, kLocal);
    stage3.setOrigin(kPeer);
    // Receive time minus timestamp is 40, which becomes the network offset `oCap_net` only while
    // joining and stays 0 otherwise.
    stage3.setReceiveTime(1'000'040);
    stage3.setTimestamp(1'000'000);
    EXPECT_EQ(agent.parseDME(&stage3), ERROR_NONE);
    EXPECT_EQ(agent.statistics().get(_ats_msg_decoded), decoded + 1);
    EXPECT_EQ(agent.statistics().get(_ats_sync_counter), syncs + 1);
    EXPECT_TRUE(agent.timeSync().isSynced(kPeer));
    // Completion removes the peer's sync timer.
    EXPECT_FALSE(agent.scheduler().has(kAtsEventKey, kPeer));
    EXPECT_EQ(agent.localInfo().net_in_sync, joining);
    EXPECT_EQ(agent.localInfo().oCap_net, joining ? 40 : 0);
  }
  agent.negotiation().network_negotiation = false;
}

// A sync that completes ends its own timer only: another peer's sync keeps
// its timeout, so a peer that never answers is dropped in time instead of
// staying pending (and refused) for good.
TEST_F(AgentTest, ACompletedSyncLeavesOtherSyncsRunning) {
  constexpr uint64_t kOther = 102ull << 48;
  ASSERT_EQ(agent.nodes().addNode(kPeer), ERROR_NONE);
  ASSERT_EQ(agent.nodes().addNode(kOther), ERROR_NONE);
  agent.timeSync().setSyncState(TimeSyncManager::SyncKind::Start, kOther);
  // Both peers start a sync, and each gets its own timer under kAtsEventKey.
  agent.timeSync().setSyncState(TimeSyncManager::SyncKind::Start, kPeer);
  DME_ATS stage2(_ATS_SYNC_STATE_STAGE_2, kLocal);
  stage2.setOrigin(kPeer);
  stage2.setReceiveTime(1'000'000);
  stage2.setTimestamp(1'000'010);
  ASSERT_EQ(agent.parseDME(&stage2), ERROR_NONE);
  ASSERT_TRUE(agent.timeSync().isSynced(kPeer));
  EXPECT_TRUE(agent.scheduler().has(kAtsEventKey, kOther));
  EXPECT_TRUE(agent.timeSync().isPending(kOther));
  // Running events due one timeout from now fires kOther's timer, which takes it out of pending;
  // kPeer's completed sync is untouched.
  agent.scheduler().runDueEvents(platform::nowMs() + kAtsSyncTimeoutMs);
  EXPECT_FALSE(agent.timeSync().isPending(kOther));
  EXPECT_TRUE(agent.timeSync().isSynced(kPeer));
}

// Timers point into the engine that set them: they end with it, and a reset
// drops them with the syncs they guard, so no peer stays blocked by a sync
// whose timeout is gone.
TEST(AgentLifetime, TimersEndWithTheEngineAndItsReset) {
  setLogLevel(LOG_OFF);
  auto a = std::make_unique<Agent>();
  Agent b;
  a->coreInit(1ull << 48, kLocal);
  b.coreInit(1ull << 48, kLocal);
  a->timeSync().setSyncState(TimeSyncManager::SyncKind::Start, kPeer);
  b.timeSync().setSyncState(TimeSyncManager::SyncKind::Start, kPeer);
  ASSERT_TRUE(a->scheduler().has(kAtsEventKey, kPeer));
  // endCore removes every timer and the pending syncs they guarded.
  a->endCore();
  EXPECT_EQ(a->scheduler().count(), 0u);
  EXPECT_FALSE(a->timeSync().isPending(kPeer));
  // A new sync with a live timer is started just before `a` is destroyed, so the destructor has a
  // timer left to drop.
  a->timeSync().setSyncState(TimeSyncManager::SyncKind::Start, kPeer);
  a.reset();
  // The other engine's sync still has its timeout, and running it touches
  // nothing of the engine that is gone.
  EXPECT_TRUE(b.scheduler().has(kAtsEventKey, kPeer));
  // Firing b's timer after `a` is gone must touch only b.
  b.scheduler().runDueEvents(platform::nowMs() + kAtsSyncTimeoutMs);
  EXPECT_FALSE(b.timeSync().isPending(kPeer));
  setLogLevel(LOG_INFO);
}

namespace {

// The listen port of the first IPv4 driver, or 0 if the core has none.
uint16_t listenPortOf(Core& c) {
  for (const auto& e : c.drivers().entries())
    if (auto* d = dynamic_cast<drv_Inet4*>(e.driver.get())) return d->listen_port();
  return 0;
}

// A port nobody listens on right now.
uint16_t deadPort() {
  // Binds to port 0 to obtain a free port from the system, then closes it, so nothing listens
  // there right afterwards; 0 if the probe cannot start.
  drv_Inet4 probe(nullptr, 0);
  node_uri_t uri(_LINK_INET4, "127.0.0.1:0");
  if (!probe.init(&uri) || !probe.enable()) return 0;
  const uint16_t port = probe.listen_port();
  probe.disable();
  return port;
}

}  // namespace

// Outside a network every new peer first needs a clock sync. Data for a peer
// that cannot be reached must not hold up data for one that can.
TEST(AgentLoopback, UnreachablePeerDoesNotHoldUpOthers) {
  setLogLevel(LOG_OFF);
  Agent a;
  Agent b;
  const uint64_t dinA = 11ull << 48, dinB = 12ull << 48, dinDead = 13ull << 48;
  a.coreInit(1ull << 48, dinA);
  b.coreInit(1ull << 48, dinB);
  node_uri_t any(_LINK_INET4, "127.0.0.1:0");
  ASSERT_EQ(a.addDriver(any), ERROR_NONE);
  ASSERT_EQ(b.addDriver(any), ERROR_NONE);
  const std::string aUri = "127.0.0.1:" + std::to_string(listenPortOf(a));
  const std::string bUri = "127.0.0.1:" + std::to_string(listenPortOf(b));
  const std::string deadUri = "127.0.0.1:" + std::to_string(deadPort());
  // Each agent knows the other by its listen address; `a` also maps dinDead to a port with no
  // listener.
  node_uri_t toA(_LINK_INET4, aUri.c_str()), toB(_LINK_INET4, bUri.c_str()), toDead(_LINK_INET4, deadUri.c_str());
  ASSERT_EQ(a.nodes().addNode(dinB, &toB, false), ERROR_NONE);
  ASSERT_EQ(a.nodes().addNode(dinDead, &toDead, false), ERROR_NONE);
  ASSERT_EQ(b.nodes().addNode(dinA, &toA, false), ERROR_NONE);
  // A large budget so both messages are queued.
  a.setOption(option_set_ddo_tx_buffer_size, 1 << 20);

  DDO data(5);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  data.setPayload(bytes, 4);
  // Queued first, so a peer that blocked the queue would hold back b's data.
  ASSERT_EQ(a.queueUserDDO(dinDead, data), ERROR_NONE);
  ASSERT_EQ(a.queueUserDDO(dinB, data), ERROR_NONE);  // the first data for b also waits for a sync
  ASSERT_EQ(a.perform(PERFORM_CORE_THREAD), ERROR_NONE);
  ASSERT_EQ(b.perform(PERFORM_CORE_THREAD), ERROR_NONE);

  // Well before the 5 s a sync may take: the dead peer's data failed at once.
  int32_t count = 0;
  // b must get exactly one message within 2500, well under the time a sync may take, so dinDead's
  // failure cannot have waited for a timeout.
  EXPECT_TRUE(waitFor([&] { return b.availablesPull(dinA, &count) == ERROR_NONE && count == 1; }, 2500));
  EXPECT_TRUE(a.timeSync().isSynced(dinB));
  // Both messages leave a's queue, one delivered and one failed, and their charges are released.
  EXPECT_TRUE(waitFor([&] { return a.txQueueCount() == 0; }));
  EXPECT_EQ(a.statistics().get(_cor_tx_buffer_size), 0);
  EXPECT_EQ(a.statistics().get(_cor_tx_buffer_count), 0);
  a.stopCore();
  b.stopCore();
  setLogLevel(LOG_INFO);
}
