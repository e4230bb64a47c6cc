// A driver slot freed because its peer left may carry the next connection at
// once. The core must let go of the old channel before that, or it reads the
// new peer's bytes (its auth header first) through the stale channel.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core_fixture.h"
#include "logger.h"
#include "protocols/auth_header.h"
#include "protocols/vexo_fixhb_v3.h"

using namespace vexo;
using namespace vexo::test;

namespace {

drv_Inet4* inet4Of(Core& core) {
  for (const auto& e : core.drivers().entries())
    if (auto* d = dynamic_cast<drv_Inet4*>(e.driver.get())) return d;
  return nullptr;
}

// The link key of the open channel to `din`, if there is one.
std::optional<LinkKey> openChannelTo(Core& core, uint64_t din) {
  for (uint32_t i = 0; i < core.pool().count(); ++i) {
    ChannelContext* ctx = core.pool().at(i);
    const std::optional<LinkKey> key = ctx ? ctx->linkKey() : std::nullopt;
    if (key && key->din == din) return key;
  }
  return std::nullopt;
}

struct LogOff {
  LogOff() { setLogLevel(LOG_OFF); }
  ~LogOff() { setLogLevel(LOG_INFO); }
};

// Peers that speak the wire format by hand through a bare driver, so the test
// decides when each byte leaves.
class HandPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server != nullptr);
    server->setAcceptPolicy(trust_all);
    serverDriver = inet4Of(*server);
    ASSERT_NE(serverDriver, nullptr);
    target = node_uri_t(_LINK_INET4, ("127.0.0.1:" + std::to_string(serverDriver->listen_port())).c_str());
    client.set_discovery_port(0);
    ASSERT_TRUE(client.init(&clientUri) && client.enable());
  }

  uint32_t connect() {
    uint32_t sub = 99;
    EXPECT_EQ(client.open_sub(&target, &sub), 0);
    return sub;
  }
  void sendAuth(uint32_t sub, uint64_t din) {
    uint8_t header[kAuthHeaderSize];
    buildAuthHeader(kNetSid, din, 1, header);
    ASSERT_EQ(client.write(sub, header, kAuthHeaderSize), static_cast<int32_t>(kAuthHeaderSize));
  }
  void sendUser(uint32_t sub, uint64_t from, uint16_t typeset) {
    ProtoVEXOFIXHBV3 proto(kServer, &client, sub, nullptr);
    auto m = userMessage(from, kServer, typeset, 20);
    ASSERT_TRUE(proto.protocolEncode(m.get()));
  }
  // Unthreaded steps of the server until `cond` holds.
  template <class F>
  bool stepUntil(F cond) {
    return waitFor([&] {
      server->sendStep();
      server->receiveStep();
      return cond();
    });
  }

  static constexpr uint64_t kServer = (2ull << 48) | 0x2;
  static constexpr uint64_t kFirst = (11ull << 48) | 0x2;
  static constexpr uint64_t kSecond = (12ull << 48) | 0x2;
  LogOff quiet;
  std::unique_ptr<TestCore> server = makeNetCore(2);
  drv_Inet4* serverDriver = nullptr;
  node_uri_t target;
  node_uri_t clientUri{_LINK_INET4, "127.0.0.1:0"};
  drv_Inet4 client{nullptr, 900};
};

}  // namespace

TEST_F(HandPeers, NewPeerInAFreedSlotIsNotReadByTheOldChannel) {
  const uint32_t c1 = connect();
  sendAuth(c1, kFirst);
  ASSERT_TRUE(stepUntil([&] { return openChannelTo(*server, kFirst).has_value(); }));
  const uint32_t slot = openChannelTo(*server, kFirst)->sub;
  sendUser(c1, kFirst, 1);
  ASSERT_TRUE(stepUntil([&] { return server->parsedCount.load() == 1; }));

  // The first peer leaves; the driver frees its slot.
  client.close_sub(c1);
  ASSERT_TRUE(waitFor([&] {
    server->sendStep();
    return serverDriver->native_handle(slot) < 0;
  }));
  EXPECT_FALSE(openChannelTo(*server, kFirst).has_value());

  // The second peer is accepted into the same slot before it says who it is.
  const uint32_t c2 = connect();
  ASSERT_TRUE(waitFor([&] {
    server->sendStep();
    return serverDriver->native_handle(slot) >= 0;
  }));
  sendAuth(c2, kSecond);
  ASSERT_TRUE(waitFor([&] { return serverDriver->bytes_available(slot) >= kAuthHeaderSize; }));
  // A receive pass while the header waits: nothing may take it.
  server->receiveStep();
  ASSERT_TRUE(stepUntil([&] { return openChannelTo(*server, kSecond).has_value(); }));
  EXPECT_EQ(openChannelTo(*server, kSecond)->sub, slot);

  sendUser(c2, kSecond, 2);
  ASSERT_TRUE(stepUntil([&] { return server->parsedCount.load() == 2; }));
  auto got = server->takeParsed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->getOrigin(), kFirst);
  EXPECT_EQ(got[1]->getOrigin(), kSecond);
  EXPECT_EQ(got[1]->getTypeset(), 2);
  EXPECT_FALSE(openChannelTo(*server, kFirst).has_value());
}

// A peer that connects, says nothing and leaves: its waiting handshake ends
// with it and does not close the next connection in the slot.
TEST_F(HandPeers, SilentPeerLeavingDoesNotTakeTheNextConnectionWithIt) {
  const uint32_t c1 = connect();
  ASSERT_TRUE(waitFor([&] {
    server->sendStep();
    return serverDriver->native_handle(0) >= 0;
  }));
  client.close_sub(c1);
  ASSERT_TRUE(waitFor([&] {
    server->sendStep();
    return serverDriver->native_handle(0) < 0;
  }));
  const uint32_t c2 = connect();
  ASSERT_TRUE(waitFor([&] {
    server->sendStep();
    return serverDriver->native_handle(0) >= 0;
  }));
  sendAuth(c2, kSecond);
  ASSERT_TRUE(stepUntil([&] { return openChannelTo(*server, kSecond).has_value(); }));
  sendUser(c2, kSecond, 3);
  ASSERT_TRUE(stepUntil([&] { return server->parsedCount.load() == 1; }));
  // The slot still carries the second peer.
  for (int i = 0; i < 20; ++i) server->sendStep();
  EXPECT_GE(serverDriver->native_handle(0), 0);
  EXPECT_TRUE(openChannelTo(*server, kSecond).has_value());
}

// Two real cores, one after the other, through the same slot of a third, with
// every engine thread running.
TEST(CoreSlotReuse, NextPeerInTheSameSlotIsServedAsItself) {
  LogOff quiet;
  auto server = makeNetCore(2);
  auto first = makeNetCore(3);
  auto second = makeNetCore(4);
  ASSERT_TRUE(server && first && second);
  server->setAcceptPolicy(trust_all);
  drv_Inet4* serverDriver = inet4Of(*server);
  const std::string serverUri = "127.0.0.1:" + std::to_string(serverDriver->listen_port());
  node_uri_t toServer(_LINK_INET4, serverUri.c_str());
  ASSERT_EQ(first->nodes().addNode(dinOf(2), &toServer, false), ERROR_NONE);
  ASSERT_EQ(second->nodes().addNode(dinOf(2), &toServer, false), ERROR_NONE);
  ASSERT_EQ(server->perform(PERFORM_CORE_THREAD), ERROR_NONE);
  ASSERT_EQ(first->perform(PERFORM_CORE_THREAD), ERROR_NONE);
  ASSERT_EQ(second->perform(PERFORM_CORE_THREAD), ERROR_NONE);

  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) first->enqueueDME(userMessage(dinOf(3), dinOf(2), 1, 40));
  ASSERT_TRUE(waitFor([&] { return server->parsedCount.load() == kCount; }));
  const std::optional<LinkKey> firstKey = openChannelTo(*server, dinOf(3));
  ASSERT_TRUE(firstKey.has_value());

  first->stopCore();  // its connection closes
  ASSERT_TRUE(waitFor([&] { return serverDriver->native_handle(firstKey->sub) < 0; }));

  for (int i = 0; i < kCount; ++i) second->enqueueDME(userMessage(dinOf(4), dinOf(2), 2, 40));
  ASSERT_TRUE(waitFor([&] { return server->parsedCount.load() == 2 * kCount; }));
  const std::optional<LinkKey> secondKey = openChannelTo(*server, dinOf(4));
  ASSERT_TRUE(secondKey.has_value());
  EXPECT_EQ(secondKey->sub, firstKey->sub);
  EXPECT_FALSE(openChannelTo(*server, dinOf(3)).has_value());

  // Replies reach the second peer over the channel it opened.
  server->enqueueDME(userMessage(dinOf(2), dinOf(4), 9, 8));
  ASSERT_TRUE(waitFor([&] { return second->parsedCount.load() == 1; }));

  server->stopCore();
  second->stopCore();
  auto got = server->takeParsed();
  ASSERT_EQ(got.size(), static_cast<size_t>(2 * kCount));
  for (int i = 0; i < 2 * kCount; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)]->getOrigin(), i < kCount ? dinOf(3) : dinOf(4)) << i;
  }
}
