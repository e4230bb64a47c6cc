/*
 * Unit tests for the node registry: din arithmetic and partial-din resolution, a node's retry
 * backoff, its channel list and preferred-channel choice, its queue of data objects, and the node
 * map's add, rename, map, remove and list operations, with two threaded stress tests. A fixture
 * builds a ChannelPool whose driver lookup gives a fake IPv4 driver for index 1 and a fake BLE
 * driver for index 2, and whose protocol factory hands out a FakeProtocol that only counts
 * restarts and resets. A NodesMap sits on that pool. Helpers append URI contexts to the pool, may
 * attach them to a link, and set their latency and jitter before nodes take them as channels. Log
 * output is captured and compared entry by entry, so the level, source and text of each message
 * are part of what is tested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_pool.h"
#include "fake_driver.h"
#include "log_capture.h"
#include "logger.h"
#include "node.h"
#include "nodes_map.h"

using namespace vexo;
using vexo::test::captureLog;
using vexo::test::FakeDriver;
using vexo::test::LogEntry;

namespace {

using ull = unsigned long long;

// Gives a din in decimal, as the expected log messages spell it. The cast picks the unsigned long
// long overload of std::to_string, whatever type uint64_t aliases.
std::string dinText(uint64_t din) { return std::to_string(static_cast<ull>(din)); }

// Counts restarts and resets; nothing else.
class FakeProtocol : public IProtocol {
 public:
  // A restart is also counted as a reset. ChangeNodeDinFromZeroRewritesTheFirstZeroKeyOnly relies
  // on this: it expects one reset after an attach and two after the din change.
  bool protocolRestart() override {
    ++restarts;
    return protocolReset();
  }
  bool protocolReset() override {
    ++resets;
    return true;
  }
  // Decoding and encoding always fail and no DME is ever produced, so this protocol never carries
  // traffic; only its counters matter.
  bool protocolDecodeHeader() override { return false; }
  bool protocolDecodePayload() override { return false; }
  bool protocolEncode(DME*) override { return false; }
  bool discardPayload() override { return true; }
  DME* protocolGetDME() override { return nullptr; }
  // The counters are public so tests can read them through fake().
  int restarts = 0;
  int resets = 0;
};

// Yields nullptr when the context's protocol is not a FakeProtocol, including when the context
// holds no protocol at all.
FakeProtocol* fake(const ChannelContext* ctx) { return dynamic_cast<FakeProtocol*>(ctx->protocol().get()); }

// A pool with an IPv4 driver (index 1) and a BLE driver (index 2), and a map on it.
class RegistryTest : public ::testing::Test {
 protected:
  // The driver lookup returns nullptr for any index but 1 and 2. The factory ignores all its
  // arguments and returns a fresh FakeProtocol on each call.
  RegistryTest()
      : pool([this](uint32_t i) -> IDriver* { return i == 1 ? &inet : i == 2 ? &ble : nullptr; },
             [](uint64_t, IDriver*, uint32_t, void*) -> std::unique_ptr<IProtocol> {
               return std::make_unique<FakeProtocol>();
             }) {}

  // Appends a context built from the URI and returns its pool index. Such a context is mapped but
  // not open until a link is attached.
  uint16_t mapped(link_t link, const char* text) {
    return pool.append(ChannelPool::contextFromUri(node_uri_t(link, text)));
  }
  // A mapped context opened to `keyDin` over driver/sub.
  uint16_t open(link_t link, const char* text, uint64_t keyDin, uint32_t driver, uint32_t sub) {
    const uint16_t index = mapped(link, text);
    // The link key becomes (keyDin, driver, sub). changeNodeDin later looks for contexts by that
    // key din, so passing 0 here marks a context as belonging to a din-0 node.
    pool.attachLink(*pool.at(index), keyDin, driver, sub, std::make_unique<FakeProtocol>());
    (driver == 1 ? inet : ble).deliver(sub, std::vector<uint8_t>{0});  // the sub-channel exists
    return index;
  }
  // Writes the quality figures directly. kLinkUnusable in either field makes the context lose in
  // the preferred-channel choice.
  void setQuality(uint16_t index, uint32_t latency, uint32_t jitter) {
    pool.at(index)->latency = latency;
    pool.at(index)->jitter = jitter;
  }
  NodeRef add(uint64_t din) {
    // Captures the log only to keep the output quiet; the EXPECT inside still reports a failed
    // add.
    captureLog([&] { EXPECT_EQ(map.addNode(din), ERROR_NONE); });
    return map.find(din);
  }

  FakeDriver inet{1416, _LINK_INET4};
  FakeDriver ble{512, _LINK_BLE};
  // The pool is declared before the map because the map keeps &pool. Members are built in
  // declaration order and destroyed in reverse, so the map goes first and the drivers the pool's
  // lookup returns go last.
  ChannelPool pool;
  NodesMap map{&pool};
};

// --- Din arithmetic and partial dins ---------------------------------------

TEST(DinArithmetic, MatchKey) {
  // For full dins the key is the user part (bits 48 and up, as makeDin places it). For partial
  // dins it is the value itself. The last rows pin the edges: a value that is not partial maps to
  // 0, and a partial value may have no 16-bit user part at all.
  const struct {
    uint64_t v, key;
  } cases[] = {
      {101, 101},                          // partial: the value is the user part
      {makeDin(101, 0), 101},              // full din
      {makeDin(101, 77), 101},             //
      {1ull << 44, 0},                     // bits 44..47 only: not partial
      {0, 0},                              //
      {0xFFFFFFFFFFFFull, 0xFFFFFFFFFFFFull},  // partial, names no 16-bit user part
  };
  for (const auto& c : cases) EXPECT_EQ(dinMatchKey(c.v), c.key) << c.v;
  // Only user parts are compared. The second argument may be a partial din (5) or a full din with
  // another temporal part.
  EXPECT_TRUE(dinMatchesUserPart(makeDin(5, 9), 5));
  EXPECT_TRUE(dinMatchesUserPart(makeDin(5, 9), makeDin(5, 1)));
  EXPECT_FALSE(dinMatchesUserPart(makeDin(5, 9), makeDin(6, 9)));
}

TEST_F(RegistryTest, ResolvePartialDin) {
  const uint64_t five = makeDin(5, 1000);
  const uint64_t seven = makeDin(7, 0x123);
  const uint64_t local = makeDin(9, 1);
  // Din 0 is stored on purpose, so the table can show it is never a resolution.
  for (uint64_t d : {uint64_t{0}, five, seven, local}) add(d);
  // Set after the local din is stored, so the row for user part 9 shows that a stored node is
  // skipped when it is the local one.
  map.setLocalDin(local);
  const struct {
    uint64_t v, fallback, expected;
  } cases[] = {
      {5, 0, five},                    // partial din naming a stored user part
      {makeDin(5, 999999), 0, five},   // full din: user part matches, temporal part differs
      {makeDin(7, 0), 0, seven},       //
      {6, 0, 0},                       // no such user part
      {6, 42, 42},                     // the fallback comes back
      {9, 0, 0},                       // the local node is never a resolution
      {1ull << 44, 0, 0},              // user part 0: din 0 is never listed
      {0x10005, 0, 0},                 // partial beyond 16 bits names nothing
  };
  // Returns the stored full din whose user part matches the key of v, or the fallback when none
  // does.
  for (const auto& c : cases) EXPECT_EQ(map.resolvePartialDin(c.v, c.fallback), c.expected) << c.v;
}

// --- Backoff ----------------------------------------------------------------

TEST(Backoff, DoublesFromFiveSecondsAndCapsTheExponent) {
  // No pool is given; retry timing does not touch channels.
  VexoNode node(makeDin(3, 1), nullptr);
  const uint64_t now = 1'700'000'000'000ull;
  std::vector<LogEntry> first;
  for (uint32_t k = 0; k < 20; ++k) {
    auto log = captureLog([&] { node.calculateNextRetryTime(now); });
    if (k == 0) first = log;
    // Worked example: k=0 gives 5000 ms, k=1 gives 10000 ms, and from k=16 on the delay stays at
    // 5000<<16 = 327,680,000 ms. The exponent counts calls and stops at 16.
    const uint64_t delay = 5000ull << std::min<uint32_t>(k, 16);
    EXPECT_EQ(node.nextRetryTime(), now + delay) << k;
    EXPECT_EQ(node.backoffExponent(), std::min<uint32_t>(k + 1, 16)) << k;
    // Backing off holds strictly before the retry time. At the retry time itself it has ended.
    EXPECT_TRUE(node.isBackingOff(now + delay - 1));
    EXPECT_FALSE(node.isBackingOff(now + delay));
  }
  EXPECT_EQ(node.nextRetryTime(), now + 5000ull * 65536);
  // Only the first call's log is compared; it states both the absolute time and the delay.
  EXPECT_EQ(first, (std::vector<LogEntry>{{"INFO", "VexoNode::calculateNextRetryTime",
                                           "Next retry time for DIN " + dinText(makeDin(3, 1)) + " set to " +
                                               std::to_string(now + 5000) + " (in 5000 ms)\n"}}));

  // A reception resets time and exponent.
  node.resetRetry();
  // After a reset, nextRetry() reads 0 and the node is not backing off at any time.
  EXPECT_EQ(node.nextRetry(), 0u);
  EXPECT_FALSE(node.isBackingOff(now));
  captureLog([&] { node.calculateNextRetryTime(now); });
  // The backoff sequence starts over at 5000 ms with exponent 1.
  EXPECT_EQ(node.nextRetryTime(), now + 5000);
  EXPECT_EQ(node.backoffExponent(), 1u);
}

TEST(Backoff, TimeIsKeptIn48Bits) {
  VexoNode node(1, nullptr);
  captureLog([&] { node.calculateNextRetryTime(kRetryTimeMask - 1000); });
  // The sum passes kRetryTimeMask, so only its masked bits are kept. The exponent still advances
  // normally.
  EXPECT_EQ(node.nextRetryTime(), (kRetryTimeMask - 1000 + 5000) & kRetryTimeMask);
  EXPECT_EQ(node.backoffExponent(), 1u);
}

// --- Channels of a node -------------------------------------------------------

TEST_F(RegistryTest, AddChannelKeepsAnIndexOnce) {
  VexoNode node(makeDin(4, 4), &pool);
  // A duplicate index still returns true, but it logs a warning and leaves a single entry.
  EXPECT_TRUE(node.addChannel(3));
  auto log = captureLog([&] { EXPECT_TRUE(node.addChannel(3)); });
  EXPECT_EQ(node.channels(), std::vector<uint16_t>{3});
  EXPECT_EQ(log, (std::vector<LogEntry>{{"WARNING", "VexoNode::addChannel",
                                         "Channel index 3 already exists for node " + dinText(makeDin(4, 4)) + "\n"}}));
}

TEST_F(RegistryTest, PreferredChannelIsTheBestOnFirstUse) {
  constexpr uint32_t U = kLinkUnusable;
  const struct {
    std::vector<std::pair<uint32_t, uint32_t>> quality;  // (latency, jitter) per channel
    int expected;                                         // position in the list, -1 none
  } cases[] = {
      {{{50, 5}, {20, 2}, {10, 9}}, 1},  // lower latency alone is not enough: both must beat the best
      {{{0, 0}, {0, 0}}, 0},             // fresh contexts: the first wins, ties do not replace it
      {{{U, U}, {30, 3}}, 1},            // an unusable context is skipped
      {{{U, U}, {U, U}}, -1},            // all unusable
      {{{30, U}, {U, 30}}, -1},          // one maximal figure is enough to lose
      {{}, -1},                          // no channel
  };
  int n = 0;
  // All cases append to the same pool, so their indices differ; expected positions are looked up
  // through `indices`.
  for (const auto& c : cases) {
    VexoNode node(makeDin(1, ++n), &pool);
    std::vector<uint16_t> indices;
    for (auto [latency, jitter] : c.quality) {
      indices.push_back(mapped(_LINK_INET4, "10.0.0.1:1"));
      setQuality(indices.back(), latency, jitter);
      node.addChannel(indices.back());
    }
    const uint16_t expected = c.expected < 0 ? kNoChannel : indices[static_cast<size_t>(c.expected)];
    EXPECT_EQ(node.getPreferredChannel(), expected) << "case " << n;
    // getPreferredChannel stores its choice, and currentChannel reads it back.
    EXPECT_EQ(node.currentChannel(), expected) << "case " << n;
  }
}

TEST_F(RegistryTest, PreferredChannelSticksUntilReleasedOrPinned) {
  VexoNode node(makeDin(2, 2), &pool);
  const uint16_t a = mapped(_LINK_INET4, "10.0.0.1:1");
  const uint16_t b = mapped(_LINK_BLE, "AA:BB");
  setQuality(a, 40, 4);
  setQuality(b, 10, 1);
  node.addChannel(a);
  // addChannel does not make a choice; only getPreferredChannel or a pin does.
  EXPECT_EQ(node.currentChannel(), kNoChannel);  // never computed yet
  node.addChannel(b);
  ASSERT_EQ(node.getPreferredChannel(), b);

  // Once a choice is made it is returned as is. Neither worse figures nor an unusable mark cause a
  // recomputation.
  setQuality(b, 5000, 900);  // the link worsens: the choice stays
  EXPECT_EQ(node.getPreferredChannel(), b);
  pool.at(b)->markUnusable();
  EXPECT_EQ(node.getPreferredChannel(), b);

  // Pinning to a link moves it.
  EXPECT_EQ(node.preferChannelOnLink(_LINK_INET4), a);
  EXPECT_EQ(node.getPreferredChannel(), a);

  // Releasing empties the channels; new channels are chosen afresh.
  node.releaseChannels();
  EXPECT_EQ(node.channelCount(), 0u);
  EXPECT_EQ(node.getPreferredChannel(), kNoChannel);
  EXPECT_EQ(node.currentChannel(), kNoChannel);
  node.addChannel(b);
  node.addChannel(a);
  // After a release the choice is computed afresh, so the order of adding no longer favours b.
  EXPECT_EQ(node.getPreferredChannel(), a);  // b is unusable now
}

TEST_F(RegistryTest, PreferChannelOnLinkTakesTheLastMatch) {
  VexoNode node(makeDin(2, 3), &pool);
  const uint16_t a = mapped(_LINK_INET4, "10.0.0.1:1");
  const uint16_t b = mapped(_LINK_BLE, "AA");
  const uint16_t c = mapped(_LINK_INET4, "10.0.0.2:1");
  for (uint16_t i : {a, b, c}) node.addChannel(i);
  // Both a and c are IPv4, and the later one in the channel list wins.
  EXPECT_EQ(node.preferChannelOnLink(_LINK_INET4), c);
  EXPECT_EQ(node.preferChannelOnLink(_LINK_BLE), b);
  EXPECT_EQ(node.preferChannelOnLink(_LINK_LORA), kNoChannel);
  // A pin that finds nothing clears the current choice; before it, the BLE pin had set it to b.
  EXPECT_EQ(node.currentChannel(), kNoChannel);
  // An incoming context carries the loopback URI, whatever driver accepted it.
  ASSERT_TRUE(pool.createContext(node, 3, 1, 5));
  EXPECT_EQ(node.preferChannelOnLink(_LINK_INET4), c);
  // The incoming context was appended to the node's channels, so it is last, and its loopback URI
  // matches _LINK_VEXO.
  EXPECT_EQ(node.preferChannelOnLink(_LINK_VEXO), node.channels().back());
}

TEST_F(RegistryTest, ReleaseChannelsClosesOpenSubChannels) {
  const uint64_t din = makeDin(2, 4);
  VexoNode node(din, &pool);
  const uint16_t a = open(_LINK_INET4, "10.0.0.1:1", din, 1, 3);
  const uint16_t b = open(_LINK_BLE, "AA", din, 2, 4);
  const uint16_t c = mapped(_LINK_INET4, "10.0.0.9:1");  // never opened
  for (uint16_t i : {a, b, c}) node.addChannel(i);
  ASSERT_EQ(node.getPreferredChannel(), a);
  // The sub-channel is checked open first, so the check after the release proves the release
  // closed it.
  ASSERT_FALSE(inet.check_sub_closed_connection(3));

  node.releaseChannels();
  EXPECT_TRUE(inet.check_sub_closed_connection(3));
  EXPECT_TRUE(ble.check_sub_closed_connection(4));
  EXPECT_EQ(node.channelCount(), 0u);
  EXPECT_EQ(node.currentChannel(), kNoChannel);
  // The contexts stay; they no longer name the closed sub-channels.
  EXPECT_EQ(pool.count(), 3u);
  EXPECT_FALSE(pool.at(a)->isOpen());
  EXPECT_FALSE(pool.hasLink(din, 1));
  EXPECT_EQ(pool.at(a)->protocol(), nullptr);
}

// --- Data objects ---------------------------------------------------------------

TEST(NodeQueue, FifoOfDeepCopies) {
  VexoNode node(1, nullptr);
  std::unique_ptr<DDO> out;
  // On an empty queue `out` is left null, not filled with a placeholder.
  EXPECT_EQ(node.popDDO(&out), ERROR_NO_DDO_PRESENT);
  EXPECT_EQ(out, nullptr);

  DDO d(0x10);
  const uint8_t bytes[] = {1, 2, 3};
  d.setPayload(bytes, 3);
  EXPECT_EQ(node.pushDDO(d), ERROR_NONE);
  // pushDDO from a reference stores a copy, so this change reaches only the second push.
  d.getPayloadBuffer()[0] = 99;  // the queue holds its own copy
  d.setTypeset(0x11);
  EXPECT_EQ(node.pushDDO(d), ERROR_NONE);
  EXPECT_EQ(node.pushDDO(std::make_unique<DDO>(0x12)), ERROR_NONE);
  // An empty pointer is rejected and not queued, so the count below is 3.
  EXPECT_EQ(node.pushDDO(std::unique_ptr<DDO>()), ERROR_UNKNOWN);
  EXPECT_EQ(node.countDDO(), 3);
  // A snapshot lists the queued objects without removing them.
  EXPECT_EQ(node.snapshotDDO().size(), 3u);

  ASSERT_EQ(node.popDDO(&out), ERROR_NONE);
  EXPECT_EQ(out->getTypeset(), 0x10);
  ASSERT_EQ(out->getPayloadSize(), 3u);
  EXPECT_EQ(out->getPayloadBuffer()[0], 1);
  ASSERT_EQ(node.popDDO(&out), ERROR_NONE);
  EXPECT_EQ(out->getTypeset(), 0x11);
  EXPECT_EQ(out->getPayloadBuffer()[0], 99);
  EXPECT_EQ(node.countDDO(), 1);

  // Clearing drops everything queued, so the remaining 0x12 object is never popped.
  node.clearDDO();
  EXPECT_EQ(node.countDDO(), 0);
  EXPECT_EQ(node.popDDO(&out), ERROR_NO_DDO_PRESENT);
}

// The receive thread appends while the host's thread pulls.
TEST(NodeQueue, ConcurrentPushAndPopKeepEveryObjectOnceInOrder) {
  constexpr uint64_t kCount = 100000;
  VexoNode node(1, nullptr);
  std::thread producer([&] {
    // One DDO is reused for every push with only its timestamp changed. Each push must therefore
    // take its own copy for the order check to pass.
    DDO d(0x20);
    for (uint64_t i = 0; i < kCount; ++i) {
      d.setTimestamp(i);
      ASSERT_EQ(node.pushDDO(d), ERROR_NONE);
    }
  });
  uint64_t expected = 0;
  bool inOrder = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The deadline bounds the loop, so a lost object fails the test instead of hanging it.
  while (expected < kCount && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<DDO> out;
    if (node.popDDO(&out) != ERROR_NONE) {
      std::this_thread::yield();
      continue;
    }
    // Timestamps were pushed in ascending order; any gap or swap means the queue is not FIFO under
    // concurrency.
    if (out->getTimestamp() != expected) inOrder = false;
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(expected, kCount);
  EXPECT_EQ(node.countDDO(), 0);
}

// --- The node map ------------------------------------------------------------------

TEST_F(RegistryTest, AddNode) {
  const uint64_t a = makeDin(10, 1);
  const uint64_t b = makeDin(11, 1);
  const uint64_t c = makeDin(12, 1);
  // The rows below run in order and depend on this node and on each other: rows two and three
  // reuse a, and their pool growth follows from row two.
  add(a);
  const node_uri_t first(_LINK_INET4, "10.0.0.1:7000");
  const node_uri_t second(_LINK_INET4, "10.0.0.2:7000");

  const struct {
    const char* name;
    uint64_t din;
    const node_uri_t* uri;
    bool withKey;
    vexo_error_t result;
    uint32_t poolGrowth;
    std::vector<LogEntry> log;
  } cases[] = {
      {"stored, no URI", a, nullptr, false, ERROR_DIN_ALREADY_EXIST, 0,
       {{"ERROR", "NodesMap::addNode", "Din " + dinText(a) + " already exist\n"}}},
      {"stored, URI", a, &first, false, ERROR_NONE, 1,
       {{"ERROR", "NodesMap::addNode", "Din " + dinText(a) + " already exist\n"}}},
      {"stored, same URI again", a, &first, false, ERROR_NONE, 0,
       {{"ERROR", "NodesMap::addNode", "Din " + dinText(a) + " already exist\n"}}},
      {"new, no URI", b, nullptr, false, ERROR_NONE, 0,
       {{"INFO", "NodesMap::addNode", "Node " + dinText(b) + " added with URI null\n"}}},
      {"new, URI and key", c, &second, true, ERROR_NONE, 1,
       {{"WARNING", "NodesMap::addNode", "SKEY not implemented! Adding Node just with URI\n"},
        {"INFO", "NodesMap::addNode", "Node " + dinText(c) + " added with URI 10.0.0.2:7000\n"}}},
  };
  // Trace: a stored din without a URI is an error. With a new URI it logs the same error but
  // returns success and adds one context. The same URI again adds none. The key flag only adds a
  // warning.
  for (const auto& t : cases) {
    const uint32_t before = pool.count();
    vexo_error_t r = ERROR_UNKNOWN;
    auto log = captureLog([&] { r = map.addNode(t.din, t.uri, t.withKey); });
    EXPECT_EQ(r, t.result) << t.name;
    EXPECT_EQ(pool.count(), before + t.poolGrowth) << t.name;
    EXPECT_EQ(log, t.log) << t.name;
  }

  // The URI contexts are linked to their nodes.
  EXPECT_EQ(map.find(a)->channels(), std::vector<uint16_t>{0});
  EXPECT_EQ(map.find(b)->channels(), std::vector<uint16_t>{});
  EXPECT_EQ(map.find(c)->channels(), std::vector<uint16_t>{static_cast<uint16_t>(pool.count() - 1)});
  const ChannelContext* ctx = pool.at(map.find(c)->channels()[0]);
  // A URI context is only mapped. It stays closed until a link is attached.
  EXPECT_EQ(ctx->mapped, 1);
  EXPECT_EQ(ctx->link, _LINK_INET4);
  EXPECT_EQ(ctx->uri.text, "10.0.0.2:7000");
  EXPECT_FALSE(ctx->isOpen());

  // A new node's record is all zeros but its din.
  const node_info_t info = map.find(b)->info();
  EXPECT_EQ(info.din, b);
  EXPECT_EQ(info.accept_request_policy, 0);
  EXPECT_EQ(info.discovery_state, 0);
  EXPECT_EQ(info.ddo_policy, 0);
  EXPECT_EQ(info.power_on_time, 0u);
  EXPECT_EQ(map.find(b)->features.load(), 0u);
  EXPECT_EQ(map.find(b)->nextRetry(), 0u);
}

// Null entries fill the pool, so the URI context cannot be appended; the node must then not be
// stored either.
TEST_F(RegistryTest, AddNodeWithAFullPoolFails) {
  while (pool.count() < ChannelPool::kCapacity) pool.append(nullptr);
  const node_uri_t uri(_LINK_INET4, "10.0.0.1:7000");
  vexo_error_t r = ERROR_NONE;
  captureLog([&] { r = map.addNode(makeDin(1, 1), &uri); });
  EXPECT_EQ(r, ERROR_CANNOT_MAP_NODE);
  EXPECT_FALSE(map.contains(makeDin(1, 1)));
}

TEST_F(RegistryTest, ChangeNodeDin) {
  const uint64_t a = makeDin(20, 0);
  const uint64_t a2 = makeDin(20, 555);
  NodeRef node = add(a);
  // Giving the node a channel lets the final check show that the channel list moves with the
  // renamed node.
  node->addChannel(mapped(_LINK_INET4, "10.0.0.1:1"));

  // Renaming to the same din only warns and reports success.
  auto log = captureLog([&] { EXPECT_EQ(map.changeNodeDin(a, a), ERROR_NONE); });
  EXPECT_EQ(log, (std::vector<LogEntry>{{"WARNING", "NodesMap::changeNodeDin",
                                         "Old din and new din are the same: " + dinText(a) + " " + dinText(a) +
                                             "\n"}}));
  log = captureLog([&] { EXPECT_EQ(map.changeNodeDin(a2, a), ERROR_DIN_UNKNOWN); });
  EXPECT_EQ(log, (std::vector<LogEntry>{{"ERROR", "NodesMap::changeNodeDin",
                                         "Node " + dinText(a2) + " not found to change din to " + dinText(a) +
                                             "\n"}}));

  // A successful rename is silent. It re-keys the same NodeRef and updates both din() and the info
  // record.
  log = captureLog([&] { EXPECT_EQ(map.changeNodeDin(a, a2), ERROR_NONE); });
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(map.contains(a));
  EXPECT_EQ(map.find(a2), node);
  EXPECT_EQ(node->din(), a2);
  EXPECT_EQ(node->info().din, a2);
  EXPECT_EQ(node->channelCount(), 1u);
}

TEST_F(RegistryTest, ChangeNodeDinFromZeroRewritesTheFirstZeroKeyOnly) {
  const uint64_t d = makeDin(30, 42);
  NodeRef node = add(0);
  const uint16_t other = open(_LINK_INET4, "10.0.0.1:1", makeDin(3, 3), 1, 1);
  const uint16_t first = open(_LINK_INET4, "10.0.0.2:1", 0, 1, 2);
  const uint16_t second = open(_LINK_BLE, "AA", 0, 2, 7);
  // other is keyed to another din, while first and second are both keyed to din 0.
  for (uint16_t i : {other, first, second}) node->addChannel(i);

  auto log = captureLog([&] { EXPECT_EQ(map.changeNodeDin(0, d), ERROR_NONE); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, "WARNING");
  // rfind at position 0 checks only the start of the message.
  EXPECT_EQ(log[0].message.rfind("Changing DIN from 0 to " + dinText(d) + ". This should only happen", 0), 0u);

  EXPECT_EQ(map.find(d), node);
  EXPECT_EQ(node->din(), d);
  // Only the first channel keyed to din 0 is re-keyed to d and has its protocol reset. second
  // keeps key 0 and its single reset from the attach.
  EXPECT_EQ(pool.at(first)->linkKey(), (LinkKey{d, 1, 2}));
  EXPECT_EQ(fake(pool.at(first))->resets, 2);  // restart on attach, then the reset
  EXPECT_EQ(pool.at(second)->linkKey(), (LinkKey{0, 2, 7}));
  EXPECT_EQ(fake(pool.at(second))->resets, 1);
  EXPECT_EQ(pool.at(other)->linkKey(), (LinkKey{makeDin(3, 3), 1, 1}));
  EXPECT_EQ(fake(pool.at(other))->resets, 1);

  // The node stays reachable under 0 as well; dropping that key leaves the
  // node under its new din intact.
  EXPECT_EQ(map.find(0), node);
  // Removing the old key does not release the node's channels, because the node is still listed
  // under d.
  captureLog([&] { EXPECT_TRUE(map.remove(0)); });
  EXPECT_EQ(map.find(d), node);
  EXPECT_EQ(node->channelCount(), 3u);
  EXPECT_TRUE(pool.at(first)->isOpen());
  captureLog([&] { EXPECT_TRUE(map.remove(d)); });
  EXPECT_EQ(node->channelCount(), 0u);
  EXPECT_FALSE(pool.at(first)->isOpen());
}

// mapToNode(far, bridge) creates far, if needed, with the bridge's channel indices. Mapping a node
// to itself only warns, and an unknown bridge creates nothing.
TEST_F(RegistryTest, MapToNode) {
  const uint64_t bridge = makeDin(40, 1);
  const uint64_t far = makeDin(41, 1);
  auto log = captureLog([&] { EXPECT_EQ(map.mapToNode(far, far), ERROR_NONE); });
  EXPECT_EQ(log, (std::vector<LogEntry>{{"WARNING", "NodesMap::mapToNode",
                                         "Trying to map node to itself: " + dinText(far) + "\n"}}));
  log = captureLog([&] { EXPECT_EQ(map.mapToNode(far, bridge), ERROR_DIN_UNKNOWN); });
  EXPECT_EQ(log, (std::vector<LogEntry>{{"ERROR", "NodesMap::mapToNode",
                                         "Node " + dinText(bridge) + " not found to map to node " + dinText(far) +
                                             "\n"}}));
  EXPECT_FALSE(map.contains(far));

  NodeRef b = add(bridge);
  const uint16_t c0 = mapped(_LINK_INET4, "10.0.0.1:1");
  const uint16_t c1 = mapped(_LINK_BLE, "AA");
  b->addChannel(c0);
  b->addChannel(c1);

  log = captureLog([&] { EXPECT_EQ(map.mapToNode(far, bridge), ERROR_NONE); });
  EXPECT_EQ(log, (std::vector<LogEntry>{{"INFO", "NodesMap::mapToNode",
                                         "Node " + dinText(far) + " mapped to node " + dinText(bridge) + "\n"}}));
  ASSERT_TRUE(map.contains(far));
  EXPECT_EQ(map.find(far)->channels(), (std::vector<uint16_t>{c0, c1}));

  // The same pair again: one duplicate warning per index, nothing changes.
  log = captureLog([&] { EXPECT_EQ(map.mapToNode(far, bridge), ERROR_NONE); });
  const std::string farText = dinText(far);
  EXPECT_EQ(log, (std::vector<LogEntry>{
                     {"WARNING", "VexoNode::addChannel", "Channel index 0 already exists for node " + farText + "\n"},
                     {"WARNING", "VexoNode::addChannel", "Channel index 1 already exists for node " + farText + "\n"},
                     {"INFO", "NodesMap::mapToNode", "Node " + farText + " mapped to node " + dinText(bridge) + "\n"}}));
  EXPECT_EQ(map.find(far)->channels(), (std::vector<uint16_t>{c0, c1}));
  // The map holds only bridge and far.
  EXPECT_EQ(map.size(), 2u);
}

TEST_F(RegistryTest, RemoveReleasesChannelsAndData) {
  const uint64_t din = makeDin(50, 1);
  // Removing an unknown din reports false.
  EXPECT_FALSE(map.remove(din));

  NodeRef node = add(din);
  map.setNodeSid(din, makeDin(2, 0));
  const uint16_t a = open(_LINK_INET4, "10.0.0.1:1", din, 1, 6);
  node->addChannel(a);
  node->pushDDO(DDO(0x30));
  node->pushDDO(DDO(0x31));

  std::string out;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(map.remove(din));
  out = testing::internal::GetCapturedStdout();
  // Read straight from stdout and parsed, so the expected message here carries no trailing
  // newline.
  EXPECT_EQ(vexo::test::parseLog(out),
            (std::vector<LogEntry>{{"INFO", "NodesMap::remove", "Node " + dinText(din) + " removed!"}}));

  EXPECT_FALSE(map.contains(din));
  EXPECT_EQ(map.find(din), nullptr);
  EXPECT_TRUE(inet.check_sub_closed_connection(6));
  EXPECT_FALSE(pool.at(a)->isOpen());
  // The context stays in the pool after removal; only its sub-channel is closed.
  EXPECT_EQ(pool.count(), 1u);
  EXPECT_EQ(map.nodeSid(din), makeDin(2, 0));  // the sid entry stays
  // A holder of the node still has a valid, emptied record.
  EXPECT_EQ(node->countDDO(), 0);
  EXPECT_EQ(node->channelCount(), 0u);
  EXPECT_FALSE(map.remove(din));
}

TEST_F(RegistryTest, ListNodesSkipsZeroAndTheLocalDin) {
  const uint64_t local = makeDin(1, 5);
  const uint64_t a = makeDin(2, 5);
  const uint64_t b = makeDin(3, 5);
  // Added out of order, yet the list below comes back as a before b. Din 0 and the local din are
  // left out.
  for (uint64_t d : {b, local, uint64_t{0}, a}) add(d);
  map.setLocalDin(local);
  map.setNodeSid(a, makeDin(9, 9));
  const auto list = map.listNodes();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].din, a);
  EXPECT_EQ(list[0].sid, makeDin(9, 9));
  EXPECT_EQ(list[1].din, b);
  EXPECT_EQ(list[1].sid, 0u);
  // A din that was never given a sid reads 0.
  EXPECT_EQ(map.nodeSid(makeDin(77, 7)), 0u);
}

// Nodes come and go on one thread while another looks them up and resolves
// partial dins; a node handed out stays valid for its holder.
TEST_F(RegistryTest, ConcurrentChangesAndLookups) {
  constexpr int kRounds = 2000;
  constexpr int kReaderPasses = 200;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<int> passes{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The reader probes the same four user parts the writer churns through.
      for (uint16_t u = 1; u <= 4; ++u) {
        const uint64_t din = makeDin(u, 1);
        if (NodeRef n = map.find(din)) {
          if (n->din() != din) failed = true;
          n->pushDDO(DDO(1));
          n->getPreferredChannel();
        }
        const uint64_t r = map.resolvePartialDin(u, 0);
        // Any non-zero resolution must carry the requested user part in its top 16 bits.
        if (r != 0 && r >> 48 != u) failed = true;
        map.listNodes();
      }
      ++passes;
    }
  });
  const node_uri_t uri(_LINK_INET4, "10.0.0.1:7000");
  // Logging is off during the churn; every round would otherwise print several lines.
  setLogLevel(LOG_OFF);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Runs at least kRounds rounds and until the reader has done kReaderPasses passes, whichever
  // ends later, unless the deadline passes first.
  for (int i = 0; (i < kRounds || passes.load() < kReaderPasses) && std::chrono::steady_clock::now() < deadline;
       ++i) {
    const uint64_t din = makeDin(static_cast<uint16_t>(i % 4 + 1), 1);
    map.addNode(din, &uri);
    // Example for i=0: user 1 is added, user 2 is mapped onto it, and user 1 is removed. User 2
    // stays, so later rounds find some nodes already stored.
    map.mapToNode(makeDin(static_cast<uint16_t>((i + 1) % 4 + 1), 1), din);
    map.remove(din);
  }
  // Logging is restored before the join, so later tests in this process log at INFO again.
  setLogLevel(LOG_INFO);
  done = true;
  reader.join();
  EXPECT_FALSE(failed.load());
  EXPECT_GE(passes.load(), kReaderPasses);
}

}  // namespace
