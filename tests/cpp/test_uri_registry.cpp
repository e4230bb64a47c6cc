/*
 * Checks how node_uri_t keeps a link's text and, for some links, a parsed form, and what the
 * driver registry lists. Inet4 parsing is driven from a case table, with stdout captured so that
 * invalid texts can be checked for their error line.
 */
#include <gtest/gtest.h>

#include <string>

#include "drivers/driver_registry.h"
#include "drivers/node_uri.h"
#include "fake_driver.h"

using namespace vexo;

TEST(NodeUri, FixedTextsForNoneAndLoopback) {
  // None and loopback links ignore the given text and store a fixed one with no parsed form.
  node_uri_t none(_LINK_NONE, "anything");
  EXPECT_EQ(none.text, "none:");
  EXPECT_EQ(none.parsed, nullptr);
  node_uri_t loop(_LINK_VEXO, "loopback");
  EXPECT_EQ(loop.text, "vexo:");
  EXPECT_EQ(loop.parsed, nullptr);
}

TEST(NodeUri, Inet4Parsing) {
  // The port is read as far as its digits go, so "80x" gives 80 and an empty port gives 0, while a
  // missing colon or an empty host makes the text invalid.
  const struct { const char* text; bool valid; const char* host; int port; } cases[] = {
      {"10.0.0.1:7000", true, "10.0.0.1", 7000},
      {"192.168.1.20:9000", true, "192.168.1.20", 9000},
      {"host:80x", true, "host", 80},
      {"host:", true, "host", 0},
      {"10.0.0.1", false, "", 0},
      {":7000", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    node_uri_t u(_LINK_INET4, c.text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(u.text, c.text);
    if (c.valid) {
      ASSERT_NE(u.as<Uri_Inet4>(), nullptr) << c.text;
      EXPECT_EQ(u.as<Uri_Inet4>()->host, c.host);
      EXPECT_EQ(u.as<Uri_Inet4>()->port, c.port);
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(u.parsed, nullptr) << c.text;
      EXPECT_NE(out.find("Uri_Inet4::Uri_Inet4] "), std::string::npos);
      EXPECT_NE(out.find(std::string("Error: invalid URI for Inet4 driver for suri: ") + c.text + "\n"),
                std::string::npos);
    }
  }
  // A null text yields an empty text and no parsed form.
  node_uri_t absent(_LINK_INET4, nullptr);
  EXPECT_EQ(absent.text, "");
  EXPECT_EQ(absent.parsed, nullptr);
}

TEST(NodeUri, LongTextsAreCut) {
  const std::string longText(300, 'b');
  node_uri_t ble(_LINK_BLE, longText.c_str());
  ASSERT_NE(ble.as<Uri_Ble>(), nullptr);
  // The BLE form keeps 127 characters, while the stored text is cut to kUriTextMax.
  EXPECT_EQ(ble.as<Uri_Ble>()->text, std::string(127, 'b'));
  EXPECT_EQ(ble.text.size(), kUriTextMax);
  // A colon past the 256th character does not count.
  node_uri_t far(_LINK_INET4, (std::string(260, 'h') + ":1").c_str());
  EXPECT_EQ(far.parsed, nullptr);
}

TEST(NodeUri, LinksWithoutKindStoreTheText) {
  // UART keeps its text verbatim with no parsed form, and the registry builds no driver for it.
  node_uri_t uart(_LINK_UART, "/dev/ttyS0");
  EXPECT_EQ(uart.text, "/dev/ttyS0");
  EXPECT_EQ(uart.parsed, nullptr);
  uint32_t idx = 0;
  EXPECT_EQ(DriverRegistry::createDriver(_LINK_UART, nullptr, &idx), nullptr);
}

TEST(NodeUri, CopiesShareTheParsedForm) {
  node_uri_t a(_LINK_INET4, "127.0.0.1:5000");
  node_uri_t b = a;
  // b still reads port 5000 after a is replaced, so the parsed form outlives the object it was
  // copied from.
  a = node_uri_t(_LINK_NONE, "");
  ASSERT_NE(b.as<Uri_Inet4>(), nullptr);
  EXPECT_EQ(b.as<Uri_Inet4>()->port, 5000);
}

TEST(DriverRegistry, ListingText) {
  // Names are listed in order, each followed by a semicolon, and a link with no row gives a null
  // name.
  EXPECT_STREQ(DriverRegistry::availableDrivers(), "LOOPBACK;INET4;BLE;");
  EXPECT_STREQ(DriverRegistry::row(_LINK_INET4).name, "INET4");
  EXPECT_STREQ(DriverRegistry::row(_LINK_VEXO).name, "LOOPBACK");
  EXPECT_EQ(DriverRegistry::row(static_cast<link_t>(99)).name, nullptr);
}
