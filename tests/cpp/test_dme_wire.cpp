// Header layouts, categories and round trips of every message class.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <typeinfo>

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

using namespace vexo;
using namespace vexo::test;

namespace {

using Maker = std::function<std::unique_ptr<DME>()>;

// Fourteen characters plus the literal's NUL. Only the 14 go on the wire, matching the length byte
// 14 in the lock request image.
const uint8_t kKey14[] = "0123456789abcd";

// Each builder gives every field its class puts on the wire a distinct value, so a field written
// at the wrong offset shows up in the byte image.
std::unique_ptr<DME> userMessage() {
  auto m = std::make_unique<DME_USR>(7, uint16_t{0x0010});
  m->setOrigin(5);
  m->setTimestamp(0x0102030405060708ull);
  const uint8_t p[] = {0xA1, 0xA2, 0xA3};
  m->setPayload(p, 3);
  m->setFlags(1);
  return m;
}

std::unique_ptr<DME> ack() {
  auto m = std::make_unique<DME_ACK>(kTypesetAck, 2);
  m->setOrigin(1);
  m->computeChecksum();
  return m;
}

std::unique_ptr<DME> features() {
  auto m = std::make_unique<DME_SYS>(kTypesetNodeFeatures, 0x22);
  m->setOrigin(0x11);
  m->setTimestamp(0x33);
  m->setValue(5);
  m->setFlags(0xBEEF);
  return m;
}

std::unique_ptr<DME> lockRequest() {
  auto m = std::make_unique<DME_LCK>(_VEXO_LCK_NODE_RQ, 0x0202);
  m->setOrigin(0x0101);
  m->setTimestamp(0x99);  // not carried
  m->setKey(kKey14, 14);
  return m;
}

std::unique_ptr<DME> lockAnswer() {
  auto m = std::make_unique<DME_LCK>(kTypesetLockAnswer, 0x0101);
  m->setOrigin(0x0202);
  return m;
}

std::unique_ptr<DME> stream(uint16_t typeset, const Bytes& payload = {}) {
  auto m = std::make_unique<DME_STREAM>(typeset, 0x44, 3, 9);
  m->setOrigin(0x55);
  m->setTimestamp(0x66);
  m->setFlags(0x0101);
  // With an empty payload setPayload is not called, which the open, ack and close builders rely
  // on.
  if (!payload.empty()) m->setPayload(payload.data(), static_cast<uint32_t>(payload.size()));
  return m;
}

std::unique_ptr<DME> join(const char* uri) {
  auto m = std::make_unique<DME_DSR>(kTypesetDiscoveryJoin);
  m->setOrigin(0x1234);
  m->setSid(0xABCD);
  m->setUri(uri);
  return m;
}

std::unique_ptr<DME> locate() {
  auto m = std::make_unique<DME_LCT>(0x0102, 9);
  // The constructor takes origin and TTL, as FromOriginAndTtlDefaults shows. Typeset and the
  // remaining fields are set afterwards.
  m->setTypeset(_VEXO_RT_FETCH_DIN);
  m->setDestination(0x0304);
  m->setTimestamp(0x0506);
  m->setRequester(0x0708);
  m->setTarget(0x090A);
  m->setMinThroughput(0x0B0C0D0E);
  m->setMaxDelay(0x0F10);
  m->setLinkMask(0x14);
  return m;
}

std::unique_ptr<DME> fetch() {
  auto m = std::make_unique<DME_FTC>(_VEXO_FETCHALL_RQ, 0x77);
  m->setOrigin(0x88);
  m->setTimestamp(0x99);
  m->setRequester(0x88);
  m->setSid(0x5);
  m->setTtl(5);
  m->setRequestId(42);
  return m;
}

std::unique_ptr<DME> network() {
  auto m = std::make_unique<DME_NET>(_NET_PARAM_RS, 0x31);
  m->setOrigin(0x32);
  m->setTimestamp(0x33);
  m->setSid(0x0001000000000034ull);
  return m;
}

std::unique_ptr<DME> atsStage(uint16_t t) {
  auto m = std::make_unique<DME_ATS>(t, 0x41);
  m->setOrigin(0x42);
  m->setTimestamp(0x43);
  return m;
}

std::unique_ptr<DME> probe(uint32_t size) {
  auto m = std::make_unique<DME_DPF>(kTypesetDperfData, 0x61, size);
  m->setOrigin(0x62);
  m->setTimestamp(0x63);
  return m;
}

std::unique_ptr<DME> search() {
  auto m = std::make_unique<DME_DSR>(kTypesetDiscoverySearch);
  m->setOrigin(0x71);
  m->setSid(0x72);
  return m;
}

std::unique_ptr<DME> response() {
  auto m = std::make_unique<DME_DSR>(kTypesetDiscoveryResponse);
  m->setOrigin(0x81);
  m->setSid(0x82);
  return m;
}

// The common 26-byte start shared by many images below: typeset, origin, destination and
// timestamp, all little-endian.
Bytes prefix(uint16_t t, uint64_t origin, uint64_t dest, uint64_t ts) {
  return le({{t, 2}, {origin, 8}, {dest, 8}, {ts, 8}});
}

// One parameter: a case name, a builder, the exact bytes it must encode to, and optionally a
// decode object to use instead of the category's own.
struct WireCase {
  const char* name;
  Maker make;
  Bytes expected;
  // Decode object when the category's would not do: a discovery response
  // only ever arrives as a datagram, its typeset maps to DME_SYS.
  Maker decoder = nullptr;
};

// Exact wire images of the message kinds.
const WireCase kWireCases[] = {
    {"user message",
     userMessage,
     {0x10, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x07, 0x06, 0x05,
      0x04, 0x03, 0x02, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xA1, 0xA2, 0xA3}},
    {"acknowledgement",
     ack,
     {0x12, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0xFE, 0x4D}},
    {"node features", features,
     cat({prefix(0x8013, 0x11, 0x22, 0x33), {0x05, 0x00, 0x00, 0x00}, {0xEF, 0xBE}})},
    {"lock request", lockRequest,
     cat({le({{0x8010, 2}, {0x0101, 8}, {0x0202, 8}, {14, 1}}), Bytes(kKey14, kKey14 + 14)})},
    {"lock answer", lockAnswer, le({{0x8011, 2}, {0x0202, 8}, {0x0101, 8}, {0, 1}})},
    {"stream data", [] { return stream(kTypesetStreamData, {1, 2, 3}); },
     cat({prefix(0x7FFC, 0x55, 0x44, 0x66), le({{3, 4}, {9, 4}, {3, 4}, {0x0101, 2}}), {1, 2, 3}})},
    {"stream open", [] { return stream(kTypesetStreamOpen); },
     cat({prefix(0x7FFB, 0x55, 0x44, 0x66), le({{3, 4}, {9, 4}, {0x0101, 2}})})},
    {"stream acknowledgement", [] { return stream(kTypesetStreamAck); },
     cat({prefix(0x7FFD, 0x55, 0x44, 0x66), le({{3, 4}, {9, 4}, {0x0101, 2}})})},
    {"stream close", [] { return stream(kTypesetStreamClose); },
     cat({prefix(0x7FFE, 0x55, 0x44, 0x66), le({{3, 4}, {9, 4}, {0x0101, 2}})})},
    {"discovery join", [] { return join("192.168.1.5:4000"); },
     cat({le({{0x8009, 2}, {0x1234, 8}, {0xABCD, 8}, {17, 1}, {0, 1}}),
          Bytes{'1', '9', '2', '.', '1', '6', '8', '.', '1', '.', '5', ':', '4', '0', '0', '0', 0}})},
    {"discovery search", search,
     le({{0x8007, 2}, {0x71, 8}, {0x72, 8}, {0, 4}, {0, 2}, {0, 1}, {0, 1}})},
    {"discovery response", response, le({{0x8008, 2}, {0x81, 8}, {0x82, 8}, {0, 8}}),
     [] { return std::unique_ptr<DME>(std::make_unique<DME_DSR>()); }},
    {"locate", locate,
     cat({prefix(0x8003, 0x0102, 0x0304, 0x0506),
          le({{0x0708, 8}, {0x090A, 8}, {9, 1}, {0x0B0C0D0E, 4}, {0x0F10, 4}, {0x14, 4}})})},
    {"fetch-all", fetch,
     cat({prefix(0x8016, 0x88, 0x77, 0x99), le({{0x88, 8}, {5, 8}, {5, 1}, {42, 1}})})},
    {"network access", network,
     cat({prefix(0x800F, 0x32, 0x31, 0x33), le({{0x0001000000000034ull, 8}})})},
    {"sync stage", [] { return atsStage(_ATS_SYNC_STATE_STAGE_2); },
     cat({prefix(0x800B, 0x42, 0x41, 0x43), Bytes(8, 0)})},
    {"probe data", [] { return probe(5); },
     cat({prefix(0x8019, 0x62, 0x61, 0x63), le({{5, 4}}), Bytes(5, 0)})},
};

// Logging is off for each case so the encoders' log lines do not flood the test output.
class WireImage : public testing::TestWithParam<WireCase> {
 protected:
  void SetUp() override { setLogLevel(LOG_OFF); }
  void TearDown() override { setLogLevel(LOG_INFO); }
};

TEST_P(WireImage, EncodesExactly) {
  auto m = GetParam().make();
  EXPECT_EQ(wireImage(*m), GetParam().expected);
}

// Decoding the image into a fresh decode object of its category, payload
// included, and encoding again gives the same bytes.
TEST_P(WireImage, DecodeThenEncodeGivesTheSameBytes) {
  const Bytes& bytes = GetParam().expected;
  // The typeset is read little-endian from the image's first two bytes, the same way a receiver
  // picks its decode object.
  const uint16_t typeset = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  auto fresh = GetParam().decoder ? GetParam().decoder() : makeDmeOfCategory(dmeCategoryOf(typeset));
  ASSERT_NE(fresh, nullptr);
  fresh->setTypeset(typeset);
  // decodeHeader is given the header without its typeset. The payload then comes from a fake
  // driver starting at getHeaderSize(), and it must use up exactly the rest of the image.
  fresh->decodeHeader(bytes.data() + 2);

  FakeDriver drv;
  const size_t h = fresh->getHeaderSize();
  drv.deliver(0, bytes.data() + h, bytes.size() - h);
  EXPECT_EQ(fresh->decodePayload(&drv, 0), fresh->declaredPayloadSize());
  EXPECT_EQ(drv.pending(0), 0u);
  EXPECT_EQ(wireImage(*fresh), bytes);
}

// A clone has the class, the wire image and the bookkeeping of its source.
TEST_P(WireImage, CloneIsTheSameMessage) {
  auto m = GetParam().make();
  // Bridge, send attempts and receive time are not part of the wire image, so setting them here
  // checks that clone copies them too.
  m->setBridge(0xB1);
  m->setSendAttempts(4);
  m->setReceiveTime(0x1111);
  auto c = m->clone();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(typeid(*c), typeid(*m));
  EXPECT_EQ(c->getBridge(), 0xB1u);
  EXPECT_EQ(c->getSendAttempts(), 4u);
  EXPECT_EQ(c->getReceiveTime(), 0x1111u);
  EXPECT_EQ(c->getFlags(), m->getFlags());
  EXPECT_EQ(wireImage(*c), wireImage(*m));
}

INSTANTIATE_TEST_SUITE_P(Messages, WireImage, testing::ValuesIn(kWireCases),
                         [](const testing::TestParamInfo<WireCase>& i) {
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so every other character becomes '_'; for example "fetch-all" becomes
                           // "fetch_all".
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(DmeCategory, FollowsTheTypeset) {
  struct Case {
    uint16_t typeset;
    uint8_t category;
  };
  const Case cases[] = {
      {0x0000, 0}, {0x7FFA, 0}, {0x7FFB, 7}, {0x7FFC, 7}, {0x7FFD, 7}, {0x7FFE, 7},
      {0x7FFF, 0}, {0x8000, 8}, {0x8001, 0}, {0x8002, 3}, {0x8003, 3}, {0x8004, 0},
      {0x8005, 0}, {0x8006, 8}, {0x8007, 2}, {0x8008, 8}, {0x8009, 2}, {0x800A, 1},
      {0x800B, 1}, {0x800C, 1}, {0x800D, 1}, {0x800E, 4}, {0x800F, 4}, {0x8010, 5},
      {0x8011, 5}, {0x8012, 9}, {0x8013, 8}, {0x8014, 8}, {0x8015, 8}, {0x8016, 10},
      {0x8017, 10}, {0x8018, 6}, {0x8019, 6}, {0x801A, 6}, {0x801B, 0}, {0x801C, 8},
      {0xFFFF, 8},
  };
  // Each typeset maps to a category. The object makeDmeOfCategory builds reports the same category
  // once it is given that typeset, and category 11 yields no object.
  for (const Case& c : cases) {
    EXPECT_EQ(dmeCategoryOf(c.typeset), c.category) << std::hex << c.typeset;
    // The message form agrees, and the category's decode object is the class
    // whose header size the table gives.
    auto m = makeDmeOfCategory(c.category);
    ASSERT_NE(m, nullptr);
    m->setTypeset(c.typeset);
    EXPECT_EQ(dmeCategoryOf(*m), c.category) << std::hex << c.typeset;
  }
  EXPECT_EQ(makeDmeOfCategory(11), nullptr);
}

TEST(DmeCategory, HeaderSizes) {
  struct Case {
    uint16_t typeset;
    uint8_t size;
  };
  const Case cases[] = {
      {0x0010, 36}, {0x800A, 34}, {0x8007, 26}, {0x8009, 20}, {0x8002, 55}, {0x800E, 34},
      {0x8010, 19}, {0x8018, 30}, {0x7FFB, 36}, {0x7FFC, 40}, {0x8013, 32}, {0x8012, 28},
      {0x8016, 44},
  };
  for (const Case& c : cases) {
    // Header size follows the typeset, not only the category: 0x7FFB and 0x7FFC are both stream
    // kinds, yet they report 36 and 40 because the data kind adds a four-byte length field.
    auto m = makeDmeOfCategory(dmeCategoryOf(c.typeset));
    m->setTypeset(c.typeset);
    EXPECT_EQ(m->getHeaderSize(), c.size) << std::hex << c.typeset;
  }
}

TEST(DmeUsr, DecodedHeaderLeavesThePayloadForLater) {
  auto src = userMessage();
  const Bytes bytes = wireImage(*src);
  DME_USR m;
  m.setTypeset(0x0010);
  // Only the header is decoded. The declared size is 3, but no payload has been read, so the
  // payload size is still 0.
  m.decodeHeader(bytes.data() + 2);
  EXPECT_EQ(m.getOrigin(), 5u);
  EXPECT_EQ(m.getDestination(), 7u);
  EXPECT_EQ(m.getTimestamp(), 0x0102030405060708ull);
  EXPECT_EQ(m.getFlags(), 1u);
  EXPECT_EQ(m.getDeclaredSize(), 3u);
  EXPECT_EQ(m.getPayloadSize(), 0u);
  // The DME base fields of the same names stay untouched: origin and
  // typeset are the DDO's.
  EXPECT_EQ(m.DDO::getOrigin(), 5u);
  EXPECT_EQ(m.DDO::getTypeset(), 0x0010);
}

// Flags of a reused decode object accumulate; the reserved word is kept as
// received but always sent as zero.
TEST(DmeUsr, FlagsAccumulateAndReservedIsNotSent) {
  DME_USR m;
  // Reserved word 0xCAFE, flags 0x0002. Offset 34 (26 + 4 + 4) is the low flags byte, so writing
  // 0x01 there makes the second decode see 0x0001 on top of the earlier 0x0002.
  Bytes h = cat({prefix(0x10, 1, 2, 3), le({{0, 4}, {0xCAFE, 4}, {0x0002, 2}})});
  m.setTypeset(0x10);
  m.decodeHeader(h.data() + 2);
  EXPECT_EQ(m.getReservedWord(), 0xCAFEu);
  h[34] = 0x01;
  m.decodeHeader(h.data() + 2);
  EXPECT_EQ(m.getFlags(), 0x0003);
  EXPECT_TRUE(m.ackRequested());

  setLogLevel(LOG_OFF);
  uint8_t out[64] = {};
  m.encodeHeader(out);
  setLogLevel(LOG_INFO);
  // Bytes 30 to 33 of the encoded image are the reserved word, written as zero although 0xCAFE was
  // received.
  EXPECT_EQ(Bytes(out + 30, out + 34), Bytes(4, 0));
}

TEST(DmeUsr, EncodeLogsItsLine) {
  auto m = userMessage();
  uint8_t out[64];
  const std::string log = captured([&] { m->encodeHeader(out); });
  EXPECT_TRUE(contains(log, "DME_USR::encodeHeader] "));
  // The log prints values in decimal: destination 7, typeset 0x0010 as 16.
  EXPECT_TRUE(contains(log, "Encoding DME_USR to DIN 7, typeset 16, payload size 3\n"));
}

TEST(DmeStream, EncodeLogsItsLine) {
  auto m = stream(kTypesetStreamData, {1, 2});
  uint8_t out[64];
  const std::string log = captured([&] { m->encodeHeader(out); });
  EXPECT_TRUE(contains(log, "DME_STREAM::encodeHeader] "));
  // DIN 68 is 0x44 and typeset 32764 is 0x7FFC, the stream data kind.
  EXPECT_TRUE(contains(log, "Encoding DME_STREAM to DIN 68, typeset 32764, stream_id 3, seq 9, payload 2\n"));
}

TEST(DmeFtc, BothDirectionsDumpTheBytes) {
  auto m = fetch();
  uint8_t out[64];
  // The encode dump prints each field's bytes in wire order, so typeset 0x8016 appears as "16 80"
  // and request id 42 as "2A".
  std::string text = captured([&] { m->encodeHeader(out); });
  EXPECT_TRUE(contains(text, "DME_FTC::encodeHeader] "));
  EXPECT_TRUE(contains(text, "BYTES: "));
  EXPECT_TRUE(contains(text, "Typeset: 16 80\n"));
  EXPECT_TRUE(contains(text, "Origin DIN: 88 00 00 00 00 00 00 00\n"));
  EXPECT_TRUE(contains(text, "Dest DIN: 77 00 00 00 00 00 00 00\n"));
  EXPECT_TRUE(contains(text, "Timestamp: 99 00 00 00 00 00 00 00\n"));
  EXPECT_TRUE(contains(text, "Requester: 88 00 00 00 00 00 00 00\n"));
  EXPECT_TRUE(contains(text, "SID: 05 00 00 00 00 00 00 00\n"));
  EXPECT_TRUE(contains(text, "TTL: 05\n"));
  EXPECT_TRUE(contains(text, "Request ID: 2A\n"));
  EXPECT_TRUE(contains(text,
                       "Encoded DME_FTC: typeset=32790, origin_din=136, dest_din=119, timestamp=153, "
                       "requester=136, sid=5, ttl=5, request_id=42\n"));

  DME_FTC d;
  d.setTypeset(0x8017);
  // The buffer just encoded is decoded from past its typeset. This dump has no typeset line but
  // reports the same field values.
  text = captured([&] { d.decodeHeader(out + 2); });
  EXPECT_TRUE(contains(text, "DME_FTC::decodeHeader] "));
  EXPECT_FALSE(contains(text, "Typeset: "));
  EXPECT_TRUE(contains(text, "Request ID: 2A\n"));
  EXPECT_TRUE(contains(text,
                       "Decoded DME_FTC: origin_din=136, dest_din=119, timestamp=153, requester=136, "
                       "sid=5, ttl=5, request_id=42\n"));
}

TEST(DmeLct, FromOriginAndTtlDefaults) {
  DME_LCT m(0x42, 9);
  EXPECT_EQ(m.getOrigin(), 0x42u);
  EXPECT_EQ(m.getTtl(), 9);
  // Minimum throughput starts at the largest uint32 value, while delay and link mask start at 0.
  EXPECT_EQ(m.getMinThroughput(), 0xFFFFFFFFu);
  EXPECT_EQ(m.getMaxDelay(), 0u);
  EXPECT_EQ(m.getLinkMask(), 0u);
}

TEST(DmeAck, CheckWordIsTheCrcOfOne) {
  DME_ACK a;
  // The check word stays 0 until computeChecksum stores the value it returns.
  EXPECT_EQ(a.getCheckWord(), 0);
  EXPECT_EQ(a.computeChecksum(), 0x4DFE);
  EXPECT_EQ(a.getCheckWord(), 0x4DFE);
}

// Lengths from the wire never reach past the buffers they fill.
TEST(DmeDsr, UriStaysInsideItsBuffers) {
  // A join whose URI length claims 200 bytes in a 30-byte datagram: only the
  // 10 bytes present are taken.
  Bytes dgram = le({{0x8009, 2}, {1, 8}, {2, 8}, {200, 1}, {0, 1}});
  // Ten URI bytes after the 20-byte join header make a 30-byte datagram. decodeUri is bounded by
  // dgram.size(), not by the announced 200.
  for (char ch : std::string("abcdefghij")) dgram.push_back(static_cast<uint8_t>(ch));
  DME_DSR d;
  d.setTypeset(0x8009);
  d.decodeHeader(dgram.data() + 2);
  EXPECT_EQ(d.getUriLength(), 200);
  EXPECT_EQ(d.decodeUri(dgram.data(), dgram.size()), 10u);
  EXPECT_STREQ(d.getUri(), "abcdefghij");

  // A 254-character URI still fits a 255-byte datagram once encoded: the
  // announced length shrinks with the text.
  const std::string longUri(300, 'u');
  DME_DSR j(kTypesetDiscoveryJoin);
  j.setUri(longUri.c_str());
  // The 300-character URI is stored as 255 bytes, a length that counts the terminating NUL, as the
  // empty case below shows.
  EXPECT_EQ(j.getUriLength(), 255);
  uint8_t buf[kMaxEncodedHeader + 1];
  std::memset(buf, 0xEE, sizeof buf);
  j.encodeHeader(buf);
  // Encoding shrinks the announced length to what fits in the beacon after the join header. The
  // 0xEE fill at the beacon size shows nothing is written past the datagram.
  EXPECT_EQ(buf[18], kDiscoveryBeaconSize - kDmeDsrJoinHeaderSize);
  EXPECT_EQ(buf[kDiscoveryBeaconSize], 0xEE);  // nothing past the datagram

  // An empty URI is the NUL alone.
  DME_DSR e(kTypesetDiscoveryJoin);
  e.setUri("");
  EXPECT_EQ(e.getUriLength(), 1);
}

TEST(DmeLck, KeyIsBoundedAndTerminated) {
  DME_LCK m(_VEXO_LCK_NODE_RQ);
  const std::string big(400, 'k');
  m.setKey(reinterpret_cast<const uint8_t*>(big.data()), big.size());
  // A 400-byte key is capped at 255 bytes, and index 255 holds a terminating NUL.
  EXPECT_EQ(m.getKeyLength(), 255);
  EXPECT_EQ(m.getKey()[255], 0);
}

}  // namespace
