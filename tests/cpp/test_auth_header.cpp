// The channel auth header and its CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocols/auth_header.h"
#include "protocols/crc16.h"

using namespace vexo;

namespace {

// Bit-at-a-time CRC-16/EN-13757, written from the definition, to check the
// table-driven one against.
uint16_t referenceCrc(const uint8_t* p, size_t n) {
  // Bit-at-a-time and MSB-first: each byte enters the high half, and after each shift the
  // polynomial 0x3D65 is XORed in when the top bit fell out; the start value is 0 and the result
  // is inverted.
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x3D65) : static_cast<uint16_t>(crc << 1);
  }
  return static_cast<uint16_t>(crc ^ 0xFFFF);
}

TEST(Crc16, CheckValues) {
  struct Case {
    std::string text;
    uint16_t crc;
  };
  // "123456789" → 0xC2B7 is the standard check value; the empty input never enters the loop, so it
  // gives 0 ^ 0xFFFF.
  const Case cases[] = {{"123456789", 0xC2B7}, {"abc", 0x571C}, {"1", 0x4DFE}, {"", 0xFFFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(crc16En13757(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.crc)
        << c.text;
  }
}

TEST(Crc16, AgreesWithTheBitwiseDefinition) {
  std::mt19937 rng(7);
  // 24 is the span the auth header covers; the fixed seed makes failures repeat.
  for (size_t n : {1u, 2u, 24u, 255u, 1000u}) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(crc16En13757(data.data(), n), referenceCrc(data.data(), n)) << n;
  }
}

TEST(AuthHeader, AllZeroIdentity) {
  uint8_t out[kAuthHeaderSize];
  // The 0xAA fill shows that all 40 bytes are written, the key area included.
  std::memset(out, 0xAA, sizeof out);
  buildAuthHeader(0, 0, 0, out);
  std::vector<uint8_t> expected(24, 0);
  // With a zero identity only byte 22, read back as proto 3, is non-zero; the CRC follows low byte
  // first at 24..25.
  expected[22] = 3;
  const uint16_t crc = referenceCrc(expected.data(), 24);
  expected.push_back(static_cast<uint8_t>(crc));
  expected.push_back(static_cast<uint8_t>(crc >> 8));
  expected.resize(40, 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 40), expected);
}

TEST(AuthHeader, BuildsAndParsesTheFields) {
  uint8_t out[kAuthHeaderSize];
  buildAuthHeader(0x0001000000000002ull, 0x0003000000000004ull, 0x80000005u, out);
  // The sid is little-endian in bytes 0..7: its low byte 0x02 comes first and 0x01 lands in byte
  // 6; the features take bytes 16..19 the same way.
  EXPECT_EQ(out[0], 0x02);
  EXPECT_EQ(out[7], 0x00);
  EXPECT_EQ(out[6], 0x01);
  EXPECT_EQ(out[16], 0x05);
  EXPECT_EQ(out[19], 0x80);

  auth_header_t h;
  ASSERT_TRUE(parseAuthHeader(out, sizeof out, h));
  EXPECT_EQ(h.sid, 0x0001000000000002ull);
  EXPECT_EQ(h.din, 0x0003000000000004ull);
  EXPECT_EQ(h.features, 0x80000005u);
  EXPECT_EQ(h.sklen, 0);
  EXPECT_EQ(h.x, 0);
  EXPECT_EQ(h.proto, 3);
  EXPECT_EQ(h.codec, 0);
  EXPECT_EQ(h.crc, referenceCrc(out, 24));
  EXPECT_TRUE(h.crcOk());
  // Every byte past the CRC, 40 − 26 = 14, counts as received key data.
  EXPECT_EQ(h.key_received, 14);
}

// Any single flipped bit in the covered bytes or in the CRC is caught; the
// key area is not covered.
TEST(AuthHeader, FlippedBitFailsTheCheck) {
  uint8_t good[kAuthHeaderSize];
  buildAuthHeader(0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0x1234, good);
  for (size_t bit = 0; bit < kAuthHeaderSize * 8; ++bit) {
    uint8_t bad[kAuthHeaderSize];
    std::memcpy(bad, good, sizeof bad);
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auth_header_t h;
    ASSERT_TRUE(parseAuthHeader(bad, sizeof bad, h));
    // Bits 0..207 lie in bytes 0..25, the covered bytes and the CRC itself; from bit 208 the flip
    // is in the key area and the check still passes.
    EXPECT_EQ(h.crcOk(), bit >= 26 * 8) << "bit " << bit;
  }
}

// The CRC sits at 24..25: a read that stopped before it cannot be checked.
TEST(AuthHeader, ShortReads) {
  uint8_t out[kAuthHeaderSize];
  buildAuthHeader(1, 2, 3, out);
  auth_header_t h;
  EXPECT_FALSE(parseAuthHeader(out, 24, h));
  EXPECT_FALSE(parseAuthHeader(out, 25, h));
  EXPECT_FALSE(parseAuthHeader(nullptr, 40, h));
  // 26 bytes are the least that hold the CRC; key_received counts what lies past it, 0 here and 30
  // − 26 = 4 below.
  ASSERT_TRUE(parseAuthHeader(out, 26, h));
  EXPECT_TRUE(h.crcOk());
  EXPECT_EQ(h.key_received, 0);
  ASSERT_TRUE(parseAuthHeader(out, 30, h));
  EXPECT_EQ(h.key_received, 4);
}

}  // namespace
