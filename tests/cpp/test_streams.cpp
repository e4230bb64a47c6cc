// Streams and the frisbee probes. First an agent whose one driver is
// scripted: stream messages are handed to it as if received, and what it
// sends is read back from the driver. Then agents on loopback sockets with
// their engine threads, the way hosts run them (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "core_fixture.h"
#include "dme/dme_stream.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "drivers/implementation/inet4/drv_inet4.h"
#include "log_capture.h"
#include "logger.h"
#include "path_fixture.h"
#include "platform/platform.h"
#include "wire.h"

using namespace vexo;
using namespace vexo::test;

namespace {

constexpr uint64_t kLocal = (1ull << 48) | 0x2;  // dinOf(1)
constexpr uint64_t kPeer = (9ull << 48) | 0x2;   // dinOf(9)

// The scripted driver, plus a hook the engine calls from its own step: a
// test answers while a blocking call waits, on the same thread.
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

struct Sent {
  uint16_t typeset;
  uint32_t id;
  uint32_t seq;
  std::vector<uint8_t> payload;
};

// Records stream events.
struct StreamEvents : AcceptedRecorder {
  std::vector<std::string> seen;
  void streamInfoReceived(uint64_t d, stream_type k, uint32_t id) override {
    seen.push_back(std::to_string(d >> 48) + "/" + std::to_string(k) + "/" + std::to_string(id));
  }
};

struct StreamTest : ::testing::Test {
  void SetUp() override {
    setLogLevel(LOG_OFF);
    previous_ = DriverRegistry::setDriverFactory(_LINK_RAW, &makeHookDriver);
    agent = std::make_unique<Agent>();
    agent->coreInit(kNetSid, kLocal);  // in a network: no clock sync first
    node_uri_t local(_LINK_RAW, "local");
    ASSERT_EQ(agent->addDriver(local), ERROR_NONE);
    drv = dynamic_cast<HookDriver*>(agent->drivers().entries().back().driver.get());
    ASSERT_NE(drv, nullptr);
    node_uri_t uri(_LINK_RAW, "peer");
    ASSERT_EQ(agent->nodes().addNode(kPeer, &uri, false), ERROR_NONE);
    events = std::make_shared<StreamEvents>();
    agent->events().setHandler(events);
  }
  void TearDown() override {
    agent.reset();
    DriverRegistry::setDriverFactory(_LINK_RAW, previous_);
    setLogLevel(LOG_INFO);
  }
  // A stream message from the peer, handled as the receive path would.
  void receive(uint16_t typeset, uint32_t id, uint32_t seq, uint32_t size = 0, uint8_t fill = 0) {
    DME_STREAM m(typeset, kLocal, id, seq);
    m.setOrigin(kPeer);
    std::vector<uint8_t> bytes(size, fill);
    if (size != 0) {
      ASSERT_TRUE(m.setPayload(bytes.data(), size));
    }
    ASSERT_EQ(agent->parseDME(&m), ERROR_NONE);
  }
  // Every stream message sent to the peer so far.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    int64_t sub = -1;
    for (uint32_t i = 0; i < agent->pool().count(); ++i) {
      ChannelContext* c = agent->pool().at(i);
      auto k = c ? c->linkKey() : std::nullopt;
      if (k && k->din == kPeer) sub = k->sub;
    }
    if (sub < 0) return out;
    std::vector<uint8_t> bytes = drv->written(static_cast<uint32_t>(sub));
    size_t at = bytes.size() >= kAuthHeaderSize ? kAuthHeaderSize : bytes.size();
    while (at + 2 <= bytes.size()) {
      const uint16_t typeset = wire::getU16(bytes.data() + at);
      auto m = makeDmeOfCategory(dmeCategoryOf(typeset));
      m->setTypeset(typeset);
      if (at + m->getHeaderSize() > bytes.size()) break;
      m->decodeHeader(bytes.data() + at + 2);
      at += m->getHeaderSize();
      auto* s = dynamic_cast<DME_STREAM*>(m.get());
      if (s == nullptr) continue;
      Sent e{typeset, s->getStreamId(), s->getSequence(), {}};
      const size_t n = s->getAnnouncedSize();
      e.payload.assign(bytes.begin() + static_cast<ptrdiff_t>(at),
                       bytes.begin() + static_cast<ptrdiff_t>(std::min(at + n, bytes.size())));
      at += n;
      out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<std::string> raised() {
    agent->events().drain();
    return events->seen;
  }
  StreamService& streams() { return agent->streams(); }

  std::unique_ptr<Agent> agent;
  HookDriver* drv = nullptr;
  std::shared_ptr<StreamEvents> events;

 private:
  DriverFactory previous_ = nullptr;
};

std::vector<std::pair<uint16_t, uint32_t>> kindsAndSeqs(const std::vector<Sent>& v) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const auto& s : v) out.emplace_back(s.typeset, s.seq);
  return out;
}

}  // namespace

// The receiving side: a block that does not fit is neither acknowledged nor
// counted, and is taken when sent again once there is room; a block sent
// again after it was taken is acknowledged again, not queued twice.
TEST_F(StreamTest, BlockRefusedForSpaceIsTakenWhenSentAgainAfterRoomIsMade) {
  agent->setOption(option_set_rt_buffer_size, 1024);
  receive(kTypesetStreamOpen, 4, 0);
  EXPECT_EQ(raised(), std::vector<std::string>{"9/0/4"});
  EXPECT_EQ(streams().slot(0).rx_expected_seq, 1u);

  receive(kTypesetStreamData, 4, 1, 600, 0xA1);
  receive(kTypesetStreamData, 4, 2, 500, 0xB2);  // 600 + 500 > 1024
  receive(kTypesetStreamData, 4, 2, 500, 0xB2);  // still no room
  receive(kTypesetStreamData, 4, 4, 10);         // out of order
  receive(kTypesetStreamData, 4, 2, 0);          // empty
  stream_slot_view s = streams().slot(0);
  EXPECT_EQ(s.rx_expected_seq, 2u) << "the refused block's sequence is not used up";
  EXPECT_EQ(s.rx_used, 600u);
  using K = std::pair<uint16_t, uint32_t>;
  EXPECT_EQ(kindsAndSeqs(sent()), (std::vector<K>{{kTypesetStreamAck, 0}, {kTypesetStreamAck, 1}}));

  // Taking the first block makes room: the sender is told at once, by the
  // acknowledgement of the block before the refused one.
  std::unique_ptr<uint8_t[]> bytes;
  ASSERT_EQ(streams().receiveStream(kPeer, &bytes), 600);
  EXPECT_EQ(bytes[599], 0xA1);
  EXPECT_EQ(kindsAndSeqs(sent()).back(), (K{kTypesetStreamAck, 1}));
  EXPECT_EQ(sent().size(), 3u);

  receive(kTypesetStreamData, 4, 2, 500, 0xB2);  // sent again: taken
  receive(kTypesetStreamData, 4, 2, 500, 0xB2);  // its acknowledgement was late: not queued twice
  s = streams().slot(0);
  EXPECT_EQ(s.rx_blocks, 1u);
  EXPECT_EQ(s.rx_used, 500u);
  EXPECT_EQ(s.rx_expected_seq, 3u);
  EXPECT_EQ(kindsAndSeqs(sent()),
            (std::vector<K>{{kTypesetStreamAck, 0}, {kTypesetStreamAck, 1}, {kTypesetStreamAck, 1},
                            {kTypesetStreamAck, 2}, {kTypesetStreamAck, 2}}));
  EXPECT_EQ(streams().pendingStreamBytes(kPeer), 500u);
  ASSERT_EQ(streams().receiveStream(kPeer, &bytes), 500);
  EXPECT_EQ(bytes[0], 0xB2);
  EXPECT_EQ(streams().receiveStream(kPeer, &bytes), 0);
  EXPECT_EQ(streams().receiveStream(dinOf(77), &bytes), -1);
  // Events: the open, then one per queued block.
  EXPECT_EQ(raised(), (std::vector<std::string>{"9/0/4", "9/1/4", "9/1/4"}));

  // A block larger than the whole queue is taken alone into an empty queue.
  receive(kTypesetStreamData, 4, 3, 5000);
  EXPECT_EQ(streams().slot(0).rx_used, 5000u);
  receive(kTypesetStreamData, 4, 4, 1);
  EXPECT_EQ(streams().slot(0).rx_expected_seq, 4u);
}

// The sending side: a block not acknowledged goes again with the same
// sequence; a repeated acknowledgement of the block before it sends it again
// at once; after the last retry the stream is closed.
TEST_F(StreamTest, SenderResendsTheSameBlockAndClosesWhenItIsNeverAcknowledged) {
  // Open as the opener: the answer comes from the driver hook.
  drv->onRun = [&] {
    if (streams().slot(0).state == StreamService::kAllocated) receive(kTypesetStreamAck, 0, 0);
  };
  ASSERT_TRUE(agent->streams().use(kPeer, 0, 1, 1000));
  EXPECT_EQ(streams().slot(0).tx_seq, 1u);

  const std::vector<uint8_t> block(700, 0x5A);
  // Acknowledged on the third copy: returns the length after two resends.
  int copies = 0;
  drv->onRun = [&] {
    auto v = sent();
    const int n = static_cast<int>(std::count_if(v.begin(), v.end(), [](const Sent& s) {
      return s.typeset == kTypesetStreamData && s.seq == 1;
    }));
    if (n == copies) return;
    copies = n;
    if (copies == 3) receive(kTypesetStreamAck, 0, 1);
  };
  EXPECT_EQ(agent->streams().send(kPeer, block.data(), 700, 20, 5), 700u);
  auto v = sent();
  ASSERT_EQ(v.size(), 4u);  // open, three copies of block 1
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(v[i].typeset, kTypesetStreamData);
    EXPECT_EQ(v[i].seq, 1u);
    EXPECT_EQ(v[i].payload, block);
  }

  // A repeated acknowledgement of block 1 while block 2 waits: block 2 goes
  // again at once, long before its 10 s timeout.
  bool nudged = false;
  drv->onRun = [&] {
    auto all = sent();
    const auto n = std::count_if(all.begin(), all.end(), [](const Sent& s) { return s.seq == 2; });
    if (n == 1 && !nudged) {
      nudged = true;
      receive(kTypesetStreamAck, 0, 1);
    } else if (n == 2) {
      receive(kTypesetStreamAck, 0, 2);
    }
  };
  const uint64_t t0 = platform::monotonicMs();
  EXPECT_EQ(agent->streams().send(kPeer, block.data(), 10, 10000, 0), 10u);
  EXPECT_LT(platform::monotonicMs() - t0, 5000u);

  // An empty block is refused without a word; so is a peer without a stream.
  drv->onRun = nullptr;
  const size_t before = sent().size();
  EXPECT_EQ(agent->streams().send(kPeer, block.data(), 0, 20, 0), 0u);
  EXPECT_EQ(agent->streams().send(dinOf(77), block.data(), 5, 20, 0), 0u);
  EXPECT_EQ(sent().size(), before);

  // Never acknowledged: 1 + 2 copies, then the stream is closed.
  EXPECT_EQ(agent->streams().send(kPeer, block.data(), 33, 20, 2), 0u);
  v = sent();
  ASSERT_EQ(v.size(), before + 4);
  for (size_t i = before; i < before + 3; ++i) EXPECT_EQ(v[i].seq, 3u);
  EXPECT_EQ(v.back().typeset, kTypesetStreamClose);
  EXPECT_FALSE(streams().isOpen(kPeer));
}

TEST_F(StreamTest, TableOfEightSlots) {
  // Open requests nobody answers keep their slots until closed.
  for (uint16_t p = 20; p < 28; ++p) {
    node_uri_t uri(_LINK_RAW, ("p" + std::to_string(p)).c_str());
    ASSERT_EQ(agent->nodes().addNode(dinOf(p), &uri, false), ERROR_NONE);
    EXPECT_TRUE(streams().openStream(dinOf(p), 0));
  }
  setLogLevel(LOG_INFO);
  const auto log = captureLog([&] { EXPECT_FALSE(streams().openStream(kPeer, 0)); });
  setLogLevel(LOG_OFF);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].message, "No free stream slots available\n");
  // The peer's ninth open request is refused without an answer.
  const size_t before = sent().size();
  receive(kTypesetStreamOpen, 3, 0);
  EXPECT_EQ(sent().size(), before);

  streams().closeStream(dinOf(20));
  EXPECT_EQ(streams().slot(0).state, StreamService::kFree);
  receive(kTypesetStreamOpen, 3, 0);
  EXPECT_EQ(streams().slot(0).state, StreamService::kOpen);
  EXPECT_EQ(sent().size(), before + 1);  // the answer
  // Opening to a peer with an open stream sends nothing.
  EXPECT_TRUE(streams().openStream(kPeer, 0));
  EXPECT_EQ(sent().size(), before + 1);

  // A close from the peer: the queued blocks stay readable, then the slot frees.
  receive(kTypesetStreamData, 3, 1, 10);
  receive(kTypesetStreamClose, 3, 0);
  EXPECT_EQ(raised().back(), "9/2/3");
  EXPECT_EQ(streams().slot(0).state, StreamService::kDraining);
  EXPECT_FALSE(streams().isOpen(kPeer));
  std::unique_ptr<uint8_t[]> bytes;
  EXPECT_EQ(streams().receiveStream(kPeer, &bytes), 10);
  EXPECT_EQ(streams().slot(0).state, StreamService::kFree);
  EXPECT_EQ(streams().receiveStream(kPeer, &bytes), -1);
}

// --- on loopback, with the engine threads -------------------------------------------

namespace {

struct LoopbackAgent {
  std::unique_ptr<Agent> agent = std::make_unique<Agent>();
  uint16_t port = 0;
  bool start(uint64_t sid, uint16_t user) {
    agent->coreInit(sid, static_cast<uint64_t>(user) << 48);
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

struct StreamLoopback : ::testing::Test {
  void SetUp() override {
    setLogLevel(LOG_OFF);
    ASSERT_TRUE(a.start(1ull << 48, 1) && b.start(1ull << 48, 2));
    ASSERT_TRUE(a.map(b) && b.map(a));
    ASSERT_EQ(a.agent->startThreads(), ERROR_NONE);
    ASSERT_EQ(b.agent->startThreads(), ERROR_NONE);
  }
  void TearDown() override {
    a.agent->stopCore();
    b.agent->stopCore();
    setLogLevel(LOG_INFO);
  }
  LoopbackAgent a, b;
};

std::vector<uint8_t> blockOf(uint32_t i) {
  std::vector<uint8_t> v(1 + (i * 7919u) % 3000u);
  for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(i + k);
  return v;
}

}  // namespace

// A reader thread takes blocks while the writer sends them and the receive
// thread queues them: every block arrives once, in order.
TEST_F(StreamLoopback, StreamCarriesBlocksInOrderWhileTheReaderTakesThem) {
  const uint64_t dinA = a.agent->localDin(), dinB = b.agent->localDin();
  ASSERT_TRUE(a.agent->streams().use(dinB, 0, 3, 3000));
  ASSERT_TRUE(waitFor([&] { return b.agent->streams().isOpen(dinA); }));
  b.agent->setOption(option_set_rt_buffer_size, 4096);  // only new streams; this one has 1024
  constexpr uint32_t kBlocks = 300;
  std::atomic<uint32_t> taken{0};
  std::atomic<bool> intact{true};
  std::thread reader([&] {
    const uint64_t deadline = platform::monotonicMs() + 60000;
    while (taken.load() < kBlocks && platform::monotonicMs() < deadline) {
      std::unique_ptr<uint8_t[]> bytes;
      const int32_t n = b.agent->streams().receiveStream(dinA, &bytes);
      if (n <= 0) {
        platform::sleepMs(1);
        continue;
      }
      const std::vector<uint8_t> want = blockOf(taken.load());
      if (static_cast<size_t>(n) != want.size() || !std::equal(want.begin(), want.end(), bytes.get())) intact = false;
      ++taken;
    }
  });
  uint32_t sent = 0;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    const std::vector<uint8_t> v = blockOf(i);
    if (a.agent->streams().send(dinB, v.data(), static_cast<uint32_t>(v.size()), 2000, 5) != v.size()) break;
    ++sent;
  }
  reader.join();
  EXPECT_EQ(sent, kBlocks);
  EXPECT_EQ(taken.load(), kBlocks);
  EXPECT_TRUE(intact.load());
  a.agent->streams().closeStream(dinB);
  EXPECT_TRUE(waitFor([&] { return b.agent->streams().receiveStream(dinA, nullptr) == -1; }));
}

TEST_F(StreamLoopback, PingAsFirstMessageAndThroughputProbe) {
  const uint64_t dinA = a.agent->localDin(), dinB = b.agent->localDin();
  const uint64_t t0 = platform::monotonicMs();
  EXPECT_EQ(a.agent->frisbee().frisbeeICMP(dinB, 3000, 0), ERROR_NONE);
  EXPECT_LT(platform::monotonicMs() - t0, 2000u);
  EXPECT_EQ(a.agent->frisbee().frisbeeICMP(2, 3000, 0), ERROR_NONE);  // partial din of B
  EXPECT_EQ(a.agent->frisbee().frisbeeICMP(55, 10, 0), ERROR_DIN_UNKNOWN);

  // Both send and receive at once: each side's result stays its own.
  std::thread other([&] { b.agent->frisbee().frisbeeDPERF(dinA, 4, 1000); });
  EXPECT_EQ(a.agent->frisbee().frisbeeDPERF(dinB, 10, 65536), ERROR_NONE);
  other.join();
  EXPECT_TRUE(waitFor([&] { return a.agent->frisbee().getFrisbeeResultDPERF().remote_pkt_counter == 10; }, 10000));
  EXPECT_TRUE(waitFor([&] { return b.agent->frisbee().getFrisbeeResultDPERF().remote_pkt_counter == 4; }, 10000));
  EXPECT_EQ(a.agent->frisbee().getFrisbeeResultDPERF().remote_data_counter, 655360u);
  EXPECT_EQ(b.agent->frisbee().getFrisbeeResultDPERF().remote_data_counter, 4000u);
}

// --- frisbee request at the target ---------------------------------------------------

// A request whose requester the target does not know is answered only under
// trust_all, which adds the requester, reached through the node the request
// came from.
TEST_F(StreamTest, PingFromAnUnknownRequesterIsAnsweredOnlyUnderTrustAll) {
  const uint64_t stranger = dinOf(40);
  auto request = [&] {
    DME_USR m(kLocal, _VEXO_RQ_REPLY_MSG);
    m.DDO::setOrigin(kPeer);
    uint8_t payload[8];
    wire::putU64(payload, stranger);
    m.DDO::setPayload(payload, sizeof payload);
    ASSERT_EQ(agent->parseDME(&m), ERROR_NONE);
  };
  auto replies = [&] {
    std::vector<WireMessage> out;
    for (uint32_t i = 0; i < agent->pool().count(); ++i) {
      ChannelContext* c = agent->pool().at(i);
      auto k = c ? c->linkKey() : std::nullopt;
      if (!k || k->din != kPeer) continue;
      for (auto& m : messagesIn(drv->written(k->sub), kAuthHeaderSize))
        if (m.typeset == kTypesetFrisbeeReply) out.push_back(m);
    }
    return out;
  };
  for (uint8_t policy : {uint8_t{trust_mapped_and_same_network}, uint8_t{trust_mapped_and_routed}}) {
    agent->setAcceptPolicy(policy);
    setLogLevel(LOG_INFO);
    const auto log = captureLog(request);
    setLogLevel(LOG_OFF);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().message,
              "Received a _VEXO_RQ_REPLY_MSG DDO from unknown din: " + std::to_string(static_cast<int>(kPeer)) + "\n");
    EXPECT_TRUE(replies().empty());
    EXPECT_FALSE(agent->nodes().contains(stranger));
  }
  agent->setAcceptPolicy(trust_all);
  request();
  EXPECT_TRUE(agent->nodes().contains(stranger));
  const auto sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, stranger);
  EXPECT_EQ(sent[0].origin, kLocal);
  EXPECT_EQ(wire::getU64(sent[0].payload.data()), stranger);
}
