/*
 * Tests DriversTab by pointing the _LINK_RAW factory at PickyDriver, a fake whose init fails for
 * the URI text "fail-init" and whose enable can be made to fail. The fixture swaps the factory in
 * before each test and puts the previous one back afterwards. The tests check that every creation
 * attempt uses up an index, failed or not, and that lookups skip the gaps. They also cover link
 * kinds that succeed or fail without adding an entry, and bulk disable, run and sub-channel close
 * over the table.
 */
#include <gtest/gtest.h>

#include "drivers/drivers_tab.h"
#include "fake_driver.h"

using namespace vexo;

namespace {

// A fake whose init fails for URIs that say so.
struct PickyDriver : test::FakeDriver {
  // Keeps the index the factory was given, so a test can check that the table's entry and the
  // driver it returns belong to the same creation.
  explicit PickyDriver(uint32_t index) : test::FakeDriver(1416, _LINK_RAW), index(index) {}
  bool init(const node_uri_t* uri) override {
    if (uri->text == "fail-init") return false;
    return test::FakeDriver::init(uri);
  }
  bool enable() override { return !enableFails && test::FakeDriver::enable(); }
  uint32_t index;
  bool enableFails = false;
};

std::unique_ptr<IDriver> makePicky(IDriverEvent*, uint32_t index) {
  return std::make_unique<PickyDriver>(index);
}

struct DriversTabTest : ::testing::Test {
  // The registry outlives the fixture, so the factory found here is saved and restored in
  // TearDown, leaving later tests as they found it.
  void SetUp() override { previous = DriverRegistry::setDriverFactory(_LINK_RAW, &makePicky); }
  void TearDown() override { DriverRegistry::setDriverFactory(_LINK_RAW, previous); }
  DriverFactory previous = nullptr;
};

}  // namespace

TEST_F(DriversTabTest, IndexesCountEveryCreation) {
  DriversTab tab;
  // Indexes are checked relative to the count before any add, not from zero.
  const uint32_t base = tab.driverCount();
  node_uri_t ok(_LINK_RAW, "a");
  node_uri_t bad(_LINK_RAW, "fail-init");
  ASSERT_TRUE(tab.addDriverToTable(nullptr, &ok, true));
  ASSERT_FALSE(tab.addDriverToTable(nullptr, &bad, true));  // consumes base + 2
  ASSERT_TRUE(tab.addDriverToTable(nullptr, &ok, false));
  // Three attempts with the middle one failing init: the count rises by 3 while only 2 entries
  // exist, at base + 1 and base + 3, leaving a gap at base + 2.
  EXPECT_EQ(tab.driverCount(), base + 3);
  ASSERT_EQ(tab.entries().size(), 2u);
  EXPECT_EQ(tab.entries()[0].index, base + 1);
  EXPECT_EQ(tab.entries()[1].index, base + 3);
  EXPECT_EQ(static_cast<PickyDriver*>(tab.findDriver(base + 3))->index, base + 3);
  // The failed creation's index, zero, and one past the count all find nothing.
  EXPECT_EQ(tab.findDriver(base + 2), nullptr);
  EXPECT_EQ(tab.findDriver(0), nullptr);
  EXPECT_EQ(tab.findDriver(tab.driverCount() + 1), nullptr);
  // Only the first one was enabled.
  EXPECT_EQ(tab.findEnabledDriver(_LINK_RAW), tab.findDriver(base + 1));
  // After disableAll, no _LINK_RAW driver counts as enabled.
  tab.disableAll();
  EXPECT_EQ(tab.findEnabledDriver(_LINK_RAW), nullptr);
}

TEST_F(DriversTabTest, LinksWithoutDriver) {
  DriversTab tab;
  const uint32_t base = tab.driverCount();
  EXPECT_FALSE(tab.addDriverToTable(nullptr, nullptr, true));
  node_uri_t none(_LINK_NONE, "");
  node_uri_t loop(_LINK_VEXO, "loopback");
  node_uri_t uart(_LINK_UART, "/dev/ttyS0");
  // _LINK_NONE and a _LINK_VEXO loopback URI both report success without adding an entry or using
  // an index. The UART URI and a null URI are refused, and the count stays at base.
  EXPECT_TRUE(tab.addDriverToTable(nullptr, &none, true));
  EXPECT_TRUE(tab.addDriverToTable(nullptr, &loop, true));
  EXPECT_FALSE(tab.addDriverToTable(nullptr, &uart, true));
  EXPECT_TRUE(tab.entries().empty());
  EXPECT_EQ(tab.driverCount(), base);
}

TEST_F(DriversTabTest, CloseAllSubsAndRunAll) {
  DriversTab tab;
  node_uri_t ok(_LINK_RAW, "a");
  ASSERT_TRUE(tab.addDriverToTable(nullptr, &ok, true));
  IDriver* d = tab.entries()[0].driver.get();
  uint32_t s1 = 0, s2 = 0;
  ASSERT_EQ(d->open_sub(&ok, &s1), 0);
  ASSERT_EQ(d->open_sub(&ok, &s2), 0);
  EXPECT_TRUE(d->has_open_subs());
  tab.runAll();
  // The two sub-channels opened straight on the driver are closed through the table.
  tab.closeAllSubs();
  EXPECT_FALSE(d->has_open_subs());
}
