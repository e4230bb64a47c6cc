/*
 * Exercises ChannelPool and ChannelContext: creating, appending and indexing contexts, attaching
 * and releasing links, the link-quality arithmetic, the diagnostic listing, and reads that run
 * while another thread appends. The fixture gives the pool two lambdas. One looks up drivers by
 * index. The other is a protocol factory that counts its calls, can be made to fail, and builds
 * FakeProtocol objects that record their constructor arguments and add to a shared destruction
 * counter. Each test drives the pool through a VexoNode bound to it and checks the node's channel
 * list, the logged warnings or printed output, and the recorded protocol state.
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
#include "node.h"

using namespace vexo;
using vexo::test::captureLog;
using vexo::test::captureStdout;
using vexo::test::FakeDriver;
using vexo::test::LogEntry;

namespace {

// Records what it was built with and how often it was restarted or reset.
class FakeProtocol : public IProtocol {
 public:
  // destroyed may be null; the destructor then counts nothing.
  FakeProtocol(uint64_t owner, IDriver* driver, uint32_t sub, void* context, int* destroyed)
      : owner(owner), driver(driver), sub(sub), context(context), destroyed_(destroyed) {}
  ~FakeProtocol() override {
    if (destroyed_) ++*destroyed_;
  }
  // Each restart also goes through protocolReset, so one restart raises both restarts and resets.
  bool protocolRestart() override {
    ++restarts;
    return protocolReset();
  }
  bool protocolReset() override {
    ++resets;
    return true;
  }
  // Decoding, encoding and DME access always report failure or null, so any data path through this
  // protocol stops at once.
  bool protocolDecodeHeader() override { return false; }
  bool protocolDecodePayload() override { return false; }
  bool protocolEncode(DME*) override { return false; }
  bool discardPayload() override { return protocolReset(); }
  DME* protocolGetDME() override { return nullptr; }

  uint64_t owner;
  IDriver* driver;
  uint32_t sub;
  void* context;
  int restarts = 0;
  int resets = 0;

 private:
  int* destroyed_;
};

// Yields null both for an empty pointer and for a protocol that is not a FakeProtocol, so tests
// ASSERT_NE on it before reading fields.
FakeProtocol* fake(const std::shared_ptr<IProtocol>& p) { return dynamic_cast<FakeProtocol*>(p.get()); }

// Driver 1 is an IPv4 driver, driver 2 a BLE driver; no other index exists.
class ChannelPoolTest : public ::testing::Test {
 protected:
  // The lookup maps 1 to inet, 2 to ble and every other index to nullptr. The factory checks
  // failFactory only after counting, so factoryCalls also counts the refused attempts.
  ChannelPoolTest()
      : pool([this](uint32_t i) -> IDriver* { return i == 1 ? &inet : i == 2 ? &ble : nullptr; },
             [this](uint64_t owner, IDriver* d, uint32_t sub, void* ctx) -> std::unique_ptr<IProtocol> {
               ++factoryCalls;
               if (failFactory) return nullptr;
               return std::make_unique<FakeProtocol>(owner, d, sub, ctx, &destroyed);
             }) {}

  // Builds a protocol outside the pool for attachLink; its context is null, and it still reports
  // its destruction to the fixture's counter.
  std::unique_ptr<IProtocol> newProtocol(uint64_t owner, IDriver* d, uint32_t sub) {
    return std::make_unique<FakeProtocol>(owner, d, sub, nullptr, &destroyed);
  }

  // Declaration order matters: members are destroyed in reverse, so node goes first, then pool,
  // while destroyed, inet and ble still exist for the protocol destructors and driver pointers the
  // pool holds.
  FakeDriver inet{1416, _LINK_INET4};
  FakeDriver ble{512, _LINK_BLE};
  int factoryCalls = 0;
  bool failFactory = false;
  int destroyed = 0;
  ChannelPool pool;
  // din is declared after pool and before node because node is built from din and &pool.
  const uint64_t din = makeDin(7, 123456);
  VexoNode node{din, &pool};
};

TEST_F(ChannelPoolTest, CreateContextRefusesUnservedProtocols) {
  const struct {
    int type;
    std::vector<LogEntry> log;
  } cases[] = {
      {0,
       {{"WARNING", "ChannelPool::createContext", "Protocol FIXHB < v2 are disabled. Use FIXHB > V3\n"},
        {"WARNING", "ChannelPool::createContext", "Failed to create protocol instance for protocol 0\n"}}},
      {2,
       {{"WARNING", "ChannelPool::createContext", "Protocol FIXHB < v2 are disabled. Use FIXHB > V3\n"},
        {"WARNING", "ChannelPool::createContext", "Failed to create protocol instance for protocol 2\n"}}},
      {4, {{"WARNING", "ChannelPool::createContext", "Unknown protocol: 4\n"}}},
      {7, {{"WARNING", "ChannelPool::createContext", "Unknown protocol: 7\n"}}},
      {-1, {{"WARNING", "ChannelPool::createContext", "Unknown protocol: -1\n"}}},
  };
  // ok starts true, so EXPECT_FALSE shows that createContext really returned false rather than
  // leaving the flag untouched.
  for (const auto& c : cases) {
    bool ok = true;
    auto log = captureLog([&] { ok = pool.createContext(node, c.type, 1, 3); });
    EXPECT_FALSE(ok) << c.type;
    EXPECT_EQ(log, c.log) << c.type;
  }
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(node.channelCount(), 0u);
  // No factory call for any of these types shows they are rejected before a protocol is requested,
  // even the ones whose log mentions a failed instance.
  EXPECT_EQ(factoryCalls, 0);
}

TEST_F(ChannelPoolTest, CreateContextOpensAnIncomingChannel) {
  // The mapped context takes index 0, so the incoming channel lands at index 1 and the node's list
  // shows that pool index rather than a per-node count.
  pool.append(ChannelPool::contextFromUri(node_uri_t(_LINK_INET4, "10.0.0.1:7000")));
  // Arguments are protocol type 3, driver index 2 (ble) and sub-channel 9; the link key built from
  // them is checked below.
  ASSERT_TRUE(pool.createContext(node, 3, 2, 9));

  ASSERT_EQ(pool.count(), 2u);
  ASSERT_EQ(node.channels(), std::vector<uint16_t>{1});
  ChannelContext* ctx = pool.at(1);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->mapped, 0);
  EXPECT_EQ(ctx->link, _LINK_BLE);  // the accepting driver's link
  EXPECT_EQ(ctx->uri.link, _LINK_VEXO);
  EXPECT_EQ(ctx->uri.text, "vexo:");
  EXPECT_EQ(ctx->linkKey(), (LinkKey{din, 2, 9}));
  EXPECT_EQ(ctx->latency.load(), 0u);
  EXPECT_EQ(ctx->jitter.load(), 0u);
  EXPECT_EQ(ctx->last_rx.load(), 0u);
  EXPECT_EQ(ctx->ack_suppressed.load(), 0);

  FakeProtocol* p = fake(ctx->protocol());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->owner, din);
  EXPECT_EQ(p->driver, &ble);
  EXPECT_EQ(p->sub, 9u);
  EXPECT_EQ(p->context, static_cast<void*>(&node.features));
  // The pool restarts a new protocol once before exposing it.
  EXPECT_EQ(p->restarts, 1);

  // A second connection of the same node gets the next index.
  ASSERT_TRUE(pool.createContext(node, 3, 1, 4));
  EXPECT_EQ(node.channels(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(node.channels().back(), pool.count() - 1);
}

TEST_F(ChannelPoolTest, CreateContextFailuresAddNothing) {
  // With the factory failing, the pool must neither append a context nor give the node a channel.
  failFactory = true;
  auto log = captureLog([&] { EXPECT_FALSE(pool.createContext(node, 3, 1, 0)); });
  EXPECT_EQ(log, (std::vector<LogEntry>{
                     {"WARNING", "ChannelPool::createContext", "Failed to create protocol instance for protocol 3\n"}}));
  failFactory = false;

  // No driver under that index: no protocol can be made for it.
  captureLog([&] { EXPECT_FALSE(pool.createContext(node, 3, 5, 0)); });
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(node.channelCount(), 0u);

  // A full pool refuses the context and the node keeps its channels.
  while (pool.count() < ChannelPool::kCapacity) pool.append(nullptr);
  log = captureLog([&] { EXPECT_FALSE(pool.createContext(node, 3, 1, 0)); });
  EXPECT_EQ(log, (std::vector<LogEntry>{
                     {"ERROR", "ChannelPool::createContext", "Failed to create a new channel for protocol 3\n"}}));
  EXPECT_EQ(pool.count(), ChannelPool::kCapacity);
  EXPECT_EQ(node.channelCount(), 0u);
}

// A context made from a URI is marked mapped, takes its link and parsed address from the URI, and
// has no protocol until a link is attached.
TEST_F(ChannelPoolTest, ContextFromUriIsMappedAndClosed) {
  const node_uri_t uri(_LINK_INET4, "192.168.1.20:9000");
  auto ctx = ChannelPool::contextFromUri(uri);
  EXPECT_EQ(ctx->mapped, 1);
  EXPECT_EQ(ctx->link, _LINK_INET4);
  EXPECT_EQ(ctx->uri.text, "192.168.1.20:9000");
  ASSERT_NE(ctx->uri.as<Uri_Inet4>(), nullptr);
  EXPECT_EQ(ctx->uri.as<Uri_Inet4>()->port, 9000);
  EXPECT_FALSE(ctx->isOpen());
  EXPECT_EQ(ctx->protocol(), nullptr);
  EXPECT_EQ(ctx->latency.load() | ctx->jitter.load() | ctx->last_rx.load() | ctx->ack_suppressed.load(), 0u);
}

TEST_F(ChannelPoolTest, AttachLinkOpensAndReplacesTheProtocol) {
  const uint16_t index = pool.append(ChannelPool::contextFromUri(node_uri_t(_LINK_INET4, "10.0.0.1:7000")));
  ChannelContext& ctx = *pool.at(index);

  // Attaching a link to a mapped context sets its key and restarts the protocol once, but it does
  // not turn the context into an incoming one.
  pool.attachLink(ctx, din, 1, 3, newProtocol(din, &inet, 3));
  EXPECT_EQ(ctx.linkKey(), (LinkKey{din, 1, 3}));
  ASSERT_NE(fake(ctx.protocol()), nullptr);
  EXPECT_EQ(fake(ctx.protocol())->restarts, 1);
  EXPECT_EQ(ctx.mapped, 1);  // still the mapped context

  // Released: closed, and its protocol no longer offered to readers.
  ctx.releaseLinkKey();
  EXPECT_FALSE(ctx.isOpen());
  EXPECT_EQ(ctx.protocol(), nullptr);
  // Releasing the link hides the protocol but does not free it; the object is destroyed only when
  // the next attachLink replaces it, as the count of 1 below shows.
  EXPECT_EQ(destroyed, 0);

  pool.attachLink(ctx, din, 1, 6, newProtocol(din, &inet, 6));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(ctx.linkKey(), (LinkKey{din, 1, 6}));
  EXPECT_EQ(fake(ctx.protocol())->sub, 6u);
}

TEST_F(ChannelPoolTest, HasLinkIgnoresTheSubChannel) {
  ASSERT_TRUE(pool.createContext(node, 3, 1, 3));
  const uint64_t other = makeDin(8, 1);
  const struct {
    uint64_t din;
    uint32_t driver;
    bool expected;
  } cases[] = {{din, 1, true}, {din, 2, false}, {other, 1, false}};
  // hasLink matches on node id and driver index only: the same node on driver 2 or another node on
  // driver 1 does not count.
  for (const auto& c : cases) EXPECT_EQ(pool.hasLink(c.din, c.driver), c.expected) << c.din << "/" << c.driver;

  // A second connection of the same node on the same driver counts as existing.
  pool.append(nullptr);
  auto ctx = ChannelPool::contextFromUri(node_uri_t(_LINK_INET4, "10.0.0.1:7000"));
  ctx->setLinkKey(LinkKey{other, 2, 11});
  pool.append(std::move(ctx));
  EXPECT_TRUE(pool.hasLink(other, 2));

  // After releaseAllLinks no context is open, so both lookups fail even though the contexts stay
  // in the pool.
  pool.releaseAllLinks();
  EXPECT_FALSE(pool.hasLink(din, 1));
  EXPECT_FALSE(pool.hasLink(other, 2));
}

// latencySample returns rx - ts when the clocks are synced and the difference lies in 0..60000. It
// returns 127 when the clocks are not synced or the difference is above 60000, and 0 when ts is
// ahead of rx, however far.
TEST(LinkQuality, LatencySample) {
  const struct {
    bool synced;
    uint64_t rx, ts;
    uint32_t expected;
  } cases[] = {
      {false, 5000, 1000, 127},            // clocks not synchronised
      {true, 1000 + 250, 1000, 250},       //
      {true, 1000 + 60000, 1000, 60000},   // the largest believed sample
      {true, 1000 + 60001, 1000, 127},     //
      {true, 1000 + 70000, 1000, 127},     //
      {true, 1000, 1500, 0},               // negative
      {true, 1000, 1000, 0},               //
      {true, 0, 0xFFFFFFFFFFFFull, 0},     // far in the future
  };
  for (const auto& c : cases)
    EXPECT_EQ(latencySample(c.synced, c.rx, c.ts), c.expected) << c.rx << " - " << c.ts;
}

TEST(LinkQuality, UpdateSmoothsJitterAndClearsAckSuppression) {
  ChannelContext ctx(1, _LINK_INET4, node_uri_t(_LINK_INET4, "10.0.0.1:7000"));
  ctx.ack_suppressed = 1;
  ctx.updateLinkQuality(true, 10100, 10000, 777);
  EXPECT_EQ(ctx.latency.load(), 100u);
  EXPECT_EQ(ctx.jitter.load(), 20u);
  EXPECT_EQ(ctx.last_rx.load(), 777u);
  EXPECT_EQ(ctx.ack_suppressed.load(), 0);

  ctx.updateLinkQuality(true, 20050, 20000, 888);
  EXPECT_EQ(ctx.latency.load(), 50u);
  EXPECT_EQ(ctx.jitter.load(), 26u);  // 50 * 0.2 + 20 * 0.8
  EXPECT_EQ(ctx.last_rx.load(), 888u);

  // An unsynced update still counts, with the sample fixed at 127, so the jitter difference is
  // |127 - 50| = 77.
  ctx.updateLinkQuality(false, 0, 0, 999);
  EXPECT_EQ(ctx.latency.load(), 127u);
  EXPECT_EQ(ctx.jitter.load(), 36u);  // trunc(77 * 0.2 + 26 * 0.8) = trunc(36.2)
}

TEST(LinkQuality, UnusableUntilAMessageArrives) {
  ChannelContext ctx(1, _LINK_INET4, node_uri_t(_LINK_INET4, "10.0.0.1:7000"));
  ctx.markUnusable();
  EXPECT_TRUE(ctx.isUnusable());
  EXPECT_EQ(ctx.latency.load(), kLinkUnusable);

  // The first message rates the channel afresh: as a new one (latency and
  // jitter 0) that has seen one sample.
  ctx.updateLinkQuality(true, 1050, 1000, 1);
  EXPECT_FALSE(ctx.isUnusable());
  EXPECT_EQ(ctx.latency.load(), 50u);
  EXPECT_EQ(ctx.jitter.load(), 10u);
  ctx.updateLinkQuality(true, 1050, 1000, 2);
  EXPECT_EQ(ctx.jitter.load(), 8u);  // |50 - 50| * 0.2 + 10 * 0.8
}

// Arguments are old latency, new sample and old jitter. Results stop at the 32-bit maximum instead
// of wrapping, even when the old values are already at kLinkUnusable.
TEST(LinkQuality, SmoothJitterSaturates) {
  EXPECT_EQ(smoothJitter(0, 100, 0), 20u);
  EXPECT_EQ(smoothJitter(100, 50, 20), 26u);
  EXPECT_EQ(smoothJitter(kLinkUnusable, 0, kLinkUnusable), 0xFFFFFFFFu);
  EXPECT_EQ(smoothJitter(kLinkUnusable, 50, kLinkUnusable), 0xFFFFFFFFu);
  EXPECT_EQ(smoothJitter(0, 127, kLinkUnusable), 3435973888u);  // 127 * 0.2 + 0xFFFFFFFF * 0.8 in floats
}

TEST_F(ChannelPoolTest, UpdateGoesToThePreferredChannelOnly) {
  // A node with no channels must make this a no-op rather than an out-of-range lookup.
  pool.updateLinkQuality(node, true, 1100, 1000, 5);  // no channel: nothing to update

  const uint16_t a = pool.append(ChannelPool::contextFromUri(node_uri_t(_LINK_INET4, "10.0.0.1:1")));
  const uint16_t b = pool.append(ChannelPool::contextFromUri(node_uri_t(_LINK_BLE, "AA:BB")));
  node.addChannel(a);
  node.addChannel(b);
  // With two channels but none preferred, nothing is updated, as the unchanged last_rx of a shows.
  pool.updateLinkQuality(node, true, 1100, 1000, 5);  // channels but no preferred one yet
  EXPECT_EQ(pool.at(a)->last_rx.load(), 0u);

  // Only the preferred channel takes the sample; a, on the other link, keeps its zeros.
  ASSERT_EQ(node.preferChannelOnLink(_LINK_BLE), b);
  pool.updateLinkQuality(node, true, 1100, 1000, 5);
  EXPECT_EQ(pool.at(b)->latency.load(), 100u);
  EXPECT_EQ(pool.at(b)->last_rx.load(), 5u);
  EXPECT_EQ(pool.at(a)->latency.load(), 0u);
  EXPECT_EQ(pool.at(a)->last_rx.load(), 0u);
}

TEST_F(ChannelPoolTest, AppendAndIndexing) {
  // at returns nullptr for an empty pool, an empty slot, an index past the end and kNoChannel
  // alike.
  EXPECT_EQ(pool.at(0), nullptr);
  EXPECT_EQ(pool.append(ChannelPool::contextFromUri(node_uri_t(_LINK_INET4, "10.0.0.1:1"))), 0);
  EXPECT_EQ(pool.append(nullptr), 1);  // an empty position keeps later indices in place
  EXPECT_EQ(pool.append(ChannelPool::contextFromUri(node_uri_t(_LINK_BLE, "AA"))), 2);
  EXPECT_EQ(pool.count(), 3u);
  EXPECT_NE(pool.at(0), nullptr);
  EXPECT_EQ(pool.at(1), nullptr);
  EXPECT_EQ(pool.at(2)->uri.text, "AA");
  EXPECT_EQ(pool.at(3), nullptr);
  EXPECT_EQ(pool.at(kNoChannel), nullptr);

  // Indices are u16 with 0xFFFF meaning none: the pool stops at 0xFFFF entries.
  while (pool.count() < ChannelPool::kCapacity) ASSERT_NE(pool.append(nullptr), kNoChannel);
  // Once full, append returns kNoChannel and leaves the existing entries where they were.
  EXPECT_EQ(pool.append(ChannelPool::contextFromUri(node_uri_t(_LINK_BLE, "BB"))), kNoChannel);
  EXPECT_EQ(pool.count(), ChannelPool::kCapacity);
  EXPECT_EQ(pool.at(2)->uri.text, "AA");
}

TEST_F(ChannelPoolTest, DiagnosticListing) {
  pool.append(ChannelPool::contextFromUri(node_uri_t(_LINK_INET4, "10.0.0.1:7000")));
  pool.append(nullptr);
  ASSERT_TRUE(pool.createContext(node, 3, 2, 1));
  // Turning ble off after creation shows in the driver lines as is_active 0. Driver indices the
  // lookup does not know, 0 and 3, print -1 for both fields.
  ble.setEnabled(false);
  // The empty slot at index 1 is left out of the channel list. The driver lines then show the
  // given context's mapped flag and link next to each driver index up to the counter.
  const std::string out = captureStdout([&] { pool.printListing(pool.at(0), 3); });
  EXPECT_EQ(out,
            "Channel index 0: mapped 1, link 2, address URI 10.0.0.1:7000\n"
            "Channel index 2: mapped 0, link 4, address URI vexo:\n"
            "Driver counter: 3\n"
            "Ctx mapped: 1, Driver 0: is_active -1, link -1 ctx link 2 ctx URI\n"
            "Ctx mapped: 1, Driver 1: is_active 1, link 2 ctx link 2 ctx URI\n"
            "Ctx mapped: 1, Driver 2: is_active 0, link 4 ctx link 2 ctx URI\n"
            "Ctx mapped: 1, Driver 3: is_active -1, link -1 ctx link 2 ctx URI\n");
}

// One thread appends while another reads every published index: a context is
// never seen half built and never moves.
TEST(ChannelPoolConcurrency, ReadersSeeCompleteContextsWhileThePoolGrows) {
  // The reader and the writer share the pool and no lock of their own, so the pool must publish
  // each context fully before count() includes it.
  constexpr uint32_t kCount = 5000;
  ChannelPool pool;
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    std::vector<ChannelContext*> seen(kCount, nullptr);
    uint32_t checked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline keeps a stalled writer from hanging the test; running out of time is counted as
    // a failure below.
    while (checked < kCount && std::chrono::steady_clock::now() < deadline) {
      const uint32_t n = pool.count();
      for (uint32_t i = 0; i < n; ++i) {
        ChannelContext* ctx = pool.at(i);
        // Text is compared with the index, so a context seen half built, or at the wrong index,
        // fails the test.
        if (ctx == nullptr || ctx->uri.text != "10.0.0.1:" + std::to_string(i)) failed = true;
        // A pointer that changes between polls would mean the context moved while the pool grew.
        if (seen[i] != nullptr && seen[i] != ctx) failed = true;
        seen[i] = ctx;
      }
      checked = n;
    }
    if (checked < kCount) failed = true;
  });
  for (uint32_t i = 0; i < kCount; ++i) {
    const std::string text = "10.0.0.1:" + std::to_string(i);
    // append must hand out indices in order, with no gaps.
    ASSERT_EQ(pool.append(ChannelPool::contextFromUri(node_uri_t(_LINK_INET4, text.c_str()))), i);
  }
  reader.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
