// Cores talking over real sockets on 127.0.0.1, each with its own IPv4 driver
// and engine threads: a connection that never authenticates, and a peer that
// goes away and comes back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core_fixture.h"
#include "logger.h"
#include "platform/socket.h"

using namespace vexo;
using namespace vexo::test;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

node_uri_t uriAt(uint16_t port) { return node_uri_t(_LINK_INET4, ("127.0.0.1:" + std::to_string(port)).c_str()); }

// A core initialised as `user` in the test network, listening on `port`.
std::unique_ptr<TestCore> coreOnPort(uint16_t user, uint16_t port) {
  auto c = std::make_unique<TestCore>();
  c->coreInit(kNetSid, dinOf(user));
  if (c->addDriver(uriAt(port)) != ERROR_NONE) return nullptr;
  // Transitions (a peer gone, a channel to reopen) cost a failed attempt or two.
  c->setDdoPolicy(ddo_policy_retry_on_failure);
  c->options().max_ddo_retry = 15;
  return c;
}

// Maps the node `user` at 127.0.0.1:`port` in `c`.
vexo_error_t mapPeer(TestCore& c, uint16_t user, uint16_t port) {
  const node_uri_t uri = uriAt(port);
  return c.nodes().addNode(dinOf(user), &uri, false);
}

bool send(TestCore& from, uint16_t fromUser, uint16_t toUser, uint16_t typeset) {
  return from.enqueueDME(userMessage(dinOf(fromUser), dinOf(toUser), typeset, 32, static_cast<uint8_t>(typeset))) ==
         ERROR_NONE;
}

struct PathsLoopback : ::testing::Test {
  void SetUp() override { setLogLevel(LOG_OFF); }
  void TearDown() override { setLogLevel(LOG_INFO); }
};

}  // namespace

TEST_F(PathsLoopback, SilentConnectionDoesNotHoldUpOtherPeers) {
  auto a = coreOnPort(1, 0);
  auto b = coreOnPort(2, 0);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(mapPeer(*a, 2, b->listenPort()), ERROR_NONE);
  ASSERT_EQ(mapPeer(*b, 1, a->listenPort()), ERROR_NONE);
  // Far longer than the test may take: were the silent peer awaited on the
  // send thread, nothing below could arrive in time.
  b->setHandshakeTimeoutMs(600000);
  ASSERT_EQ(a->perform(PERFORM_CORE_THREAD), ERROR_NONE);
  ASSERT_EQ(b->perform(PERFORM_CORE_THREAD), ERROR_NONE);

  platform::Socket silent = platform::openTcp();
  ASSERT_EQ(platform::connectWithin(silent, {kLoopback, b->listenPort()}, 2000), 0);

  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(send(*a, 1, 2, static_cast<uint16_t>(i)));
  EXPECT_TRUE(waitFor([&] { return b->parsedCount.load() == kCount; }, 20000)) << b->parsedCount.load();
  ASSERT_TRUE(send(*b, 2, 1, 77));
  EXPECT_TRUE(waitFor([&] { return a->parsedCount.load() == 1; }, 20000));
  // The silent connection is still being waited for, not dropped.
  EXPECT_EQ(platform::waitReadable(silent.handle(), 0), 0);

  a->stopCore();
  b->stopCore();
}

TEST_F(PathsLoopback, PeerThatGoesAwayAndComesBackIsReachedAgain) {
  const struct {
    const char* name;
    bool samePort;
    bool returnerSpeaksFirst;
  } cases[] = {
      {"same port, the other side speaks first", true, false},
      {"same port, the returning peer speaks first", true, true},
      {"new port, announced by connecting", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = coreOnPort(2, 0);
    auto a = coreOnPort(1, 0);
    ASSERT_TRUE(a && b);
    const uint16_t aPort = a->listenPort();
    ASSERT_EQ(mapPeer(*a, 2, b->listenPort()), ERROR_NONE);
    ASSERT_EQ(mapPeer(*b, 1, aPort), ERROR_NONE);
    ASSERT_EQ(a->perform(PERFORM_CORE_THREAD), ERROR_NONE);
    ASSERT_EQ(b->perform(PERFORM_CORE_THREAD), ERROR_NONE);
    ASSERT_TRUE(send(*a, 1, 2, 1));
    ASSERT_TRUE(waitFor([&] { return b->parsedCount.load() == 1; }));
    ASSERT_TRUE(send(*b, 2, 1, 2));
    ASSERT_TRUE(waitFor([&] { return a->parsedCount.load() == 1; }));

    // A goes away, and B notices.
    a->stopCore();
    a.reset();
    IDriver* bDriver = b->drivers().entries()[0].driver.get();
    ASSERT_TRUE(waitFor([&] { return !bDriver->has_open_subs(); }));
    // Someone else takes the sub-channel number A had: the returning peer's
    // connection gets another one, and B must follow it there.
    platform::Socket bystander;
    if (c.returnerSpeaksFirst) {
      b->setHandshakeTimeoutMs(600000);
      bystander = platform::openTcp();
      ASSERT_EQ(platform::connectWithin(bystander, {kLoopback, b->listenPort()}, 2000), 0);
      ASSERT_TRUE(waitFor([&] { return bDriver->has_open_subs(); }));
    }

    auto back = coreOnPort(1, c.samePort ? aPort : 0);
    ASSERT_TRUE(back);
    ASSERT_EQ(mapPeer(*back, 2, b->listenPort()), ERROR_NONE);
    ASSERT_EQ(back->perform(PERFORM_CORE_THREAD), ERROR_NONE);
    for (int round = 0; round < 2; ++round) {
      const int atB = b->parsedCount.load();
      const int atBack = back->parsedCount.load();
      if (c.returnerSpeaksFirst) {
        ASSERT_TRUE(send(*back, 1, 2, 10));
        EXPECT_TRUE(waitFor([&] { return b->parsedCount.load() == atB + 1; }, 10000)) << "round " << round;
        ASSERT_TRUE(send(*b, 2, 1, 11));
        EXPECT_TRUE(waitFor([&] { return back->parsedCount.load() == atBack + 1; }, 10000)) << "round " << round;
      } else {
        ASSERT_TRUE(send(*b, 2, 1, 11));
        EXPECT_TRUE(waitFor([&] { return back->parsedCount.load() == atBack + 1; }, 10000)) << "round " << round;
        ASSERT_TRUE(send(*back, 1, 2, 10));
        EXPECT_TRUE(waitFor([&] { return b->parsedCount.load() == atB + 1; }, 10000)) << "round " << round;
      }
    }
    // Nothing meant for A went to the bystander, nor was it cut off.
    if (bystander.valid()) {
      EXPECT_EQ(platform::waitReadable(bystander.handle(), 0), 0);
    }
    back->stopCore();
    b->stopCore();
  }
}
