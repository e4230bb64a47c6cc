// The send path on an in-memory driver: destination resolution, the local
// shortcut, backoff, the choice of channel with opening on demand and
// fallback, and the acknowledgement request after silence.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dme/dme_ats.h"
#include "dme/dme_sys.h"
#include "dme/typesets.h"
#include "path_fixture.h"

using namespace vexo;
using namespace vexo::test;

namespace {

struct SendPath : ScriptedCoreTest {
  // Messages written on the sub-channel of a channel we opened.
  std::vector<WireMessage> sentOn(uint32_t sub) { return messagesIn(drv->written(sub), kAuthHeaderSize); }
  static DME_SYS systemMessage(uint64_t to) {
    DME_SYS m(kTypesetNodeFeatures, to);
    m.setOrigin(kLocal);
    return m;
  }
};

}  // namespace

TEST_F(SendPath, DestinationIsResolvedByUserPart) {
  constexpr uint64_t kStored = (5ull << 48) | 0x7;
  mapNode(kStored, {"five"});
  const struct {
    const char* name;
    uint64_t destination;
    int32_t result;
    uint64_t after;  // destination of the message afterwards
  } cases[] = {
      {"partial din of a stored user part", 5, ERROR_NONE, kStored},
      {"full din, other temporal part", (5ull << 48) | 0x9, ERROR_NONE, kStored},
      {"user part without temporal part", 5ull << 48, ERROR_NONE, kStored},
      {"stored din", kStored, ERROR_NONE, kStored},
      {"partial din nobody has", 6, ERROR_DIN_UNKNOWN, 6},
      {"full din of an unknown user part", (6ull << 48) | 0x3, ERROR_DIN_UNKNOWN, (6ull << 48) | 0x3},
  };
  for (const auto& c : cases) {
    auto m = userMessage(kLocal, c.destination, 0x10, 8);
    EXPECT_EQ(core->sendDME(*m), c.result) << c.name;
    EXPECT_EQ(m->getDestination(), c.after) << c.name;
    if (c.result == ERROR_NONE) {
      const auto sent = sentOn(0);
      ASSERT_FALSE(sent.empty()) << c.name;
      EXPECT_EQ(sent.back().destination, kStored) << c.name;
    }
  }
  EXPECT_EQ(sentOn(0).size(), 4u);
}

// The driver counter is process-wide, so this runs in a process of its own
// where no driver has been created yet.
TEST(SendPathNoDriver, FailsBeforeAnyLookup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setLogLevel(LOG_OFF);
        int faults = DriverRegistry::driverCount() == 0 ? 0 : 64;
        TestCore core;
        core.coreInit(kNetSid, dinOf(1));
        core.nodes().addNode(dinOf(1));
        core.nodes().addNode((5ull << 48) | 0x7);
        auto partial = userMessage(dinOf(1), 5, 1, 4);
        if (core.sendDME(*partial) != ERROR_CHANNEL_FAILURE) faults |= 1;
        if (partial->getDestination() != 5) faults |= 2;  // no resolution took place
        auto local = userMessage(dinOf(2), dinOf(1), 1, 4);
        if (core.sendDME(*local) != ERROR_CHANNEL_FAILURE) faults |= 4;
        if (core.parsedCount.load() != 0) faults |= 8;  // nor local delivery
        std::_Exit(faults);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SendPath, LocalDestinationGoesToParseOnly) {
  core->nodes().addNode(kLocal);
  mapNode(kPeer, {"peer"});
  core->parseResult = ERROR_UNKNOWN;  // whatever the agent says, the send is done
  auto m = userMessage(kPeer, kLocal, 0x21, 16);
  EXPECT_EQ(core->sendDME(*m), ERROR_NONE);
  EXPECT_EQ(core->parsedCount.load(), 1);
  EXPECT_TRUE(drv->opened.empty());
  EXPECT_FALSE(drv->has_open_subs());
}

TEST_F(SendPath, BackoffDefersUserDataOnly) {
  core->setDdoPolicy(ddo_policy_exponential_backoff_retry_on_failure);
  mapNode(kPeer, {"dead"});
  drv->deadUris = {"dead"};
  NodeRef node = core->nodes().find(kPeer);

  const uint64_t before = platform::nowMs();
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 1, 4)), ERROR_CHANNEL_FAILURE);
  const uint64_t after = platform::nowMs();
  const uint64_t retryAt = node->nextRetryTime();
  EXPECT_GE(retryAt, before + 5000);
  EXPECT_LE(retryAt, after + 5000);
  EXPECT_EQ(drv->opened.size(), 1u);

  // Until then user data waits without touching a channel.
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 2, 4)), SEND_DEFERRED);
  EXPECT_EQ(drv->opened.size(), 1u);
  EXPECT_EQ(node->nextRetryTime(), retryAt);

  // System messages are never deferred, and their failures leave the backoff alone.
  DME_SYS sys = systemMessage(kPeer);
  EXPECT_EQ(core->sendDME(sys), ERROR_CHANNEL_FAILURE);
  EXPECT_EQ(drv->opened.size(), 2u);
  EXPECT_EQ(node->nextRetryTime(), retryAt);

  // While a network is negotiated user data waits too, backoff or not.
  node->resetRetry();
  core->negotiation().network_negotiation = true;
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 3, 4)), SEND_DEFERRED);
  core->negotiation().network_negotiation = false;
  EXPECT_EQ(drv->opened.size(), 2u);

  // Other policies never defer and keep no backoff.
  core->setDdoPolicy(ddo_policy_retry_on_failure);
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 4, 4)), ERROR_CHANNEL_FAILURE);
  EXPECT_EQ(node->nextRetry(), 0u);
}

TEST_F(SendPath, TimeSyncInProgressHoldsUserDataWithoutBackoff) {
  core->setDdoPolicy(ddo_policy_exponential_backoff_retry_on_failure);
  mapNode(kPeer, {"peer"});
  peer_sync_record running;
  running.pending = true;
  core->timeSync().setRecord(kPeer, running);
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 1, 4)), ERROR_ATS_NOT_SYNCED);
  EXPECT_EQ(core->nodes().find(kPeer)->nextRetry(), 0u);
  EXPECT_TRUE(drv->opened.empty());
  DME_ATS stage(_ATS_SYNC_STATE_STAGE_2, kPeer);
  stage.setOrigin(kLocal);
  EXPECT_EQ(core->sendDME(stage), ERROR_NONE);
}

TEST_F(SendPath, UnopenablePreferredChannelFailsAtOnceAndIsNotPreferredAgain) {
  const auto ch = mapNode(kPeer, {"dead", "live"});
  ASSERT_EQ(ch.size(), 2u);
  drv->deadUris = {"dead"};

  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 1, 4)), ERROR_CHANNEL_FAILURE);
  EXPECT_EQ(drv->opened, std::vector<std::string>{"dead"});  // no fallback
  EXPECT_TRUE(ctx(ch[0])->isUnusable());

  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 2, 4)), ERROR_NONE);
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 3, 4)), ERROR_NONE);
  EXPECT_EQ(drv->opened, (std::vector<std::string>{"dead", "live"}));
  EXPECT_EQ(core->nodes().find(kPeer)->currentChannel(), ch[1]);
  const auto sent = sentOn(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].typeset, 2);
  EXPECT_EQ(sent[1].typeset, 3);
}

TEST_F(SendPath, OpeningAChannelOpensTheAddressAskedFor) {
  // Two addresses on one link: each context opens its own address.
  const auto ch = mapNode(kPeer, {"first", "second"});
  NodeRef node = core->nodes().find(kPeer);
  ASSERT_GE(core->openChannel(*node, ch[0]), 1);
  EXPECT_EQ(drv->opened, std::vector<std::string>{"first"});
  EXPECT_TRUE(ctx(ch[0])->isOpen());
  EXPECT_FALSE(ctx(ch[1])->isOpen());
  EXPECT_EQ(node->currentChannel(), ch[0]);
  // The auth header is the first thing on the new channel.
  const auto bytes = drv->written(0);
  ASSERT_EQ(bytes.size(), kAuthHeaderSize);
  auth_header_t h;
  ASSERT_TRUE(parseAuthHeader(bytes.data(), bytes.size(), h));
  EXPECT_TRUE(h.crcOk());
  EXPECT_EQ(h.din, kLocal);
  EXPECT_EQ(h.sid, kNetSid);
}

TEST_F(SendPath, FailedEncodeOnPreferredChannelFallsBackInListOrder) {
  const struct {
    const char* name;
    bool firstDead;
    std::vector<std::string> opened;
    uint32_t carrier;  // sub-channel that carries the message in the end
  } cases[] = {
      {"first fallback works", false, {"b", "a"}, 1},
      {"first fallback cannot be opened", true, {"b", "a", "c"}, 1},
  };
  for (const auto& c : cases) {
    makeCore(kNetSid);
    const auto ch = mapNode(kPeer, {"a", "b", "c"});
    ASSERT_EQ(ch.size(), 3u);
    // The middle one has the best link, so it is preferred.
    const uint32_t quality[] = {50, 10, 20};
    for (size_t i = 0; i < 3; ++i) {
      ctx(ch[i])->latency = quality[i];
      ctx(ch[i])->jitter = quality[i];
    }
    if (c.firstDead) drv->deadUris = {"a"};
    ASSERT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 1, 4)), ERROR_NONE) << c.name;
    ASSERT_EQ(drv->opened, std::vector<std::string>{"b"}) << c.name;

    // The peer had sent something on it before it failed.
    drv->deliver(0, userWire(kPeer, kLocal, 0x77, 8));
    drv->failingSubs = {0};
    EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 2, 4)), ERROR_NONE) << c.name;
    EXPECT_EQ(drv->opened, c.opened) << c.name;
    EXPECT_FALSE(ctx(ch[1])->isOpen()) << c.name;  // the failed stream is not used again
    // It is read to its end before it is closed: nothing the peer sent is lost.
    EXPECT_TRUE(waitFor([&] {
      core->receiveStep();
      return drv->check_sub_closed_connection(0);
    })) << c.name;
    const auto parsed = core->takeParsed();
    ASSERT_EQ(parsed.size(), 1u) << c.name;
    EXPECT_EQ(parsed[0]->getTypeset(), 0x77) << c.name;
    const auto sent = sentOn(c.carrier);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].typeset, 2) << c.name;
  }
}

TEST_F(SendPath, SilentChannelAsksForAnAcknowledgement) {
  mapNode(kPeer, {"peer"});
  const uint16_t index = core->nodes().find(kPeer)->channels()[0];
  DME_SYS opener = systemMessage(kPeer);
  ASSERT_EQ(core->sendDME(opener), ERROR_NONE);  // opens the channel
  const struct {
    const char* name;
    uint64_t silentMs;
    uint8_t suppressed;
    bool timeSync;
    bool negotiating;
    bool asks;
  } cases[] = {
      {"silent over 10 s", 10001, 0, false, false, true},
      {"heard from recently", 9000, 0, false, false, false},
      {"suppressed by a restore", 10001, 1, false, false, false},
      {"time-sync message", 10001, 0, true, false, false},
      {"network being negotiated", 10001, 0, false, true, false},
  };
  for (const auto& c : cases) {
    ctx(index)->last_rx = platform::nowMs() - c.silentMs;
    ctx(index)->ack_suppressed = c.suppressed;
    core->negotiation().network_negotiation = c.negotiating;
    std::unique_ptr<DME> m;
    if (c.timeSync) {
      m = std::make_unique<DME_ATS>(_ATS_SYNC_STATE_STAGE_2, kPeer);
      m->setOrigin(kLocal);
    } else {
      m = userMessage(kLocal, kPeer, 7, 4);
    }
    ASSERT_EQ(core->sendDME(*m), ERROR_NONE) << c.name;
    core->negotiation().network_negotiation = false;
    EXPECT_EQ(m->ackRequested(), c.asks) << c.name;
    if (!c.timeSync) {
      const auto sent = sentOn(0);
      ASSERT_FALSE(sent.empty()) << c.name;
      EXPECT_EQ((sent.back().flags & kDmeFlagAckRequest) != 0, c.asks) << c.name;
    }
  }
}

TEST_F(SendPath, ClosedAcceptedConnectionIsPassedOver) {
  core->setAcceptPolicy(trust_all);
  ASSERT_EQ(connectPeer(20, kNetSid, kPeer), 0);  // it reached us first
  const auto ch = mapNode(kPeer, {"peer"});       // then we learnt its address
  ASSERT_EQ(ch.size(), 2u);
  NodeRef node = core->nodes().find(kPeer);
  ASSERT_GE(core->openChannel(*node, ch[1]), 1);
  node->setPreferredChannel(ch[0]);  // the accepted connection has the better link

  drv->failingSubs = {20};
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 1, 4)), ERROR_NONE);
  EXPECT_FALSE(ctx(ch[0])->isOpen());
  // Only the peer can open that one again: it is no longer a choice.
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 2, 4)), ERROR_NONE);
  EXPECT_TRUE(ctx(ch[0])->isUnusable());
  const auto sent = sentOn(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].typeset, 1);
  EXPECT_EQ(sent[1].typeset, 2);
}

TEST_F(SendPath, ChannelReplacedWhileASendFailsStaysOpen) {
  core->setAcceptPolicy(trust_all);
  ASSERT_EQ(connectPeer(20, kNetSid, kPeer), 0);
  drv->failingSubs = {20};
  // While the write on the old connection fails, the peer reconnects.
  drv->onFailedWrite = [&](uint32_t) {
    drv->onFailedWrite = nullptr;
    EXPECT_EQ(connectPeer(21, kNetSid, kPeer), 0);
  };
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 1, 4)), ERROR_CHANNEL_FAILURE);
  ChannelContext* c = openContextTo(kPeer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->linkKey()->sub, 21u);
  EXPECT_FALSE(drv->check_sub_closed_connection(21));
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 2, 4)), ERROR_NONE);
  const auto sent = messagesIn(drv->written(21), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].typeset, 2);
}

namespace {

// The TX queue with two peers: one of them waits (a clock sync on its way, or
// a backoff), the other must not wait with it.
struct TxQueueHold : SendPath {
  static constexpr uint64_t kOther = (10ull << 48) | 0x2;
  void SetUp() override {
    SendPath::SetUp();
    mapNode(kPeer, {"peer"});
    mapNode(kOther, {"other"});
  }
  void queue(uint64_t to, uint16_t typeset) { core->enqueueDME(userMessage(kLocal, to, typeset, 4), 80); }
  void steps(int n) {
    for (int i = 0; i < n; ++i) core->performOnce();
  }
  // Typesets that reached `din`, in order.
  std::vector<uint16_t> arrivedAt(uint64_t din) {
    std::vector<uint16_t> out;
    ChannelContext* c = openContextTo(din);
    if (c == nullptr) return out;
    for (const auto& m : sentOn(c->linkKey()->sub)) out.push_back(m.typeset);
    return out;
  }
  void syncRunningWith(uint64_t din) {
    peer_sync_record running;
    running.pending = true;
    core->timeSync().setRecord(din, running);
  }
};

}  // namespace

TEST_F(TxQueueHold, APeerWaitingForItsSyncHoldsUpOnlyItself) {
  syncRunningWith(kPeer);
  queue(kPeer, 1);
  queue(kOther, 2);
  queue(kPeer, 3);
  queue(kOther, 4);
  steps(6);
  EXPECT_EQ(arrivedAt(kOther), (std::vector<uint16_t>{2, 4}));
  EXPECT_TRUE(arrivedAt(kPeer).empty());
  EXPECT_EQ(core->txQueueCount(), 2);
  EXPECT_EQ(core->txHeadTypeset(), 1);
  EXPECT_EQ(core->txHeadAttempts(), 0u);  // waiting for a sync is no failed attempt

  // The sync completes: the peer's messages follow in their order.
  queue(kPeer, 5);
  core->timeSync().setSyncState(TimeSyncManager::SyncKind::Complete, kPeer);
  steps(4);
  EXPECT_EQ(arrivedAt(kPeer), (std::vector<uint16_t>{1, 3, 5}));
  EXPECT_EQ(core->txQueueCount(), 0);
  EXPECT_EQ(core->statistics().get(_cor_tx_buffer_count), 0);
}

TEST_F(TxQueueHold, ASyncThatFailsCountsOneAttemptOfEachWaitingMessage) {
  const struct {
    ddo_policy_t policy;
    std::vector<uint16_t> arrived;  // at the peer, once its sync has failed
  } cases[] = {{ddo_policy_skip_on_failure, {}}, {ddo_policy_retry_on_failure, {1, 2}}};
  for (const auto& c : cases) {
    makeCore(localSid());
    SetUp();
    core->setDdoPolicy(c.policy);
    syncRunningWith(kPeer);
    queue(kPeer, 1);
    queue(kPeer, 2);
    queue(kOther, 3);
    steps(3);
    ASSERT_EQ(arrivedAt(kOther), std::vector<uint16_t>{3});
    core->timeSync().erase(kPeer);  // the sync's timeout dropped it
    steps(3);
    EXPECT_EQ(arrivedAt(kPeer), c.arrived) << c.policy;
    EXPECT_EQ(core->txQueueCount(), 0) << c.policy;
    EXPECT_EQ(core->statistics().get(_cor_tx_buffer_size), 0) << c.policy;
  }
}

TEST_F(TxQueueHold, APeerInBackoffHoldsUpOnlyItself) {
  core->setDdoPolicy(ddo_policy_exponential_backoff_retry_on_failure);
  core->nodes().find(kPeer)->calculateNextRetryTime();
  queue(kPeer, 1);
  queue(kOther, 2);
  queue(kPeer, 3);
  queue(kOther, 4);
  steps(6);
  EXPECT_EQ(arrivedAt(kOther), (std::vector<uint16_t>{2, 4}));
  EXPECT_EQ(core->txQueueCount(), 2);
  core->nodes().find(kPeer)->resetRetry();
  steps(3);
  EXPECT_EQ(arrivedAt(kPeer), (std::vector<uint16_t>{1, 3}));
}

// A channel marked unusable that carries a message again is rated as a new
// one at once, not after its saturated jitter has decayed.
TEST_F(SendPath, AChannelThatWorksAgainIsChosenAgain) {
  const auto ch = mapNode(kPeer, {"a", "b"});
  ctx(ch[0])->latency = 10;
  ctx(ch[0])->jitter = 10;
  ctx(ch[1])->latency = 50;
  ctx(ch[1])->jitter = 50;
  drv->deadUris = {"a"};
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 1, 4)), ERROR_CHANNEL_FAILURE);
  ASSERT_TRUE(ctx(ch[0])->isUnusable());
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 2, 4)), ERROR_NONE);  // over b
  // a comes back while b fails: the fallback carries the message over a.
  drv->deadUris.clear();
  drv->failingSubs = {ctx(ch[1])->linkKey()->sub};
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 3, 4)), ERROR_NONE);
  EXPECT_FALSE(ctx(ch[0])->isUnusable());
  NodeRef node = core->nodes().find(kPeer);
  node->setPreferredChannel(kNoChannel);
  EXPECT_EQ(node->getPreferredChannel(), ch[0]);
}

// Outside a network the first user data for a peer starts a clock sync: the
// stage-1 message goes out, the data is refused until the sync completes, and
// a second refusal does not start a second sync.
struct PrivateSendPath : SendPath {
  uint64_t localSid() const override { return 7ull << 48; }
};

TEST_F(PrivateSendPath, FirstDataForAPeerStartsOneClockSync) {
  mapNode(kPeer, {"peer"});
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 1, 4)), ERROR_ATS_NOT_SYNCED);
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 2, 4)), ERROR_ATS_NOT_SYNCED);
  EXPECT_TRUE(core->timeSync().isPending(kPeer));
  EXPECT_TRUE(core->scheduler().has(kAtsEventKey, kPeer));
  const auto sent = sentOn(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].typeset, _ATS_SYNC_STATE_STAGE_1);
  EXPECT_EQ(sent[0].destination, kPeer);
  // Data relayed for another origin is not ours to sync for.
  EXPECT_EQ(core->sendDME(*userMessage((11ull << 48) | 2, kPeer, 3, 4)), ERROR_ATS_NOT_SYNCED);
  core->timeSync().setSyncState(TimeSyncManager::SyncKind::Complete, kPeer);
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 4, 4)), ERROR_NONE);
  EXPECT_EQ(sentOn(0).back().typeset, 4);
}
