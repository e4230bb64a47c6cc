// The fixed-header framing protocol against in-memory drivers.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "alloc_probe.h"
#include "dme/dme_ack.h"
#include "dme/dme_ats.h"
#include "dme/dme_dpf.h"
#include "dme/dme_dsr.h"
#include "dme/dme_ftc.h"
#include "dme/dme_lck.h"
#include "dme/dme_lct.h"
#include "dme/dme_net.h"
#include "dme/dme_stream.h"
#include "dme/dme_sys.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "dme_test_util.h"
#include "fake_driver.h"
#include "logger.h"
#include "platform/platform.h"
#include "protocols/vexo_fixhb_v3.h"

using namespace vexo;
using namespace vexo::test;

namespace {

// Used as the owner of every protocol and message built here, and every decoded message is
// expected to name it as its bridge.
constexpr uint64_t kOwner = 0x0009000000000abcull;
// The decode test expects each receive time to be this base plus the message's origin, so the
// small distinct origins in the builders below give each message its own stamp.
constexpr uint64_t kClockBase = 5'000'000;
using Maker = std::function<std::unique_ptr<DME>()>;

// Builds a user message of typeset 0x0042 with timestamp 77; the seed picks the payload pattern,
// so two senders with the same size can still be told apart byte for byte.
std::unique_ptr<DME> user(size_t payload, uint64_t origin = 0x0002000000000001ull, uint8_t seed = 1) {
  auto m = std::make_unique<DME_USR>(kOwner, uint16_t{0x0042});
  m->setOrigin(origin);
  m->setTimestamp(77);
  // A zero size sets no payload at all, which is why "user empty" encodes as its 36-byte header
  // alone.
  if (payload != 0) {
    const Bytes p = pattern(payload, seed);
    m->setPayload(p.data(), static_cast<uint32_t>(payload));
  }
  return m;
}
std::unique_ptr<DME> sys() {
  auto m = std::make_unique<DME_SYS>(kTypesetNodeFeatures, kOwner);
  m->setOrigin(3);
  m->setValue(5);
  return m;
}
std::unique_ptr<DME> ack() {
  auto m = std::make_unique<DME_ACK>(kTypesetAck, kOwner);
  m->setOrigin(4);
  // The checksum is computed before encoding, so the wire image the tests compare already carries
  // it.
  m->computeChecksum();
  return m;
}
std::unique_ptr<DME> lockRequest() {
  auto m = std::make_unique<DME_LCK>(_VEXO_LCK_NODE_RQ, kOwner);
  m->setOrigin(6);
  const uint8_t key[] = "10.0.0.1:4000";
  // The literal holds 14 bytes with its terminator; passing 13 leaves the terminator out, so the
  // encoded request is 19 + 13 bytes long.
  m->setKey(key, 13);
  return m;
}
std::unique_ptr<DME> lockAnswer() {
  auto m = std::make_unique<DME_LCK>(kTypesetLockAnswer, kOwner);
  m->setOrigin(6);
  return m;
}
std::unique_ptr<DME> probe(uint32_t size) {
  // The size becomes the payload length; for 10000 bytes the encode table expects a 30-byte
  // header, then 10000 = 7 × 1416 + 88, which gives seven full chunks and an 88-byte tail.
  auto m = std::make_unique<DME_DPF>(kTypesetDperfData, kOwner, size);
  m->setOrigin(8);
  return m;
}
std::unique_ptr<DME> streamData(size_t n) {
  auto m = std::make_unique<DME_STREAM>(kTypesetStreamData, kOwner, 1, 2);
  m->setOrigin(9);
  const Bytes p = pattern(n, 3);
  // The payload is seeded 3, unlike the user builder's default of 1.
  m->setPayload(p.data(), static_cast<uint32_t>(n));
  return m;
}
std::unique_ptr<DME> streamOpen() {
  auto m = std::make_unique<DME_STREAM>(kTypesetStreamOpen, kOwner, 1, 0);
  m->setOrigin(9);
  return m;
}
std::unique_ptr<DME> ats() {
  auto m = std::make_unique<DME_ATS>(_ATS_SYNC_STATE_STAGE_1, kOwner);
  m->setOrigin(10);
  m->setTimestamp(1234);
  return m;
}
std::unique_ptr<DME> net() {
  auto m = std::make_unique<DME_NET>(_NET_PARAM_RQ, kOwner);
  m->setOrigin(11);
  m->setSid(99);
  return m;
}
std::unique_ptr<DME> locate() {
  // Unlike the other builders, the typeset and destination are set after construction rather than
  // passed in.
  auto m = std::make_unique<DME_LCT>(12, 9);
  m->setTypeset(_VEXO_RQ_FETCH_DIN);
  m->setDestination(kOwner);
  m->setTarget(55);
  return m;
}
std::unique_ptr<DME> fetch() {
  auto m = std::make_unique<DME_FTC>(_VEXO_FETCHALL_RS, kOwner);
  m->setOrigin(13);
  m->setTtl(5);
  return m;
}
std::unique_ptr<DME> search() {
  auto m = std::make_unique<DME_DSR>(kTypesetDiscoverySearch);
  m->setOrigin(14);
  m->setSid(1);
  return m;
}

class ProtocolTest : public testing::Test {
 protected:
  // Each test starts from a counted idle wait, a fixed peer clock and a restarted protocol on the
  // fixture driver, so any sleep the protocol would take shows up in IdleCounter::calls.
  void SetUp() override {
    // Cleared first so a test asserting zero calls sees only its own waits.
    IdleCounter::reset();
    // Logging is off by default; tests that check a message raise the level and capture the output
    // themselves.
    setLogLevel(LOG_OFF);
    proto = std::make_unique<ProtoVEXOFIXHBV3>(kOwner, &drv, 0, &context);
    proto->setIdleWait(IdleCounter::wait);
    proto->setPeerClock(&clock);
    proto->protocolRestart();
  }
  void TearDown() override { setLogLevel(LOG_INFO); }

  // Encodes m with a separate protocol and returns its bytes.
  static Bytes onWire(DME& m, uint32_t mtu = 1416) {
    FakeDriver d(mtu);
    ProtoVEXOFIXHBV3 p(kOwner, &d, 0, nullptr);
    EXPECT_TRUE(p.protocolEncode(&m));
    return d.written(0);
  }

  FakeDriver drv;
  int context = 0;
  FixedPeerClock clock{kClockBase};
  std::unique_ptr<ProtoVEXOFIXHBV3> proto;
};

TEST_F(ProtocolTest, StoresWhatItWasGiven) {
  EXPECT_EQ(proto->getOwner(), kOwner);
  EXPECT_EQ(proto->getDriver(), &drv);
  EXPECT_EQ(proto->getSub(), 0u);
  EXPECT_EQ(proto->getContext(), &context);
  // The buffer size follows the driver's MTU, here the fake driver's default of 1416.
  EXPECT_EQ(proto->getBufferSize(), 1416u);
  // No message exists until a header has been decoded.
  EXPECT_EQ(proto->protocolGetDME(), nullptr);
}

struct EncodeCase {
  const char* name;
  Maker make;
  // The length of each driver write call, in the order the calls are made.
  std::vector<size_t> writes;
};

// Each message leaves as its header write followed by MTU-sized chunks, and
// the bytes are exactly the message's wire image.
TEST_F(ProtocolTest, EncodeCutsPayloadsIntoMtuChunks) {
  // For example, user 3000 is a 36-byte header followed by 3000 = 2 × 1416 + 168, that is two full
  // chunks and a 168-byte tail; a payload of exactly one MTU adds no empty tail.
  const EncodeCase cases[] = {
      {"user 3000", [] { return user(3000); }, {36, 1416, 1416, 168}},
      {"user empty", [] { return user(0); }, {36}},
      {"user one mtu", [] { return user(1416); }, {36, 1416}},
      {"features", sys, {32}},
      {"ack", ack, {28}},
      {"sync", ats, {34}},
      {"net", net, {34}},
      {"locate", locate, {55}},
      {"fetch", fetch, {44}},
      {"lock request", lockRequest, {19 + 13}},
      {"lock answer", lockAnswer, {19}},
      {"probe 10000", [] { return probe(10000); }, {30, 1416, 1416, 1416, 1416, 1416, 1416, 1416, 88}},
      {"probe empty", [] { return probe(0); }, {30}},
      {"stream 3000", [] { return streamData(3000); }, {40, 1416, 1416, 168}},
      {"stream open", streamOpen, {36}},
  };
  for (const EncodeCase& c : cases) {
    FakeDriver d(1416);
    ProtoVEXOFIXHBV3 p(kOwner, &d, 0, nullptr);
    auto m = c.make();
    ASSERT_TRUE(p.protocolEncode(m.get())) << c.name;
    std::vector<size_t> sizes;
    for (const auto& w : d.writes(0)) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writes) << c.name;
    // Besides the cut, the concatenated bytes must match the message's own wire image.
    EXPECT_EQ(d.written(0), wireImage(*m)) << c.name;
    // Only the last piece of a message releases it to the wire.
    std::vector<bool> more(c.writes.size(), true);
    more.back() = false;
    EXPECT_EQ(d.moreFlags(0), more) << c.name;
  }
}

TEST_F(ProtocolTest, EncodeFollowsASmallMtu) {
  FakeDriver d(512);
  ProtoVEXOFIXHBV3 p(kOwner, &d, 0, nullptr);
  // The buffer size shrinks with the driver: 1100 = 2 × 512 + 76, so header, two full chunks and a
  // 76-byte tail make four writes.
  EXPECT_EQ(p.getBufferSize(), 512u);
  auto m = user(1100);
  ASSERT_TRUE(p.protocolEncode(m.get()));
  ASSERT_EQ(d.writes(0).size(), 4u);
  EXPECT_EQ(d.writes(0)[3].size(), 76u);
  // A lock request with the longest key still fits the buffers of a driver
  // whose MTU is smaller than that header.
  FakeDriver tiny(16);
  ProtoVEXOFIXHBV3 t(kOwner, &tiny, 0, nullptr);
  DME_LCK big(_VEXO_LCK_NODE_RQ, kOwner);
  const Bytes key(255, 'k');
  big.setKey(key.data(), key.size());
  ASSERT_TRUE(t.protocolEncode(&big));
  // Only the total is checked: 19 header bytes plus the 255-byte key, well beyond the 16-byte MTU.
  EXPECT_EQ(tiny.written(0).size(), 19u + 255u);
}

// A driver whose n-th write comes up short.
class ShortWriteDriver : public FakeDriver {
 public:
  // failingWrite counts write calls from 1.
  explicit ShortWriteDriver(int failingWrite) : failingWrite_(failingWrite) {}
  int32_t write(uint32_t sub, const uint8_t* data, uint32_t len) override {
    const int32_t r = FakeDriver::write(sub, data, len);
    // FakeDriver still records the bytes, so the failing write appears in writes(); only the
    // reported count is one short.
    return ++count_ == failingWrite_ ? r - 1 : r;
  }

 private:
  int failingWrite_;
  int count_ = 0;
};

TEST_F(ProtocolTest, EncodeReportsEveryFailedWrite) {
  struct Case {
    const char* name;
    Maker make;
    int failingWrite;
    const char* log;
  };
  // For user 3000 the first write is the header, the second and third are the 1416-byte chunks and
  // the fourth is the 168-byte tail, which gives each case its failing index.
  const Case cases[] = {
      {"user header", [] { return user(10); }, 1, "Failed to send header\n"},
      {"user chunk", [] { return user(3000); }, 3, "Failed to send 1416 bytes of the payload\n"},
      {"user last chunk", [] { return user(3000); }, 4, "Failed to send 168 bytes of the payload\n"},
      {"features", sys, 1, "Failed to send header\n"},
      {"probe chunk", [] { return probe(5000); }, 2, "Failed to send DPF payload chunk\n"},
      {"stream chunk", [] { return streamData(2000); }, 3, "Failed to send STREAM payload chunk\n"},
      // Headers whose write count used to go unchecked.
      {"lock", lockRequest, 1, "Failed to send header\n"},
      {"probe header", [] { return probe(5000); }, 1, "Failed to send header\n"},
      {"stream header", [] { return streamData(2000); }, 1, "Failed to send header\n"},
  };
  // Raised so that the failure messages reach the captured output.
  setLogLevel(LOG_INFO);
  for (const Case& c : cases) {
    ShortWriteDriver d(c.failingWrite);
    ProtoVEXOFIXHBV3 p(kOwner, &d, 0, nullptr);
    auto m = c.make();
    bool ok = true;
    const std::string log = captured([&] { ok = p.protocolEncode(m.get()); });
    EXPECT_FALSE(ok) << c.name;
    // The number of writes equals the failing index, so nothing is sent after the short write.
    EXPECT_EQ(d.writes(0).size(), static_cast<size_t>(c.failingWrite)) << c.name;  // stops at once
    EXPECT_TRUE(contains(log, "ProtoVEXOFIXHBV3::protocolEncode] ")) << c.name;
    EXPECT_TRUE(contains(log, c.log)) << c.name << ": " << log;
  }
}

TEST_F(ProtocolTest, EncodeOnADisabledDriver) {
  // With the driver disabled, encode must fail before writing and log why.
  drv.setEnabled(false);
  auto m = user(10);
  setLogLevel(LOG_INFO);
  bool ok = true;
  const std::string log = captured([&] { ok = proto->protocolEncode(m.get()); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(log, "Driver not active\n"));
  EXPECT_TRUE(drv.writes(0).empty());
}

// The receiver picks the layout from the typeset, so a class that does not
// match it never reaches the wire.
TEST_F(ProtocolTest, EncodeRefusesAClassForeignToItsTypeset) {
  // A user class carrying the ack typeset, and a system class carrying the stream typeset below,
  // are both refused before any write.
  DME_USR wrong(kOwner, kTypesetAck);
  EXPECT_FALSE(proto->protocolEncode(&wrong));
  DME_SYS alsoWrong(kTypesetStreamData, kOwner);
  EXPECT_FALSE(proto->protocolEncode(&alsoWrong));
  EXPECT_TRUE(drv.writes(0).empty());
}

struct DecodeCase {
  const char* name;
  Maker make;
};

// The order matters: the decode test expects entry i to come back with dmeCategoryOf equal to i.
const DecodeCase kOnePerCategory[] = {
    {"user", [] { return user(1000); }},
    {"sync", ats},
    {"search", search},
    {"locate", locate},
    {"net", net},
    {"lock", lockRequest},
    {"probe", [] { return probe(3000); }},
    {"stream", [] { return streamData(700); }},
    {"features", sys},
    {"ack", ack},
    {"fetch", fetch},
};

// Messages of every kind back to back, delivered one byte per read, come
// off the channel whole and in order, each naming the channel's peer as its
// bridge and stamped with its origin's peer time.
TEST_F(ProtocolTest, DecodesBackToBackMessagesDeliveredByteByByte) {
  std::vector<Bytes> images;
  for (const DecodeCase& c : kOnePerCategory) {
    auto m = c.make();
    images.push_back(wireImage(*m));
    // All eleven images are queued back to back on sub-channel 0 before any decoding starts.
    drv.deliver(0, onWire(*m));
  }
  // One byte per read forces the protocol to assemble every header and payload across many reads.
  drv.setReadSegment(1);
  for (size_t i = 0; i < std::size(kOnePerCategory); ++i) {
    SCOPED_TRACE(kOnePerCategory[i].name);
    ASSERT_TRUE(proto->protocolDecodeHeader());
    DME* m = proto->protocolGetDME();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dmeCategoryOf(*m), i);
    EXPECT_EQ(m->getBridge(), kOwner);
    EXPECT_EQ(m->getReceiveTime(), kClockBase + m->getOrigin());
    ASSERT_TRUE(proto->protocolDecodePayload());
    EXPECT_EQ(wireImage(*m), images[i]);
  }
  EXPECT_EQ(drv.pending(0), 0u);
  // Even byte by byte, the protocol never sleeps waiting for the rest.
  EXPECT_EQ(IdleCounter::calls, 0);
  EXPECT_FALSE(proto->framingError());
  EXPECT_FALSE(proto->protocolDecodeHeader());  // nothing left
}

TEST_F(ProtocolTest, AcknowledgementNeedsNoPayloadRead) {
  auto a = ack();
  drv.deliver(0, onWire(*a));
  ASSERT_TRUE(proto->protocolDecodeHeader());
  EXPECT_NE(dynamic_cast<DME_ACK*>(proto->protocolGetDME()), nullptr);
  // Taken after the header, so any read the ack's payload step made would show as a difference.
  const int reads = drv.readCalls;
  EXPECT_TRUE(proto->protocolDecodePayload());
  EXPECT_EQ(drv.readCalls, reads);
}

TEST_F(ProtocolTest, NothingToReadIsNoError) {
  EXPECT_FALSE(proto->protocolDecodeHeader());
  EXPECT_LE(drv.readCalls, 1);  // one look, no waiting
  EXPECT_FALSE(proto->framingError());
  EXPECT_FALSE(proto->protocolDecodePayload());  // no header decoded
}

TEST_F(ProtocolTest, PayloadCutShortIsAFramingError) {
  const Bytes wire = onWire(*user(10));
  // The 36-byte header plus only 4 of the 10 payload bytes.
  drv.deliver(0, Bytes(wire.begin(), wire.begin() + 36 + 4));
  // Missing bytes are waited for without blocking: no header yet, no error.
  EXPECT_FALSE(proto->protocolDecodeHeader());
  EXPECT_FALSE(proto->framingError());
  EXPECT_EQ(IdleCounter::calls, 0);
  // Once the payload has stalled for longer than the patience, it never comes.
  proto->setPatienceMs(0);
  setLogLevel(LOG_INFO);
  bool ok = true;
  const std::string log = captured([&] { ok = proto->protocolDecodeHeader(); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(log, "ProtoVEXOFIXHBV3::protocolDecodePayload] "));
  EXPECT_TRUE(contains(
      log, "Size-mismatch while decoding the payload. Size mismatch: expected 10, received 4\n"));
  EXPECT_TRUE(contains(log, "PROTOCOL OWNER: " + std::to_string(kOwner) + "\n"));  // it reset
  EXPECT_TRUE(proto->framingError());

  // The stream has lost its framing: whatever follows is not decoded ...
  drv.deliver(0, onWire(*sys()));
  EXPECT_FALSE(proto->protocolDecodeHeader());
  EXPECT_TRUE(proto->framingError());
  // ... until the owner resets the channel.
  EXPECT_TRUE(proto->protocolReset());
  EXPECT_FALSE(proto->framingError());
  EXPECT_TRUE(proto->protocolDecodeHeader());
}

TEST_F(ProtocolTest, OversizedAnnouncementIsAFramingErrorWithoutAllocation) {
  // A header-only user message; the test treats offsets 26 to 29 as its 32-bit payload length.
  Bytes wire = onWire(*user(0));
  wire[26] = wire[27] = wire[28] = wire[29] = 0xFF;  // 0xFFFFFFFF bytes announced
  drv.deliver(0, wire);
  // Trailing bytes that must never be taken for the announced payload.
  drv.deliver(0, pattern(100));
  resetLargestArrayNew();
  // Refused as soon as the header is read, without waiting for the payload.
  EXPECT_FALSE(proto->protocolDecodeHeader());
  // No array larger than the channel's receive buffer may be allocated for the announced size.
  EXPECT_LE(largestArrayNew(), kReceiveBufferBytes);  // the channel's own buffer only
  EXPECT_TRUE(proto->framingError());
}

TEST_F(ProtocolTest, HeaderCutShortIsAFramingError) {
  struct Case {
    const char* name;
    size_t delivered;
    const char* log;
  };
  const Case cases[] = {
      {"typeset split", 1, "Header cut short. Received 1 bytes out of 2\n"},
      {"body missing", 12, "Header cut short. Received 12 bytes out of 36\n"},
  };
  for (const Case& c : cases) {
    // A fresh driver and protocol per case keep one case's framing error from reaching the next.
    FakeDriver d;
    ProtoVEXOFIXHBV3 p(kOwner, &d, 0, nullptr);
    p.setIdleWait(IdleCounter::wait);
    IdleCounter::reset();
    const Bytes wire = onWire(*user(0));
    d.deliver(0, Bytes(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(c.delivered)));
    EXPECT_FALSE(p.protocolDecodeHeader()) << c.name;
    EXPECT_FALSE(p.framingError()) << c.name;  // still waiting
    p.setPatienceMs(0);
    setLogLevel(LOG_INFO);
    bool ok = true;
    const std::string log = captured([&] { ok = p.protocolDecodeHeader(); });
    // Silenced again so the next case's first, still-waiting decode logs nothing.
    setLogLevel(LOG_OFF);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(p.framingError()) << c.name;
    EXPECT_EQ(IdleCounter::calls, 0) << c.name;  // never slept
    EXPECT_TRUE(contains(log, c.log)) << c.name << ": " << log;
  }
}

// A message whose rest arrives late is kept in part and completed by a later
// read, without anyone waiting for it.
TEST_F(ProtocolTest, MessageWhoseRestArrivesLate) {
  struct Case {
    const char* name;
    size_t first;  // bytes in the first piece
  };
  const Bytes whole = onWire(*user(100));
  // The split falls inside the typeset, inside the 36-byte header, or 50 bytes into the 100-byte
  // payload.
  for (const Case& c : {Case{"typeset split", 1}, Case{"header split", 20}, Case{"payload split", 36 + 50}}) {
    FakeDriver d;
    ProtoVEXOFIXHBV3 p(kOwner, &d, 0, nullptr);
    p.setIdleWait(IdleCounter::wait);
    IdleCounter::reset();
    d.deliver(0, Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.first)));
    EXPECT_FALSE(p.protocolDecodeHeader()) << c.name;
    EXPECT_FALSE(p.framingError()) << c.name;
    d.deliver(0, Bytes(whole.begin() + static_cast<ptrdiff_t>(c.first), whole.end()));
    // The second piece completes the message on the next call, with no idle wait in between.
    ASSERT_TRUE(p.protocolDecodeHeader()) << c.name;
    ASSERT_TRUE(p.protocolDecodePayload()) << c.name;
    EXPECT_EQ(wireImage(*p.protocolGetDME()), whole) << c.name;
    EXPECT_EQ(IdleCounter::calls, 0) << c.name;
  }
}

TEST_F(ProtocolTest, ResetMakesTheOwnerEveryBridge) {
  for (const DecodeCase& c : kOnePerCategory) drv.deliver(0, onWire(*c.make()));
  for (size_t i = 0; i < std::size(kOnePerCategory); ++i) {
    ASSERT_TRUE(proto->protocolDecodeHeader());
    DME* m = proto->protocolGetDME();
    EXPECT_EQ(m->getBridge(), kOwner);
    m->setBridge(1);  // a consumer scribbling on the decode object
    // Resetting the channel restores the owner as the bridge of the decode object.
    proto->protocolReset();
    EXPECT_EQ(m->getBridge(), kOwner);
    // The payload is never read here, so it is flushed by its declared size to line up the next
    // header.
    drv.flush(0, m->declaredPayloadSize());
  }
}

// Dropping a message takes its unread payload off the wire, so the next
// header is found where it starts.
TEST_F(ProtocolTest, DiscardSkipsTheUnreadPayload) {
  // The cases cover large, medium and key-only payloads, and an ack that has none.
  const DecodeCase cases[] = {
      {"user", [] { return user(3000); }},
      {"stream", [] { return streamData(500); }},
      {"probe", [] { return probe(2000); }},
      {"lock", lockRequest},
      {"ack", ack},
  };
  for (const DecodeCase& c : cases) {
    FakeDriver d;
    ProtoVEXOFIXHBV3 p(kOwner, &d, 0, nullptr);
    d.deliver(0, onWire(*c.make()));
    // A features message follows each one, so finding it proves the skip landed exactly on its
    // header.
    d.deliver(0, onWire(*sys()));
    ASSERT_TRUE(p.protocolDecodeHeader()) << c.name;
    EXPECT_TRUE(p.discardPayload()) << c.name;
    ASSERT_TRUE(p.protocolDecodeHeader()) << c.name;
    EXPECT_EQ(p.protocolGetDME()->getTypeset(), kTypesetNodeFeatures) << c.name;
    EXPECT_FALSE(p.framingError()) << c.name;
  }
  // Nothing is due once the payload was read.
  drv.deliver(0, onWire(*user(10)));
  ASSERT_TRUE(proto->protocolDecodeHeader());
  ASSERT_TRUE(proto->protocolDecodePayload());
  EXPECT_TRUE(proto->discardPayload());
  // Once the payload has been read, discarding asks the driver to flush nothing.
  EXPECT_TRUE(drv.flushRequests.empty());
}

// A header is handed out only with its whole payload behind it, so dropping
// a message never has to wait for the rest of it.
TEST_F(ProtocolTest, DiscardNeverWaitsForTheRest) {
  drv.strictFlush = true;
  const Bytes wire = onWire(*user(100));
  drv.deliver(0, Bytes(wire.begin(), wire.begin() + 36 + 50));
  // 36 + 50 of the 136 bytes: the header is held back until its payload is complete.
  EXPECT_FALSE(proto->protocolDecodeHeader());
  drv.deliver(0, Bytes(wire.begin() + 36 + 50, wire.end()));
  drv.deliver(0, onWire(*sys()));
  ASSERT_TRUE(proto->protocolDecodeHeader());
  EXPECT_TRUE(proto->discardPayload());
  // The payload was already buffered, so discarding needs no flush from the driver.
  EXPECT_TRUE(drv.flushRequests.empty());
  ASSERT_TRUE(proto->protocolDecodeHeader());
  EXPECT_EQ(proto->protocolGetDME()->getTypeset(), kTypesetNodeFeatures);
  EXPECT_FALSE(proto->framingError());
}

TEST_F(ProtocolTest, FlagsAccumulateOnTheChannel) {
  auto first = user(0);
  // Only the first message requests an acknowledgement, yet the second reports it, because the
  // flag is kept on the channel.
  first->setFlags(kDmeFlagAckRequest);
  drv.deliver(0, onWire(*first));
  drv.deliver(0, onWire(*user(0)));
  ASSERT_TRUE(proto->protocolDecodeHeader());
  ASSERT_TRUE(proto->protocolDecodePayload());
  ASSERT_TRUE(proto->protocolDecodeHeader());
  EXPECT_TRUE(proto->protocolGetDME()->ackRequested());
}

TEST_F(ProtocolTest, WithoutAPeerClockTheCoreClockStamps) {
  // No setPeerClock here, so the stamp must fall between the two core clock readings around the
  // decode.
  ProtoVEXOFIXHBV3 p(kOwner, &drv, 0, nullptr);
  drv.deliver(0, onWire(*user(0)));
  const uint64_t before = platform::nowMs();
  ASSERT_TRUE(p.protocolDecodeHeader());
  const uint64_t after = platform::nowMs();
  EXPECT_GE(p.protocolGetDME()->getReceiveTime(), before);
  EXPECT_LE(p.protocolGetDME()->getReceiveTime(), after);
}

TEST_F(ProtocolTest, DecodedMessageCloneOutlivesTheNextDecode) {
  // Same size, different origins and seeds, so the two images are sure to differ.
  drv.deliver(0, onWire(*user(64, 0x0002000000000001ull, 1)));
  drv.deliver(0, onWire(*user(64, 0x0002000000000002ull, 9)));
  ASSERT_TRUE(proto->protocolDecodeHeader());
  ASSERT_TRUE(proto->protocolDecodePayload());
  // The clone must keep its own copy while the decode object is reused for the next message.
  auto kept = proto->protocolGetDME()->clone();
  const Bytes image = wireImage(*kept);
  ASSERT_TRUE(proto->protocolDecodeHeader());
  ASSERT_TRUE(proto->protocolDecodePayload());
  EXPECT_EQ(wireImage(*kept), image);
  EXPECT_NE(wireImage(*proto->protocolGetDME()), image);
}

// A driver that several threads may write to; each write is appended whole
// and the writer yields in between, inviting another thread in.
class SharedDriver : public FakeDriver {
 public:
  // Each write is appended whole under the lock; the yield comes after the lock is released so
  // another writer can slip in between the pieces of a message.
  int32_t write(uint32_t, const uint8_t* data, uint32_t len) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stream_.insert(stream_.end(), data, data + len);
    }
    std::this_thread::yield();
    return static_cast<int32_t>(len);
  }
  // Returns a copy taken under the lock.
  Bytes stream() {
    std::lock_guard<std::mutex> lock(mu_);
    return stream_;
  }

 private:
  std::mutex mu_;
  Bytes stream_;
};

// Two threads encoding on one instance (the send thread and a reply from the
// receive thread) never mix their bytes: every message decodes whole.
TEST_F(ProtocolTest, ConcurrentEncodesNeverInterleave) {
  SharedDriver out;
  ProtoVEXOFIXHBV3 sender(kOwner, &out, 0, nullptr);
  constexpr int kPerThread = 200;
  // Each thread sends sizes 3000, 3001 and so on, so the receiver can check both the order and the
  // content per origin.
  auto send = [&](uint64_t origin, uint8_t seed) {
    for (int i = 0; i < kPerThread; ++i) {
      auto m = user(3000 + static_cast<size_t>(i), origin, seed);
      // An ASSERT here ends only this lambda, and with it that thread's loop.
      ASSERT_TRUE(sender.protocolEncode(m.get()));
    }
  };
  std::thread a(send, 0x0001000000000001ull, 1);
  std::thread b(send, 0x0002000000000002ull, 100);
  a.join();
  b.join();

  FakeDriver in;
  in.deliver(0, out.stream());
  ProtoVEXOFIXHBV3 receiver(kOwner, &in, 0, nullptr);
  receiver.setIdleWait(IdleCounter::wait);
  int next[2] = {0, 0};
  for (int i = 0; i < 2 * kPerThread; ++i) {
    ASSERT_TRUE(receiver.protocolDecodeHeader()) << i;
    ASSERT_TRUE(receiver.protocolDecodePayload()) << i;
    auto* m = dynamic_cast<DME_USR*>(receiver.protocolGetDME());
    ASSERT_NE(m, nullptr);
    // The origin tells which thread sent the message; next[who] is that thread's expected
    // position.
    const int who = m->getOrigin() == 0x0001000000000001ull ? 0 : 1;
    const size_t size = 3000 + static_cast<size_t>(next[who]++);
    const Bytes expected = pattern(size, who == 0 ? 1 : 100);
    ASSERT_EQ(m->getPayloadSize(), size) << i;
    // The payload must match the sender's seed pattern exactly, which shows no other thread's
    // chunk was mixed in.
    ASSERT_EQ(Bytes(m->getPayloadBuffer(), m->getPayloadBuffer() + size), expected) << i;
  }
  // Every byte was consumed, and each thread's 200 messages were all found.
  EXPECT_EQ(in.pending(0), 0u);
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

}  // namespace
