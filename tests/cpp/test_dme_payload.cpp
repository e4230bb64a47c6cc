// Payload reads of the message classes against an in-memory driver.
#include <gtest/gtest.h>

#include "alloc_probe.h"
#include "dme/dme_dpf.h"
#include "dme/dme_dsr.h"
#include "dme/dme_lck.h"
#include "dme/dme_stream.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "dme_test_util.h"
#include "fake_driver.h"
#include "logger.h"

using namespace vexo;
using namespace vexo::test;

namespace {

// The tests expect a completion time of this base plus the origin DIN, as checked at the end of
// the first test.
constexpr uint64_t kClockBase = 1'000'000;

// Each test starts with IdleCounter reset, so its call count and total milliseconds cover only
// that test's waits. TearDown restores the payload maximum and log level that some tests change.
class PayloadTest : public testing::Test {
 protected:
  void SetUp() override { IdleCounter::reset(); }
  void TearDown() override {
    setMaxPayloadSize(kDefaultMaxPayloadSize);
    setLogLevel(LOG_INFO);
  }
  // A user decode object with a header announcing `declared` bytes.
  void announceUser(DME_USR& m, uint32_t declared, uint64_t origin = 0x0005000000000001ull) {
    // Field order is typeset, origin, destination, timestamp, declared size, reserved word, flags.
    // decodeHeader is handed the bytes after the two typeset bytes, because the typeset is set
    // separately.
    const Bytes h = cat({le({{0x10, 2}, {origin, 8}, {7, 8}, {0, 8}, {declared, 4}, {0, 4}, {0, 2}})});
    m.setTypeset(0x10);
    m.decodeHeader(h.data() + 2);
    // The hooks send the peer-clock lookup and the wait between attempts to test doubles, so no
    // real sleep happens and every wait is counted.
    m.setDecodeHooks(&clock, IdleCounter::wait);
  }
  void announceStream(DME_STREAM& m, uint16_t typeset, uint32_t announced) {
    Bytes h = le({{typeset, 2}, {0x77, 8}, {7, 8}, {0, 8}, {1, 4}, {2, 4}});
    // Only the data kind carries a payload length field. The open, ack and close headers go
    // straight from the sequence field to the flags.
    if (typeset == kTypesetStreamData) h = cat({h, le({{announced, 4}})});
    h = cat({h, le({{0, 2}})});
    m.setTypeset(typeset);
    m.decodeHeader(h.data() + 2);
    m.setDecodeHooks(&clock, IdleCounter::wait);
  }

  FakeDriver drv;
  FixedPeerClock clock{kClockBase};
};

TEST_F(PayloadTest, UserPayloadArrivingOneByteAtATime) {
  DME_USR m;
  announceUser(m, 1000);
  const Bytes data = pattern(1000);
  drv.deliver(0, data);
  // With a read segment of 1 the driver hands out one byte per read, so 1000 bytes take exactly
  // 1000 reads.
  drv.setReadSegment(1);
  EXPECT_EQ(m.decodePayload(&drv, 0), 1000u);
  EXPECT_EQ(m.getBytesReceived(), 1000u);
  ASSERT_EQ(m.getPayloadSize(), 1000u);
  EXPECT_EQ(Bytes(m.getPayloadBuffer(), m.getPayloadBuffer() + 1000), data);
  EXPECT_EQ(drv.readCalls, 1000);
  EXPECT_EQ(IdleCounter::calls, 0);  // delivering reads never use up attempts
  // Completion is the peer time of the origin.
  EXPECT_EQ(clock.lastDin, 0x0005000000000001ull);
  EXPECT_EQ(m.getCompletionTime(), kClockBase + 0x0005000000000001ull);
}

// Reads that deliver nothing use up the 50 attempts, 10 ms apart; a partial
// payload is dropped.
TEST_F(PayloadTest, UserPayloadThatNeverCompletes) {
  struct Case {
    size_t delivered;
    const char* log;
  };
  // The first case never delivers anything. The second delivers 4 of the 10 bytes on one read,
  // after which no read delivers.
  const Case cases[] = {
      {0, "Timeout while receiving DME_USR payload. Received 0 bytes out of 10\n"},
      {4, "Timeout while receiving DME_USR payload. Received 4 bytes out of 10\n"},
  };
  for (const Case& c : cases) {
    FakeDriver d;
    IdleCounter::reset();
    DME_USR m;
    announceUser(m, 10);
    d.deliver(0, pattern(c.delivered));
    uint32_t n = 1;
    const std::string log = captured([&] { n = m.decodePayload(&d, 0); });
    EXPECT_EQ(n, 0u);
    // 50 empty reads, each followed by a 10 ms wait, give 50 calls and 500 ms. The delivering
    // read, when there is one, adds one to the 50 read calls.
    EXPECT_EQ(IdleCounter::calls, 50);
    EXPECT_EQ(IdleCounter::totalMs, 500u);
    EXPECT_EQ(d.readCalls, 50 + (c.delivered ? 1 : 0));
    EXPECT_TRUE(contains(log, "[ERROR - "));
    EXPECT_TRUE(contains(log, "DME_USR::decodePayload] "));
    EXPECT_TRUE(contains(log, c.log)) << log;
    // On timeout the partial bytes are dropped and the received count goes back to 0.
    EXPECT_EQ(m.getPayloadSize(), 0u);
    EXPECT_EQ(m.getPayloadBuffer(), nullptr);
    EXPECT_EQ(m.getBytesReceived(), 0u);
  }
}

TEST_F(PayloadTest, UserPayloadOfZeroBytes) {
  DME_USR m;
  announceUser(m, 0);
  m.setReceiveTime(4242);
  // The two waiting bytes are left for whatever follows: a zero-length payload reads none of them,
  // and its completion time is the receive time.
  drv.deliver(0, {9, 9});
  EXPECT_EQ(m.decodePayload(&drv, 0), 0u);
  EXPECT_EQ(m.getCompletionTime(), 4242u);
  EXPECT_EQ(m.getPayloadBuffer(), nullptr);
  EXPECT_EQ(drv.readCalls, 0);
  EXPECT_EQ(drv.pending(0), 2u);
}

// A size announced above the maximum is refused before anything is
// allocated or read; the maximum itself is accepted.
TEST_F(PayloadTest, UserPayloadAboveTheMaximumIsRefused) {
  DME_USR m;
  announceUser(m, 0xFFFFFFFF);
  drv.deliver(0, pattern(64));
  resetLargestArrayNew();
  uint32_t n = 1;
  const std::string log = captured([&] { n = m.decodePayload(&drv, 0); });
  EXPECT_EQ(n, 0u);
  // The refusal comes before any allocation: no array of 4096 bytes or more is created, and the
  // driver is never read.
  EXPECT_LT(largestArrayNew(), 4096u);
  EXPECT_EQ(drv.readCalls, 0);
  EXPECT_EQ(m.getPayloadBuffer(), nullptr);
  EXPECT_TRUE(contains(log, "Refusing a payload of 4294967295 bytes, above the maximum of 16777216\n"));

  // With the maximum lowered to 64, exactly 64 is accepted. 65 is refused, and all 65 delivered
  // bytes stay unread on the channel.
  setMaxPayloadSize(64);
  EXPECT_EQ(maxPayloadSize(), 64u);
  DME_USR atMax;
  announceUser(atMax, 64);
  EXPECT_EQ(atMax.decodePayload(&drv, 0), 64u);
  DME_USR above;
  announceUser(above, 65);
  drv.deliver(0, pattern(65));
  captured([&] { EXPECT_EQ(above.decodePayload(&drv, 0), 0u); });
  EXPECT_EQ(drv.pending(0), 65u);
}

TEST_F(PayloadTest, UserCloneOwnsItsPayload) {
  auto src = std::make_unique<DME_USR>(9, uint16_t{0x20});
  const Bytes data = pattern(16);
  src->setPayload(data.data(), 16);
  src->setOrigin(3);
  auto c = src->clone();
  auto* copy = dynamic_cast<DME_USR*>(c.get());
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->getPayloadBuffer(), src->getPayloadBuffer());
  // Flipping the clone's first byte leaves the source unchanged, and destroying the clone leaves
  // the source's bytes readable.
  copy->getPayloadBuffer()[0] ^= 0xFF;
  EXPECT_EQ(src->getPayloadBuffer()[0], data[0]);
  c.reset();
  EXPECT_EQ(Bytes(src->getPayloadBuffer(), src->getPayloadBuffer() + 16), data);
  EXPECT_EQ(src->getOrigin(), 3u);
}

// Every stream read uses up one of 1000 attempts: a payload that needs more
// reads comes back short.
TEST_F(PayloadTest, StreamPayloadNeedingMoreThanTheAttempts) {
  DME_STREAM m;
  announceStream(m, kTypesetStreamData, 1500);
  drv.deliver(0, pattern(1500));
  drv.setReadSegment(1);
  // Each read uses one attempt whether or not it delivers. 1500 one-byte reads therefore stop at
  // 1000 bytes, while the declared size stays 1500.
  EXPECT_EQ(m.decodePayload(&drv, 0), 1000u);
  EXPECT_EQ(drv.readCalls, 1000);
  EXPECT_EQ(IdleCounter::calls, 0);
  EXPECT_EQ(m.declaredPayloadSize(), 1500u);

  // Within the attempts it completes.
  DME_STREAM ok;
  FakeDriver d2;
  announceStream(ok, kTypesetStreamData, 999);
  d2.deliver(0, pattern(999));
  d2.setReadSegment(1);
  EXPECT_EQ(ok.decodePayload(&d2, 0), 999u);
  EXPECT_EQ(Bytes(ok.getPayloadBuffer(), ok.getPayloadBuffer() + 999), pattern(999));
}

TEST_F(PayloadTest, StreamPayloadThatNeverArrives) {
  DME_STREAM m;
  announceStream(m, kTypesetStreamData, 8);
  uint32_t n = 1;
  const std::string log = captured([&] { n = m.decodePayload(&drv, 0); });
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(drv.readCalls, 1000);
  // All 1000 reads come back empty. A wait and a log line follow every empty read except the last,
  // which gives 999 waits of 100 ms (99900 ms) and log lines counting down from 999 to 1.
  EXPECT_EQ(IdleCounter::calls, 999);
  EXPECT_EQ(IdleCounter::totalMs, 99900u);
  EXPECT_EQ(countOf(log, "Read returned 0, attempts left: "), 999u);
  EXPECT_TRUE(contains(log, "Read returned 0, attempts left: 999\n"));
  EXPECT_TRUE(contains(log, "Read returned 0, attempts left: 1\n"));
  EXPECT_TRUE(contains(
      log, "Failed to read payload for DME_STREAM after multiple attempts. Remaining bytes: 8\n"));
  EXPECT_EQ(m.getPayloadBuffer(), nullptr);
}

TEST_F(PayloadTest, StreamKindsWithoutPayloadReadNothing) {
  // These kinds carry no payload, so the byte waiting on the channel is never read.
  for (uint16_t t : {kTypesetStreamOpen, kTypesetStreamAck, kTypesetStreamClose}) {
    DME_STREAM m;
    announceStream(m, t, 0);
    drv.deliver(0, {1});
    EXPECT_EQ(m.decodePayload(&drv, 0), 0u);
    EXPECT_EQ(m.getPayloadSize(), 0u);
    EXPECT_EQ(drv.readCalls, 0);
  }
}

// A reused decode object never passes the previous block off as the current.
TEST_F(PayloadTest, StreamDecodeObjectForgetsThePreviousBlock) {
  DME_STREAM m;
  announceStream(m, kTypesetStreamData, 4);
  drv.deliver(0, {1, 2, 3, 4});
  ASSERT_EQ(m.decodePayload(&drv, 0), 4u);
  // Announcing size 0 on the same object drops the buffer of the previous 4-byte block before any
  // decodePayload call.
  announceStream(m, kTypesetStreamData, 0);
  EXPECT_EQ(m.getPayloadBuffer(), nullptr);
  EXPECT_EQ(m.decodePayload(&drv, 0), 0u);
  EXPECT_EQ(m.declaredPayloadSize(), 0u);
  EXPECT_EQ(m.getPayloadSize(), 0u);
}

TEST_F(PayloadTest, StreamPayloadAboveTheMaximumIsRefused) {
  DME_STREAM m;
  announceStream(m, kTypesetStreamData, 0xFFFFFFFF);
  drv.deliver(0, pattern(64));
  resetLargestArrayNew();
  uint32_t n = 1;
  const std::string log = captured([&] { n = m.decodePayload(&drv, 0); });
  EXPECT_EQ(n, 0u);
  // As with user messages, the refusal happens before allocation and before any read.
  EXPECT_LT(largestArrayNew(), 4096u);
  EXPECT_EQ(drv.readCalls, 0);
  EXPECT_TRUE(contains(log, "DME_STREAM::decodePayload] "));
}

TEST_F(PayloadTest, StreamCloneOwnsItsBuffer) {
  DME_STREAM src(kTypesetStreamData, 1, 2, 3);
  const Bytes data = pattern(32);
  ASSERT_TRUE(src.setPayload(data.data(), 32));
  auto c = src.clone();
  auto* copy = dynamic_cast<DME_STREAM*>(c.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->getPayloadBuffer(), src.getPayloadBuffer());
  c.reset();
  EXPECT_EQ(Bytes(src.getPayloadBuffer(), src.getPayloadBuffer() + 32), data);
}

TEST_F(PayloadTest, LockRequestReadsItsKeyAnswerReadsNothing) {
  DME_LCK rq;
  rq.setTypeset(_VEXO_LCK_NODE_RQ);
  // The header is origin, destination and a one-byte key length of 14. The fifteenth delivered
  // byte, 0x55, must stay on the channel.
  const Bytes h = le({{1, 8}, {2, 8}, {14, 1}});
  rq.decodeHeader(h.data());
  drv.deliver(0, {'k', 'e', 'y', '-', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x55});
  drv.setReadSegment(3);  // the key may arrive in pieces
  EXPECT_EQ(rq.decodePayload(&drv, 0), 14u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rq.getKey()), "key-0123456789");
  EXPECT_EQ(drv.pending(0), 1u);  // the byte after the key is not taken

  DME_LCK ans;
  ans.setTypeset(kTypesetLockAnswer);
  const Bytes ha = le({{1, 8}, {2, 8}, {0, 1}});
  ans.decodeHeader(ha.data());
  // An answer announces a key length of 0, so its decode makes no read at all.
  const int before = drv.readCalls;
  EXPECT_EQ(ans.decodePayload(&drv, 0), 0u);
  EXPECT_EQ(drv.readCalls, before);
}

TEST_F(PayloadTest, ProbeDiscardsExactlyItsSize) {
  DME_DPF m;
  m.setTypeset(kTypesetDperfData);
  m.setDecodeHooks(&clock, IdleCounter::wait);
  const Bytes h = le({{0x62, 8}, {7, 8}, {0, 8}, {10000, 4}});
  m.decodeHeader(h.data());
  // The 10000 payload bytes are discarded through one flush request of exactly that size, leaving
  // the 3 extra bytes pending.
  drv.deliver(0, Bytes(10000 + 3, 0));
  EXPECT_EQ(m.decodePayload(&drv, 0), 10000u);
  ASSERT_EQ(drv.flushRequests.size(), 1u);
  EXPECT_EQ(drv.flushRequests[0], 10000u);
  EXPECT_EQ(drv.pending(0), 3u);
  EXPECT_EQ(m.getCompletionTime(), kClockBase + 0x62);

  // A discard that fails leaves completion time 0 and reports nothing read.
  FakeDriver strict;
  // Only 10 of the 10000 announced bytes are pending on this driver.
  strict.strictFlush = true;
  strict.deliver(0, Bytes(10, 0));
  EXPECT_EQ(m.decodePayload(&strict, 0), 0u);
  EXPECT_EQ(m.getCompletionTime(), 0u);
}

TEST_F(PayloadTest, DiscoveryOverAChannelReadsItsUri) {
  DME_DSR m;
  m.setTypeset(kTypesetDiscoveryJoin);
  // The length byte 5 covers "abcd" and its NUL, so 'z' stays pending even though reads come two
  // bytes at a time.
  const Bytes h = le({{1, 8}, {2, 8}, {5, 1}, {0, 1}});
  m.decodeHeader(h.data());
  drv.deliver(0, {'a', 'b', 'c', 'd', 0, 'z'});
  drv.setReadSegment(2);
  EXPECT_EQ(m.decodePayload(&drv, 0), 5u);
  EXPECT_STREQ(m.getUri(), "abcd");
  EXPECT_EQ(drv.pending(0), 1u);
}

}  // namespace
