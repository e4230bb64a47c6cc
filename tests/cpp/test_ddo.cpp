/*
 * Checks the DDO payload container: what it holds when default-built or built from a typeset
 * alone, appends into a preallocated buffer, replacing and clearing the payload, deep copies,
 * bounded reads and the hex preview. allocatePayload sets up a buffer, and appends fill it at a
 * write offset that a refused append leaves where it was. Refused appends print a warning to
 * standard output, which captured() collects so the tests can look for it.
 */
#include <gtest/gtest.h>

#include <string>

#include "dme/ddo/ddo.h"
#include "logger.h"

using namespace vexo;

namespace {
// Ten distinct bytes: index i holds i+1, so the value of each copied byte shows where in the
// source it came from.
const uint8_t kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Runs f and returns what it printed.
template <class F>
std::string captured(F f) {
  // gtest captures stdout only between these two calls, so f must print inside this window for its
  // output to be returned.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(DDO, DefaultIsEmpty) {
  DDO d;
  EXPECT_EQ(d.getPayloadSize(), 0u);
  EXPECT_EQ(d.getTypeset(), 0);
  EXPECT_EQ(d.getOrigin(), 0u);
  EXPECT_EQ(d.getTimestamp(), 0u);
  EXPECT_EQ(d.getPayloadBuffer(), nullptr);
  EXPECT_EQ(DDO(0x1234).getTypeset(), 0x1234);
}

TEST(DDO, AppendStopsAtTheBufferEnd) {
  DDO d(5);
  EXPECT_EQ(d.allocatePayload(4), 4u);
  EXPECT_EQ(d.appendPayloadData(kBytes, 3), 3u);
  EXPECT_EQ(d.appendPayloadData(kBytes + 3, 1), 1u);
  // After appending 3 and then 1 byte, the four-byte buffer is full. A fifth byte is refused with
  // 0 and a warning, and byte 3 still holds 4.
  std::string out = captured([&] { EXPECT_EQ(d.appendPayloadData(kBytes, 1), 0u); });
  EXPECT_NE(out.find("[WARNING - "), std::string::npos);
  EXPECT_NE(out.find("DDO::appendPayloadData] "), std::string::npos);
  EXPECT_NE(out.find("Trying to set a payload bigger than allocated buffer\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(d.getPayloadBuffer()[3], 4);

  DDO e;
  e.allocatePayload(4);
  // Five bytes into a four-byte buffer: the append copies nothing, not even a truncated prefix.
  out = captured([&] { EXPECT_EQ(e.appendPayloadData(kBytes, 5), 0u); });
  EXPECT_NE(out.find("Trying to set a payload bigger"), std::string::npos);
  EXPECT_EQ(e.getPayloadBuffer()[0], 0);  // nothing copied
  EXPECT_EQ(e.appendPayloadData(kBytes, 4), 4u);  // offset unchanged by the refusal

  DDO z;
  // A zero-byte allocation leaves no room, so even a single byte is refused.
  EXPECT_EQ(z.allocatePayload(0), 0u);
  out = captured([&] { EXPECT_EQ(z.appendPayloadData(kBytes, 1), 0u); });
  EXPECT_NE(out.find("Trying to set"), std::string::npos);
}

TEST(DDO, SetPayloadReplacesAndClearResets) {
  DDO d;
  std::vector<uint8_t> hundred(100, 0xEE);
  d.setPayload(hundred.data(), 100);
  // setPayload replaces the earlier 100-byte payload outright: the size becomes 10, not 110.
  EXPECT_EQ(d.setPayload(kBytes, 10), 10u);
  EXPECT_EQ(d.getPayloadSize(), 10u);
  EXPECT_EQ(d.getPayloadBuffer()[9], 10);

  DDO empty;
  empty.clearPayload();
  EXPECT_EQ(empty.getPayloadBuffer(), nullptr);

  d.clearPayload();
  EXPECT_EQ(d.getPayloadSize(), 0u);
  EXPECT_EQ(d.getPayloadBuffer(), nullptr);
  // After clearPayload there is no buffer for an append to fill. Allocating again makes appends
  // work.
  captured([&] { EXPECT_EQ(d.appendPayloadData(kBytes, 1), 0u); });
  d.allocatePayload(2);
  EXPECT_EQ(d.appendPayloadData(kBytes, 2), 2u);
}

TEST(DDO, CopiesAreDeep) {
  DDO src(9);
  src.setPayload(kBytes, 10);
  src.setOrigin(77);
  src.setTimestamp(88);
  DDO copy(src);
  EXPECT_NE(copy.getPayloadBuffer(), src.getPayloadBuffer());
  EXPECT_EQ(copy.getOrigin(), 77u);
  EXPECT_EQ(copy.getTimestamp(), 88u);
  EXPECT_EQ(copy.getTypeset(), 9);
  // The copy reports a write offset of 0.
  EXPECT_EQ(copy.getWriteOffset(), 0u);
  copy.clearPayload();
  ASSERT_EQ(src.getPayloadSize(), 10u);
  EXPECT_EQ(src.getPayloadBuffer()[0], 1);

  DDO assigned;
  assigned = src;
  assigned.getPayloadBuffer()[0] = 99;
  EXPECT_EQ(src.getPayloadBuffer()[0], 1);
}

TEST(DDO, ReadPayloadBounds) {
  DDO d;
  d.setPayload(kBytes, 10);
  uint8_t out[100] = {};
  // From offset 8 of a 10-byte payload, with room for 100, only the 2 remaining bytes (9 and 10)
  // come back. An offset at the end returns 0, a null destination returns 0, and a limit of 4 caps
  // the read at 4.
  EXPECT_EQ(d.readPayload(out, 8, 100), 2u);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[1], 10);
  EXPECT_EQ(d.readPayload(out, 10, 100), 0u);
  EXPECT_EQ(d.readPayload(nullptr, 0, 100), 0u);
  EXPECT_EQ(d.readPayload(out, 0, 4), 4u);
}

TEST(DDO, PayloadHex) {
  DDO d(5);
  const uint8_t two[] = {0x01, 0xAB};
  d.setPayload(two, 2);
  // The second argument is a byte limit. 0 shows the whole payload, a limit below the size shows
  // that many bytes followed by "...", and a limit at or above the size shows everything.
  EXPECT_EQ(payloadHex(d, 0), "01ab");
  EXPECT_EQ(payloadHex(d, 1), "01...");
  EXPECT_EQ(payloadHex(d, 2), "01ab");
  EXPECT_EQ(payloadHex(d, 3), "01ab");
  EXPECT_EQ(payloadHex(DDO(), 0), "");
}
