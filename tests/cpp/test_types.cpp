/*
 * Checks the shared type helpers: error code texts, the split of a DIN into a 16-bit user part and
 * a temporal part, and the byte layout and defaults of node_info_t. The payload test encodes known
 * values and checks single bytes at fixed offsets. It then decodes and re-encodes to show that the
 * layout round-trips.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vexo_types.h"

using namespace vexo;

TEST(ErrorToString, NamedCodesAndGaps) {
  const struct { int32_t code; const char* text; } cases[] = {
      {0, "No error"},           {1, "Core already initialized"}, {2, "Core stopped"},
      {3, "Cannot initialize"},  {4, "Cannot create node"},       {5, "DIN already exists"},
      {6, "Cannot map node"},    {7, "Invalid user typeset"},     {8, "Error sending DDO"},
      {9, "No DDO present"},     {10, "Unknown DIN"},             {11, "Channel failure"},
      {12, "ATS not synced"},    {13, "Discovery disabled"},      {14, "Policy strict enabled"},
      {15, "Invalid DME"},       {16, "Threads already started"}, {17, "Not implemented"},
      {18, "TX queue full"},     {21, "Unknown error"},
      {19, "Unrecognized error code"}, {20, "Unrecognized error code"},
      {22, "Unrecognized error code"}, {-1, "Unrecognized error code"},
  };
  // Codes 19, 20, 22 and negatives share the unrecognized text, while 21 has a name of its own.
  for (const auto& c : cases) EXPECT_STREQ(errorToString(c.code), c.text) << c.code;
}

TEST(Din, PartialAndTemporalRules) {
  EXPECT_TRUE(isPartialDin(101));
  EXPECT_FALSE(isPartialDin(1ull << 44));   // low 44 bits zero
  EXPECT_FALSE(isPartialDin(0));
  EXPECT_FALSE(isPartialDin(101ull << 48)); // full din
  EXPECT_EQ(dinUserPart(101ull << 48), 101);
  EXPECT_EQ(dinTemporalPart((7ull << 48) | 0x1234), 0x1234u);
  EXPECT_FALSE(hasTemporalPart(7ull << 48));
  EXPECT_EQ(makeDin(7, 0x1234), (7ull << 48) | 0x1234);
}

TEST(NodeInfo, PayloadLayoutRoundTrip) {
  node_info_t n;
  n.power_on_time = 0x0102030405060708ull;
  n.linked = 0x11223344;
  n.lock = 2;
  n.sklen = 3;
  for (size_t i = 0; i < kSecurityKeySize; ++i) n.skey[i] = static_cast<uint8_t>(0xA0 + i);
  n.accept_request_policy = trust_all;
  n.sid = 0xAABBCCDD00112233ull;
  n.din = 101ull << 48;
  n.ddo_policy = ddo_policy_retry_on_failure;
  n.discovery_state = discovery_full;
  n.oCap_net = -5;
  n.net_in_sync = true;

  uint8_t b[kNodeInfoPayloadSize];
  n.encode(b);
  // Multi-byte fields are little-endian: power_on_time fills 0 to 7, linked starts at 8, sklen
  // sits at 16 and the key follows from 17, so key byte 13 lands at 30.
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(b[8], 0x44);
  EXPECT_EQ(b[16], 3);
  EXPECT_EQ(b[17], 0xA0);
  EXPECT_EQ(b[30], 0xA0 + 13);
  EXPECT_EQ(b[31], 255);
  // sid starts at 32 and din at 40, and din's user part 101 appears as 0x65 in byte 46.
  EXPECT_EQ(b[32], 0x33);
  EXPECT_EQ(b[47], 0x00);
  EXPECT_EQ(b[46], 0x65);
  EXPECT_EQ(b[48], 1);
  EXPECT_EQ(b[49], 3);
  // Bytes 50 to 55 are zero padding before oCap_net, whose value -5 is stored from 56 to 63,
  // starting with 0xFB and ending with a sign-extended 0xFF.
  for (int i = 50; i < 56; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[56], 0xFB);
  EXPECT_EQ(b[63], 0xFF);
  // net_in_sync takes the single byte at 64, and every later byte stays zero.
  EXPECT_EQ(b[64], 1);
  for (size_t i = 65; i < kNodeInfoPayloadSize; ++i) EXPECT_EQ(b[i], 0) << i;

  node_info_t back;
  ASSERT_TRUE(back.decode(b, sizeof b));
  uint8_t again[kNodeInfoPayloadSize];
  back.encode(again);
  EXPECT_EQ(std::memcmp(b, again, sizeof b), 0);

  node_info_t untouched;
  // Input one byte shorter than kNodeInfoStoredSize is refused and leaves the target's fields as
  // they were.
  EXPECT_FALSE(untouched.decode(b, kNodeInfoStoredSize - 1));
  EXPECT_EQ(untouched.linked, 0u);
}

TEST(NodeInfo, Defaults) {
  node_info_t n;
  EXPECT_EQ(n.accept_request_policy, trust_mapped_and_same_network);
  EXPECT_EQ(n.ddo_policy, ddo_policy_skip_on_failure);
  EXPECT_EQ(n.discovery_state, discovery_sender_only);
  EXPECT_FALSE(n.net_in_sync);
}
