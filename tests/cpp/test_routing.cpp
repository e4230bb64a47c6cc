// Locate, fetch-all and the routes they teach. First an agent whose one driver
// is scripted: messages are handed to it as if received, and what it sends is
// read back from the driver's sub-channels. Then agents on loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "core_fixture.h"
#include "dme/dme_ftc.h"
#include "dme/dme_lct.h"
#include "dme/typesets.h"
#include "log_capture.h"
#include "logger.h"
#include "path_fixture.h"
#include "platform/platform.h"

using namespace vexo;
using namespace vexo::test;

namespace {

constexpr uint64_t din(uint16_t user) { return static_cast<uint64_t>(user) << 48; }
constexpr uint64_t kSid = din(1);  // not in a network
constexpr uint64_t kLocal = din(1);
constexpr uint64_t kN1 = din(11), kN2 = din(12), kN3 = din(13);  // neighbours
constexpr uint64_t kFar = din(40);     // a requester beyond the neighbours
constexpr uint64_t kTarget = din(50);  // a din nobody here knows
constexpr uint64_t kNeighbours[] = {kN1, kN2, kN3};

// The scripted driver, plus a hook the engine calls from its own step: a test
// can answer while a blocking call waits, on the same thread.
class HookDriver : public ScriptedDriver {
 public:
  using ScriptedDriver::ScriptedDriver;
  std::function<void()> onRun;
  void run() override {
    if (onRun) onRun();
  }
};

std::unique_ptr<IDriver> makeHookDriver(IDriverEvent*, uint32_t) {
  return std::make_unique<HookDriver>(1416, _LINK_RAW);
}

DME_LCT search(uint64_t origin, uint64_t requester, uint64_t target, uint8_t ttl, uint16_t typeset = _VEXO_RQ_FETCH_DIN) {
  DME_LCT m(origin, ttl);
  m.setTypeset(typeset);
  m.setRequester(requester);
  m.setTarget(target);
  m.setDestination(kLocal);
  m.setBridge(origin);
  return m;
}

DME_FTC fetchRequest(uint64_t origin, uint64_t requester, uint8_t ttl, uint8_t id, uint64_t selector = 1) {
  DME_FTC m(_VEXO_FETCHALL_RQ, kLocal);
  m.setOrigin(origin);
  m.setBridge(origin);
  m.setRequester(requester);
  m.setSid(selector);
  m.setTtl(ttl);
  m.setRequestId(id);
  return m;
}

std::vector<uint8_t> encoded(DME& m) {
  uint8_t header[kMaxEncodedHeader] = {};
  m.setTimestamp(platform::nowMs());
  m.encodeHeader(header);
  return std::vector<uint8_t>(header, header + m.getHeaderSize());
}

struct RoutingTest : ::testing::Test {
  void SetUp() override {
    setLogLevel(LOG_OFF);
    previous_ = DriverRegistry::setDriverFactory(_LINK_RAW, &makeHookDriver);
    makeAgent(true);
  }
  void TearDown() override {
    agent.reset();
    DriverRegistry::setDriverFactory(_LINK_RAW, previous_);
    setLogLevel(LOG_INFO);
  }
  // A fresh agent with routing on; `neighbours`: N1..N3 mapped on the driver.
  void makeAgent(bool neighbours) {
    agent.reset();
    agent = std::make_unique<Agent>();
    agent->coreInit(kSid, kLocal);
    node_uri_t local(_LINK_RAW, "local");
    ASSERT_EQ(agent->addDriver(local), ERROR_NONE);
    const auto& e = agent->drivers().entries().back();
    drv = dynamic_cast<HookDriver*>(e.driver.get());
    drvIndex = e.index;
    ASSERT_NE(drv, nullptr);
    agent->setAcceptPolicy(trust_mapped_and_routed);
    if (!neighbours) return;
    for (uint64_t n : kNeighbours) {
      node_uri_t uri(_LINK_RAW, ("n" + std::to_string(n >> 48)).c_str());
      ASSERT_EQ(agent->nodes().addNode(n, &uri, false), ERROR_NONE);
    }
  }
  // The sub-channel open to `to`, or -1.
  int64_t subTo(uint64_t to) {
    for (uint32_t i = 0; i < agent->pool().count(); ++i) {
      ChannelContext* c = agent->pool().at(i);
      auto k = c ? c->linkKey() : std::nullopt;
      if (k && k->din == to) return k->sub;
    }
    return -1;
  }
  // Every message sent on the channel to neighbour `to` (whatever its
  // destination), decoded; the auth header of a channel we opened is skipped.
  std::vector<std::unique_ptr<DME>> sentOn(uint64_t to) {
    std::vector<std::unique_ptr<DME>> out;
    const int64_t sub = subTo(to);
    if (sub < 0) return out;
    const auto& writes = drv->writes(static_cast<uint32_t>(sub));
    std::vector<uint8_t> bytes = drv->written(static_cast<uint32_t>(sub));
    size_t at = (!writes.empty() && writes.front().size() == kAuthHeaderSize) ? kAuthHeaderSize : 0;
    while (at + 2 <= bytes.size()) {
      const uint16_t typeset = wire::getU16(bytes.data() + at);
      std::unique_ptr<DME> m = makeDmeOfCategory(dmeCategoryOf(typeset));
      m->setTypeset(typeset);
      if (at + m->getHeaderSize() > bytes.size()) break;
      m->decodeHeader(bytes.data() + at + 2);
      at += m->getHeaderSize();
      out.push_back(std::move(m));
    }
    return out;
  }
  // The messages of one typeset sent on the channel to `to`.
  template <class T>
  std::vector<T> sentOn(uint64_t to, uint16_t typeset) {
    std::vector<T> out;
    for (auto& m : sentOn(to))
      if (m->getTypeset() == typeset) out.push_back(dynamic_cast<T&>(*m));
    return out;
  }
  // Messages of one typeset sent to the neighbours, whatever their destination.
  size_t countSent(uint16_t typeset) {
    size_t n = 0;
    for (uint64_t to : kNeighbours)
      for (auto& m : sentOn(to)) n += m->getTypeset() == typeset ? 1 : 0;
    return n;
  }
  // The neighbour whose channels `d` is reached through (0: none, or several).
  uint64_t routeOf(uint64_t d) {
    NodeRef node = agent->nodes().find(d);
    if (!node) return 0;
    uint64_t via = 0;
    for (uint64_t n : kNeighbours) {
      NodeRef b = agent->nodes().find(n);
      for (uint16_t i : b->channels()) {
        if (!node->hasChannel(i)) continue;
        if (via != 0 && via != n) return 0;
        via = n;
      }
    }
    return via;
  }
  // A neighbour connects to us and authenticates on `sub`.
  void connect(uint64_t from, uint32_t sub) {
    drv->deliver(sub, authHeader(kSid, from));
    ASSERT_EQ(agent->incomingRequest(drvIndex, sub), 0);
  }

  std::unique_ptr<Agent> agent;
  HookDriver* drv = nullptr;
  uint32_t drvIndex = 0;

 private:
  DriverFactory previous_ = nullptr;
};

}  // namespace

// --- locate ------------------------------------------------------------------

TEST_F(RoutingTest, LocateSendsOnlyWhenThePolicyAllowsRouting) {
  const struct {
    const char* name;
    uint8_t policy;
    uint64_t target;
    int32_t timeout;
    vexo_error_t result;
    bool searched;
  } cases[] = {
      {"default policy: refused at once", trust_mapped_and_same_network, kTarget, 3000, ERROR_DIN_UNKNOWN, false},
      {"routing on: searched, nobody answers", trust_mapped_and_routed, kTarget, 100, ERROR_DIN_UNKNOWN, true},
      {"routing on, partial din of nobody", trust_mapped_and_routed, 50, 100, ERROR_DIN_UNKNOWN, true},
      {"a neighbour is known already", trust_mapped_and_same_network, kN2, 3000, ERROR_NONE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(true);
    agent->setAcceptPolicy(c.policy);
    const uint64_t t0 = platform::monotonicMs();
    EXPECT_EQ(agent->locate(c.target, c.timeout, 10), c.result);
    const uint64_t elapsed = platform::monotonicMs() - t0;
    if (c.searched) {
      EXPECT_GE(elapsed, static_cast<uint64_t>(c.timeout));
    } else {
      EXPECT_LT(elapsed, 1000u);
    }
    for (uint64_t n : kNeighbours) {
      const auto sent = sentOn<DME_LCT>(n, _VEXO_RQ_FETCH_DIN);
      ASSERT_EQ(sent.size(), c.searched ? 1u : 0u) << (n >> 48);
      if (!c.searched) continue;
      EXPECT_EQ(sent[0].getRequester(), kLocal);
      EXPECT_EQ(sent[0].getTarget(), c.target);
      EXPECT_EQ(sent[0].getTtl(), 9);
      EXPECT_EQ(sent[0].getOrigin(), kLocal);
      EXPECT_EQ(sent[0].getDestination(), n);
    }
  }
}

TEST_F(RoutingTest, ReceivedSearchGoesOnWithOneHopLessUntilItsTtlRunsOut) {
  const struct {
    const char* name;
    uint8_t policy;
    uint8_t ttl;
    bool forwarded;
  } cases[] = {
      {"TTL 0 is dropped", trust_mapped_and_routed, 0, false},
      {"TTL 1 goes on with 0", trust_mapped_and_routed, 1, true},
      {"TTL 5 goes on with 4", trust_mapped_and_routed, 5, true},
      {"routing off: ignored", trust_mapped_and_same_network, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(true);
    agent->setAcceptPolicy(c.policy);
    DME_LCT rq = search(kN1, kFar, kTarget, c.ttl);
    EXPECT_TRUE(agent->processSYSDME(kN1, rq));
    EXPECT_TRUE(sentOn(kN1).empty()) << "never back where it came from";
    for (uint64_t n : {kN2, kN3}) {
      const auto sent = sentOn<DME_LCT>(n, _VEXO_RQ_FETCH_DIN);
      ASSERT_EQ(sent.size(), c.forwarded ? 1u : 0u);
      if (!c.forwarded) continue;
      EXPECT_EQ(sent[0].getTtl(), c.ttl - 1);
      EXPECT_EQ(sent[0].getRequester(), kFar);
      EXPECT_EQ(sent[0].getTarget(), kTarget);
      EXPECT_EQ(sent[0].getOrigin(), kLocal);
    }
    // The way back to the requester is through the neighbour it came from.
    EXPECT_EQ(routeOf(kFar), c.forwarded ? kN1 : 0);
  }
}

TEST_F(RoutingTest, SearchIsHandledOncePerNodeWithinTheRouteTimeout) {
  uint64_t now = 5000000;
  agent->routing().setClock([&] { return now; });
  agent->options().route_timeout = 1000;
  DME_LCT first = search(kN1, kFar, kTarget, 5);
  agent->processSYSDME(kN1, first);
  EXPECT_EQ(countSent(_VEXO_RQ_FETCH_DIN), 2u);  // to N2 and N3

  // Copies over other paths: not forwarded, and they teach no second way back.
  for (uint64_t via : {kN2, kN3}) {
    now += 499;
    DME_LCT copy = search(via, kFar, kTarget, 5);
    agent->processSYSDME(via, copy);
  }
  EXPECT_EQ(countSent(_VEXO_RQ_FETCH_DIN), 2u);
  EXPECT_EQ(routeOf(kFar), kN1);
  // Another search of the same requester is a search of its own.
  DME_LCT other = search(kN1, kFar, din(51), 5);
  agent->processSYSDME(kN1, other);
  EXPECT_EQ(countSent(_VEXO_RQ_FETCH_DIN), 4u);

  now += 2;  // the route timeout has passed since the first copy
  DME_LCT later = search(kN2, kFar, kTarget, 5);
  agent->processSYSDME(kN2, later);
  EXPECT_EQ(countSent(_VEXO_RQ_FETCH_DIN), 6u);
  EXPECT_EQ(sentOn<DME_LCT>(kN1, _VEXO_RQ_FETCH_DIN).size(), 1u);  // the other two came from N1
}

TEST_F(RoutingTest, OwnSearchComingBackIsDropped) {
  uint64_t now = 5000000;
  agent->routing().setClock([&] { return now; });
  ASSERT_EQ(agent->locate(kTarget, 0, 10), ERROR_DIN_UNKNOWN);
  EXPECT_EQ(countSent(_VEXO_RQ_FETCH_DIN), 3u);
  now += 60000;  // long after the duplicate memory let go of it
  DME_LCT back = search(kN2, kLocal, kTarget, 7);
  agent->processSYSDME(kN2, back);
  EXPECT_EQ(countSent(_VEXO_RQ_FETCH_DIN), 3u);
  EXPECT_FALSE(agent->nodes().contains(kLocal)) << "the local node is never routed";
}

TEST_F(RoutingTest, NodeThatKnowsTheTargetAsksItToAnswerAndTheAnswerGoesBack) {
  // N3 is the target: the search from far away becomes an answer sent to it.
  DME_LCT rq = search(kN1, kFar, kN3, 5);
  agent->processSYSDME(kN1, rq);
  const auto toTarget = sentOn<DME_LCT>(kN3, _VEXO_RT_FETCH_DIN);
  ASSERT_EQ(toTarget.size(), 1u);
  EXPECT_EQ(toTarget[0].getOrigin(), kLocal);
  EXPECT_EQ(toTarget[0].getDestination(), kN3);
  EXPECT_EQ(toTarget[0].getRequester(), kFar);
  EXPECT_EQ(countSent(_VEXO_RQ_FETCH_DIN), 0u);
  EXPECT_EQ(routeOf(kFar), kN1);

  // The target's answer passes here on its way to the requester.
  DME_LCT answer = search(kN3, kFar, kN3, 4, _VEXO_RT_FETCH_DIN);
  answer.setLinkMask(1u << _LINK_INET4);
  answer.setReceiveTime(answer.getTimestamp() + 7);
  agent->processSYSDME(kN3, answer);
  const auto back = sentOn<DME_LCT>(kN1, _VEXO_RT_FETCH_DIN);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].getDestination(), kFar);
  EXPECT_EQ(back[0].getOrigin(), kN3) << "the answer keeps the target as its origin";
  EXPECT_EQ(back[0].getLinkMask(), (1u << _LINK_INET4) | (1u << _LINK_RAW));
  EXPECT_EQ(back[0].getMaxDelay(), 7u);
}

TEST_F(RoutingTest, TargetAnswersThroughTheNodeThatFoundIt) {
  const struct {
    const char* name;
    uint16_t typeset;
  } cases[] = {
      {"turned into an answer by a neighbour", _VEXO_RT_FETCH_DIN},
      {"reached as a search (the neighbour did not know us)", _VEXO_RQ_FETCH_DIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(true);
    DME_LCT m = search(kN2, kFar, kLocal, 6, c.typeset);
    agent->processSYSDME(kN2, m);
    const auto back = sentOn<DME_LCT>(kN2, _VEXO_RT_FETCH_DIN);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].getOrigin(), kLocal);
    EXPECT_EQ(back[0].getDestination(), kN2);
    EXPECT_EQ(back[0].getLinkMask(), 1u << _LINK_RAW);
    EXPECT_EQ(routeOf(kFar), kN2);
    EXPECT_EQ(countSent(_VEXO_RQ_FETCH_DIN), 0u);
  }
}

TEST_F(RoutingTest, AnswerComingHomeMapsTheTargetAndReportsThePath) {
  const struct {
    const char* name;
    uint64_t elapsed;  // receive time - timestamp
    uint32_t carriedThroughput;
    uint32_t carriedDelay;
    uint32_t throughput;
    uint32_t delay;
  } cases[] = {
      {"no measurable time: 55 bytes in a millisecond", 0, 0xFFFFFFFF, 0, 55000, 0},
      {"a slower hop on the way stays the minimum", 0, 1000, 0, 1000, 0},
      {"one second", 1000, 0xFFFFFFFF, 0, 55, 1000},
      {"a longer delay on the way stays the maximum", 1000, 0xFFFFFFFF, 5000, 55, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(true);
    DME_LCT m = search(kN2, kLocal, kTarget, 7, _VEXO_RT_FETCH_DIN);
    m.setOrigin(kTarget);
    m.setBridge(kN2);
    m.setLinkMask(1u << _LINK_INET4);
    m.setMinThroughput(c.carriedThroughput);
    m.setMaxDelay(c.carriedDelay);
    m.setTimestamp(1000000);
    m.setReceiveTime(1000000 + c.elapsed);
    setLogLevel(LOG_INFO);
    const auto log = captureLog([&] { agent->processSYSDME(kTarget, m); });
    setLogLevel(LOG_OFF);
    std::vector<std::string> lines;
    for (const auto& e : log)
      if (e.function == "Agent::processLocateResponse") lines.push_back(e.message);
    const std::string target = std::to_string(kTarget);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Mapping din " + target + " to " + target + " with link 8\n",
                         "With link used:\n",
                         "Link type 2\n",
                         "Link type 8\n",
                         "With max delay: " + std::to_string(c.delay) + " ms\n",
                         "With min throughput: " + std::to_string(c.throughput) + " BPS\n",
                         "Hops: 2\n",
                     }));
    EXPECT_EQ(routeOf(kTarget), kN2);
    EXPECT_TRUE(agent->isKnownNode(kTarget));
    EXPECT_EQ(countSent(_VEXO_RT_FETCH_DIN), 0u) << "nothing is sent";
  }
}

TEST_F(RoutingTest, HopCountFollowsTheTtlTheSearchLeftWith) {
  ASSERT_EQ(agent->locate(kTarget, 0, 20), ERROR_DIN_UNKNOWN);
  DME_LCT m = search(kN2, kLocal, kTarget, 15, _VEXO_RT_FETCH_DIN);
  m.setOrigin(kTarget);
  setLogLevel(LOG_INFO);
  const auto log = captureLog([&] { agent->processSYSDME(kTarget, m); });
  setLogLevel(LOG_OFF);
  EXPECT_NE(std::find(log.begin(), log.end(), LogEntry{"INFO", "Agent::processLocateResponse", "Hops: 4\n"}),
            log.end());
}

// --- fetch-all -------------------------------------------------------------------

TEST_F(RoutingTest, FetchRequestIsAnsweredOncePerIdUntilTheCacheForgetsIt) {
  DME_FTC rq = fetchRequest(kN1, kFar, 5, 42);
  agent->processSYSDME(kN1, rq);
  auto answers = [&] { return sentOn<DME_FTC>(kN1, _VEXO_FETCHALL_RS); };
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].getDestination(), kFar);
  EXPECT_EQ(answers()[0].getRequester(), kFar);
  EXPECT_EQ(answers()[0].getRequestId(), 42);
  EXPECT_EQ(answers()[0].getTtl(), 5);
  EXPECT_EQ(answers()[0].getOrigin(), kLocal);
  EXPECT_TRUE(sentOn<DME_FTC>(kN1, _VEXO_FETCHALL_RQ).empty());
  for (uint64_t n : {kN2, kN3}) {
    const auto fwd = sentOn<DME_FTC>(n, _VEXO_FETCHALL_RQ);
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(fwd[0].getTtl(), 4);
    EXPECT_EQ(fwd[0].getRequester(), kFar);
    EXPECT_EQ(fwd[0].getOrigin(), kLocal);
  }
  EXPECT_EQ(routeOf(kFar), kN1);

  // The same request over another path: answered once.
  DME_FTC again = fetchRequest(kN2, kFar, 5, 42);
  agent->processSYSDME(kN2, again);
  EXPECT_EQ(countSent(_VEXO_FETCHALL_RS), 1u);
  EXPECT_EQ(countSent(_VEXO_FETCHALL_RQ), 2u);
  EXPECT_TRUE(agent->routing().requestSeen(kFar, 42));

  // Just short of ten minutes it is still held; then it is forgotten.
  agent->scheduler().runDueEvents(platform::nowMs() + kFetchCacheLifetimeMs - 60000);
  EXPECT_TRUE(agent->routing().requestSeen(kFar, 42));
  agent->scheduler().runDueEvents(platform::nowMs() + kFetchCacheLifetimeMs);
  EXPECT_FALSE(agent->routing().requestSeen(kFar, 42));
  EXPECT_EQ(agent->routing().cachedRequesters(), 0u);
  agent->processSYSDME(kN2, again);
  EXPECT_EQ(countSent(_VEXO_FETCHALL_RS), 2u);
}

TEST_F(RoutingTest, FetchRequestsRefusedLeaveNoTrace) {
  const struct {
    const char* name;
    uint64_t requester;
    uint8_t ttl;
    uint64_t selector;
  } cases[] = {
      {"TTL 0", kFar, 0, 1},
      {"another network", kFar, 5, 2},
      {"our own request", kLocal, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(true);
    DME_FTC rq = fetchRequest(kN1, c.requester, c.ttl, 7, c.selector);
    agent->processSYSDME(kN1, rq);
    EXPECT_EQ(countSent(_VEXO_FETCHALL_RS) + countSent(_VEXO_FETCHALL_RQ), 0u);
    EXPECT_EQ(agent->routing().cachedRequesters(), 0u);
    EXPECT_FALSE(agent->nodes().contains(kFar));
  }
}

TEST_F(RoutingTest, FetchAllWithNobodyAnsweringEndsAfterTheFetchTimeout) {
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "engine threads" : "the caller steps the engine");
    makeAgent(false);
    agent->options().fetch_timeout = 300;
    if (threaded) {
      ASSERT_EQ(agent->startThreads(), ERROR_NONE);
    }
    const uint64_t t0 = platform::monotonicMs();
    EXPECT_TRUE(agent->fetchAllNodes(1).empty());
    const uint64_t elapsed = platform::monotonicMs() - t0;
    EXPECT_GE(elapsed, 295u);  // the timer runs on the wall clock, this on a monotonic one
    EXPECT_LT(elapsed, 900u) << "not rounded up to whole seconds";
  }
}

TEST_F(RoutingTest, FetchAllCollectsEachAnswerOnceAndEndsAfterTheLastOne) {
  agent->options().fetch_timeout = 300;
  const uint64_t kX = din(21), kY = din(22), kZ = din(23);
  uint64_t lastAnswer = 0;
  int stage = 0;
  // Answers arrive on the channel to N1 while the fetch waits: N1 itself and
  // X behind it, X twice; Y answers another request id; Z answers later.
  drv->onRun = [&] {
    const int64_t sub = subTo(kN1);
    if (sub < 0) return;
    const auto rq = sentOn<DME_FTC>(kN1, _VEXO_FETCHALL_RQ);
    if (rq.empty()) return;
    const uint8_t id = rq[0].getRequestId();
    auto answer = [&](uint64_t from, uint8_t withId) {
      DME_FTC rs(_VEXO_FETCHALL_RS, kLocal);
      rs.setOrigin(from);
      rs.setRequester(kLocal);
      rs.setSid(1);
      rs.setTtl(5);
      rs.setRequestId(withId);
      drv->deliver(static_cast<uint32_t>(sub), encoded(rs));
    };
    if (stage == 0) {
      for (uint64_t from : {kN1, kX, kX}) answer(from, id);
      answer(kY, static_cast<uint8_t>(id + 1));
      lastAnswer = platform::monotonicMs();
      stage = 1;
    } else if (stage == 1 && platform::monotonicMs() - lastAnswer >= 150) {
      answer(kZ, id);
      lastAnswer = platform::monotonicMs();
      stage = 2;
    }
  };
  const std::vector<uint64_t> got = agent->fetchAllNodes(1);
  const uint64_t end = platform::monotonicMs();
  EXPECT_EQ(got, (std::vector<uint64_t>{kN1, kX, kZ}));
  ASSERT_EQ(stage, 2);
  EXPECT_GE(end - lastAnswer, 295u);
  EXPECT_LT(end - lastAnswer, 800u);
  // Requests went to every node listed, each with the same id.
  for (uint64_t n : kNeighbours) EXPECT_EQ(sentOn<DME_FTC>(n, _VEXO_FETCHALL_RQ).size(), 1u);
  EXPECT_EQ(routeOf(kX), kN1) << "an answer from behind a neighbour teaches its way";
}

// --- routes the receive path learns -------------------------------------------------

TEST_F(RoutingTest, MessageThroughABridgeIsHandledWithItsRouteKnown) {
  // Data from a node heard only through N1 needs the node when it is handled;
  // a message straight from N1 maps nothing and warns of nothing.
  const struct {
    const char* name;
    uint64_t origin;
  } cases[] = {
      {"straight from the neighbour", kN1},
      {"from a node behind it", kFar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(true);
    connect(kN1, 100);
    drv->deliver(100, userWire(c.origin, kLocal, 0x0042, 16));
    setLogLevel(LOG_WARNING);
    const auto log = captureLog([&] { agent->recvDME(); });
    setLogLevel(LOG_OFF);
    int32_t queued = -1;
    EXPECT_EQ(agent->availablesPull(c.origin, &queued), ERROR_NONE);
    EXPECT_EQ(queued, 1);
    for (const auto& e : log) EXPECT_EQ(e.message.find("map node to itself"), std::string::npos) << e.message;
    if (c.origin != kN1) {
      EXPECT_EQ(routeOf(c.origin), kN1);
    }
  }
  // The warning still marks a real request to map a node onto itself.
  setLogLevel(LOG_WARNING);
  const auto log = captureLog([&] { agent->nodes().mapToNode(kN2, kN2); });
  setLogLevel(LOG_OFF);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message, "Trying to map node to itself: " + std::to_string(kN2) + "\n");
}

// --- agents on loopback ---------------------------------------------------------------

namespace {

struct LoopbackAgent {
  std::unique_ptr<Agent> agent = std::make_unique<Agent>();
  uint16_t port = 0;
  bool start(uint64_t sid, uint16_t user) {
    agent->coreInit(sid, din(user) | (sid & kPartialMask));
    node_uri_t uri(_LINK_INET4, "127.0.0.1:0");
    if (agent->addDriver(uri) != ERROR_NONE) return false;
    for (const auto& e : agent->drivers().entries())
      if (auto* d = dynamic_cast<drv_Inet4*>(e.driver.get())) port = d->listen_port();
    return port != 0;
  }
  bool map(const LoopbackAgent& other) {
    node_uri_t uri(_LINK_INET4, ("127.0.0.1:" + std::to_string(other.port)).c_str());
    return agent->nodes().addNode(other.agent->localDin(), &uri, false) == ERROR_NONE;
  }
};

struct RoutingLoopback : ::testing::Test {
  void SetUp() override { setLogLevel(LOG_OFF); }
  void TearDown() override { setLogLevel(LOG_INFO); }
};

}  // namespace

TEST_F(RoutingLoopback, OriginHeardThroughABridgeIsAnsweredAtOnce) {
  // A reaches C through B; C has never heard of A. Outside a network the
  // first data starts a clock sync that C must answer through B; inside one
  // the data itself needs A's node at C.
  const struct {
    const char* name;
    uint64_t sid;
  } cases[] = {
      {"not in a network: the sync goes through B", din(1)},
      {"in a network: the data goes through B", din(7) | 0x1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackAgent a, b, cc;
    ASSERT_TRUE(a.start(c.sid, 1) && b.start(c.sid, 2) && cc.start(c.sid, 3));
    ASSERT_TRUE(a.map(b) && b.map(a) && b.map(cc) && cc.map(b));
    const uint64_t dinA = a.agent->localDin(), dinB = b.agent->localDin(), dinC = cc.agent->localDin();
    ASSERT_EQ(a.agent->nodes().mapToNode(dinC, dinB), ERROR_NONE);
    for (auto* n : {&a, &b, &cc}) ASSERT_EQ(n->agent->startThreads(), ERROR_NONE);

    DDO ddo(0x0042);
    const uint8_t payload[] = {1, 2, 3, 4};
    ddo.setPayload(payload, sizeof payload);
    const uint64_t t0 = platform::monotonicMs();
    ASSERT_EQ(a.agent->queueUserDDO(dinC, ddo), ERROR_NONE);
    int32_t queued = 0;
    EXPECT_TRUE(waitFor([&] { return cc.agent->availablesPull(dinA, &queued) == ERROR_NONE && queued == 1; }, 15000));
    EXPECT_LT(platform::monotonicMs() - t0, 2500u) << "no wait for a clock sync to time out";
    EXPECT_GE(b.agent->statistics().get(_cor_dme_routed), 1);
    for (auto* n : {&a, &b, &cc}) n->agent->stopCore();
  }
}
