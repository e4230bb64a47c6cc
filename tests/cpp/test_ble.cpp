// The BLE driver on this platform's radio (which sends and hears nothing) and
// on a scripted radio that records what the driver asks of it and plays the
// events a peer's radio would cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "drivers/implementation/ble/drv_ble.h"
#include "log_capture.h"
#include "logger.h"

using namespace vexo;
using namespace vexo::test;

namespace {

constexpr char kPeer[] = "C0:FF:EE:00:00:01";
// The service UUID the driver falls back to when the local URI text is not exactly eight
// characters, as the rows below show.
constexpr char kZeroUuid[] = "00000000-0000-1000-8000-e7c5e7c5e7c5";

// attach ignores the event sink. Tests play peer events by calling the driver's bleConnected,
// bleReceived, bleBeacon and bleDisconnected directly.
struct ScriptedRadio : platform::BleRadio {
  void attach(platform::BleRadioEvents*) override {}
  bool initStack() override { return step("initStack"); }
  // Records the service UUID and the first and last of the four characteristic UUIDs, then fails
  // like any other step.
  bool setupGattServer(const std::string& uuid, const char* const (&uuids)[4]) override {
    record("gatt " + uuid + " " + uuids[0] + " " + uuids[3]);
    return step("setupGattServer");
  }
  bool startAdvertising() override { return step("startAdvertising"); }
  bool stopAdvertising() override { return step("stopAdvertising"); }
  bool stopScan() override { return step("stopScan"); }
  // The callback is copied under the lock and run outside it. It may call into the driver, and
  // anything it does that records a call takes m again, which a held std::mutex would block.
  void connect(const std::string& address) override {
    record("connect " + address);
    std::function<void()> then;
    {
      std::lock_guard lock(m);
      then = onConnect;
    }
    if (then) then();
  }
  void subscribe(const std::string& address) override { record("subscribe " + address); }
  void disconnect(const std::string& address) override { record("disconnect " + address); }
  // Reports every byte as sent.
  int32_t transmit(const std::string& address, bool, const uint8_t*, uint32_t length) override {
    record("transmit " + address + " " + std::to_string(length));
    return static_cast<int32_t>(length);
  }
  int32_t sendBeacon(const uint8_t*, uint32_t) override { return 0; }

  // Throws instead of returning false when this step is the one named in throwAt, so the driver's
  // exception handling is what gets tested.
  bool step(const std::string& name) {
    if (name == throwAt) throw std::runtime_error("stack failure");
    return true;
  }
  void record(const std::string& call) {
    std::lock_guard lock(m);
    calls.push_back(call);
  }
  std::vector<std::string> callsStartingWith(const std::string& prefix) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }

  void setOnConnect(std::function<void()> f) {
    std::lock_guard lock(m);
    onConnect = std::move(f);
  }

  std::string throwAt;  // set while the driver's worker is not running
  std::mutex m;
  std::function<void()> onConnect;  // guarded by m; runs on the driver's worker
  std::vector<std::string> calls;   // guarded by m
};

// The core's side: the sub-channels the driver reports closed, and whether
// each was still held when the report came.
struct Sink : IDriverEvent {
  int32_t incomingRequest(uint32_t, uint32_t) override { return 0; }
  // check_sub_closed_connection returning false means the slot still held the connection when the
  // driver reported it closed.
  void subClosed(uint32_t driverIndex, uint32_t sub) override {
    closed.push_back({driverIndex, sub});
    heldAtReport.push_back(driver != nullptr && !driver->check_sub_closed_connection(sub));
  }
  std::vector<std::pair<uint32_t, uint32_t>> closed;
  std::vector<bool> heldAtReport;
  drv_Ble* driver = nullptr;
};

bool hasEntry(const std::vector<LogEntry>& log, const LogEntry& e) {
  return std::find(log.begin(), log.end(), e) != log.end();
}

size_t countMessage(const std::vector<LogEntry>& log, const std::string& message) {
  return static_cast<size_t>(
      std::count_if(log.begin(), log.end(), [&](const LogEntry& e) { return e.message == message; }));
}

// Consecutive byte values from first, wrapping at 256. For example, bytes(10, 1) is 1 to 10.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

class Ble : public ::testing::Test {
 public:
  void SetUp() override { setLogLevel(LOG_INFO); }
  void TearDown() override { setLogLevel(LOG_INFO); }

  // A driver on a scripted radio (kept in `radio`, owned by the driver).
  std::unique_ptr<drv_Ble> scripted(IDriverEvent* sink = nullptr) {
    auto r = std::make_unique<ScriptedRadio>();
    radio = r.get();
    // Driver index 7, which Sink sees in every close report.
    return std::make_unique<drv_Ble>(sink, 7, std::move(r));
  }
  ScriptedRadio* radio = nullptr;
  node_uri_t local{_LINK_BLE, "A1B2C3D4"};
  node_uri_t peer{_LINK_BLE, kPeer};
};

}  // namespace

TEST_F(Ble, ServiceUuidFromTheLocalUri) {
  struct Row {
    std::string text;
    std::string uuid;
    bool warned;
  };
  // Any eight characters are taken as they stand, lower-cased and followed by a fixed suffix.
  // Every other length falls back to kZeroUuid with a warning.
  const std::vector<Row> rows = {
      {"A1B2C3D4", "a1b2c3d4-0000-1000-8000-e7c5e7c5e7c5", false},
      {"a1b2c3d4", "a1b2c3d4-0000-1000-8000-e7c5e7c5e7c5", false},
      {"GHIJ-!?z", "ghij-!?z-0000-1000-8000-e7c5e7c5e7c5", false},  // only the length counts
      {"", kZeroUuid, true},
      {"A1B2C3D", kZeroUuid, true},
      {"A1B2C3D4E", kZeroUuid, true},
      {std::string(300, 'F'), kZeroUuid, true},
  };
  const LogEntry warning{"WARNING", "drv_Ble::generate_dynamic_service_uuid",
                         "[BLE] User input for service UUID must be exactly 8 hex characters."};
  for (const Row& r : rows) {
    // The text is cut to 12 characters so the 300-character row stays readable in the trace.
    SCOPED_TRACE("text of " + std::to_string(r.text.size()) + " characters: " + r.text.substr(0, 12));
    auto d = scripted();
    const node_uri_t uri(_LINK_BLE, r.text.c_str());
    const auto log = captureLog([&] { EXPECT_TRUE(d->init(&uri)); });
    EXPECT_EQ(d->service_uuid(), r.uuid);
    // The driver keeps the pointer it was given, so the node_uri_t must outlive it.
    EXPECT_EQ(d->local_uri(), &uri);
    EXPECT_EQ(d->state(), DRIVER_STATE_NONE);
    EXPECT_EQ(hasEntry(log, warning), r.warned);
    EXPECT_TRUE(hasEntry(log, {"INFO", "drv_Ble::init", "[BLE] Driver initialized with service uuid: " + r.uuid}));
    // The GATT server publishes that service with the fixed characteristics.
    captureStdout([&] { ASSERT_TRUE(d->enable()); });
    EXPECT_EQ(radio->callsStartingWith("gatt"),
              std::vector<std::string>{"gatt " + r.uuid + " e7c00001-0000-1111-1111-e7ce7ce7ce7c " +
                                       "e7c00004-0000-4444-4444-e7ce7ce7ce7c"});
    captureStdout([&] { d.reset(); });
  }
}

TEST_F(Ble, SlotAndStateEdges) {
  struct Row {
    std::string name;
    bool enabled;  // enable before the act
    std::function<int64_t(drv_Ble&, Ble&)> act;
    int64_t result;
    std::optional<LogEntry> logged;
  };
  // Returns the slot number on success and the error code otherwise. The sub is preset to 999 so
  // an unchanged value would show.
  auto open = [](drv_Ble& d, Ble& t) -> int64_t {
    uint32_t sub = 999;
    const int32_t r = d.open_sub(&t.peer, &sub);
    return r == 0 ? static_cast<int64_t>(sub) : r;
  };
  const uint8_t beacon[512] = {1};
  const std::vector<uint8_t> payload(300, 0x5A);
  const std::vector<Row> rows = {
      {"enable twice", true, [](drv_Ble& d, Ble&) { return int64_t{d.enable()}; }, 0,
       LogEntry{"WARNING", "drv_Ble::enable", "[BLE] Driver already enabled or in invalid state"}},
      {"enable after disable", true,
       [](drv_Ble& d, Ble&) {
         d.disable();
         return int64_t{d.enable()};
       },
       0, LogEntry{"WARNING", "drv_Ble::enable", "[BLE] Driver already enabled or in invalid state"}},
      {"disable twice keeps it disabled", true,
       [](drv_Ble& d, Ble&) {
         d.disable();
         d.disable();
         return int64_t{d.state()};
       },
       DRIVER_STATE_DISABLED, std::nullopt},
      {"open before enable", false, open, -1, LogEntry{"ERROR", "drv_Ble::open_sub", "[BLE] Driver not active"}},
      {"open after disable", true,
       [&](drv_Ble& d, Ble& t) {
         d.disable();
         return open(d, t);
       },
       -1, LogEntry{"ERROR", "drv_Ble::open_sub", "[BLE] Driver not active"}},
      {"first open takes slot 0", true, open, 0,
       LogEntry{"INFO", "drv_Ble::open_sub", "[BLE] Opened sub 0 for remote URI"}},
      {"the 256th open fails", true,
       [&](drv_Ble& d, Ble& t) -> int64_t {
         // The first 255 opens must take slots 0 to 254 in turn. A mismatch returns -100 - i to
         // show which open went wrong.
         for (int64_t i = 0; i < 255; ++i)
           if (open(d, t) != i) return -100 - i;
         return open(d, t);
       },
       -1, LogEntry{"ERROR", "drv_Ble::open_sub", "[BLE] No free subscription slots available"}},
      {"a closed slot is the next taken", true,
       [&](drv_Ble& d, Ble& t) {
         // Slots 0, 1 and 2 are taken and 1 is freed; the next open takes slot 1.
         for (int i = 0; i < 3; ++i) open(d, t);
         d.close_sub(1);
         return open(d, t);
       },
       1, std::nullopt},
      {"open and close count", true,
       [&](drv_Ble& d, Ble& t) {
         open(d, t);
         const bool open1 = d.has_open_subs() && !d.check_sub_closed_connection(0);
         d.close_sub(0);
         d.close_sub(0);  // a free slot: ignored
         // Packs three flags into one number: 10 means the sub was open after the open, and after
         // the two closes nothing is open and slot 0 is no longer held.
         return int64_t{open1} * 10 + int64_t{d.has_open_subs()} + int64_t{!d.check_sub_closed_connection(0)};
       },
       10, std::nullopt},
      {"disable closes every sub", true,
       [&](drv_Ble& d, Ble& t) {
         open(d, t);
         open(d, t);
         d.disable();
         return int64_t{d.has_open_subs()} + int64_t{!d.check_sub_closed_connection(1)};
       },
       0, std::nullopt},
      {"write 300 bytes on a client sub", true,
       [&](drv_Ble& d, Ble& t) {
         open(d, t);
         return int64_t{d.write(0, payload.data(), 300)};
       },
       300, LogEntry{"INFO", "drv_Ble::write", "[BLE] Client write on sub 0: 300 bytes"}},
      {"write on a free sub", true, [&](drv_Ble& d, Ble&) { return int64_t{d.write(3, payload.data(), 300)}; },
       0, std::nullopt},
      {"write past the last sub", true,
       [&](drv_Ble& d, Ble&) { return int64_t{d.write(255, payload.data(), 300)}; }, 0, std::nullopt},
      {"read with nothing queued", true,
       [&](drv_Ble& d, Ble& t) {
         open(d, t);
         uint8_t buf[64];
         // Both the read and the byte count must be 0.
         return int64_t{d.read(0, buf, sizeof buf)} + int64_t{d.bytes_available(0)};
       },
       0, std::nullopt},
      {"flush on a free sub", true, [](drv_Ble& d, Ble&) { return int64_t{d.flush(0, 10)}; }, 0, std::nullopt},
      {"beacon with nothing heard", true,
       [](drv_Ble& d, Ble&) {
         uint8_t buf[255];
         return int64_t{d.receive_discovery_beacon(buf)};
       },
       -1, std::nullopt},
      {"beacon of 0 bytes", true, [&](drv_Ble& d, Ble&) { return int64_t{d.send_discovery_beacon(beacon, 0)}; },
       -1, std::nullopt},
      {"beacon of 513 bytes", true,
       [&](drv_Ble& d, Ble&) { return int64_t{d.send_discovery_beacon(beacon, 513)}; }, -1, std::nullopt},
      {"beacon of 512 bytes", true,
       [&](drv_Ble& d, Ble&) { return int64_t{d.send_discovery_beacon(beacon, 512)}; }, 0,
       LogEntry{"INFO", "drv_Ble::send_discovery_beacon", "[BLE] Discovery beacon send requested: 512 bytes"}},
      {"discovery beacon", true, [&](drv_Ble& d, Ble&) { return int64_t{d.send_discovery_beacon(beacon)}; }, 0,
       LogEntry{"INFO", "drv_Ble::send_discovery_beacon", "[BLE] Discovery beacon send requested: 255 bytes"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = std::make_unique<drv_Ble>(nullptr, 1);  // this platform's radio
    ASSERT_TRUE(d->init(&local));
    if (r.enabled) captureStdout([&] { ASSERT_TRUE(d->enable()); });
    int64_t result = 0;
    // Only the act's log is captured, so the enable's messages do not count.
    const auto log = captureLog([&] { result = r.act(*d, *this); });
    EXPECT_EQ(result, r.result);
    if (r.logged) {
      EXPECT_TRUE(hasEntry(log, *r.logged)) << r.logged->message;
    }
    captureStdout([&] { d.reset(); });
  }
}

TEST_F(Ble, FailedRadioStepsFailEnable) {
  struct Row {
    std::string throwAt;
    LogEntry exception;
    LogEntry failure;
  };
  const std::vector<Row> rows = {
      {"initStack", {"ERROR", "drv_Ble::init_ble_stack", "[BLE] Exception during BLE stack initialization"},
       {"ERROR", "drv_Ble::enable", "[BLE] Failed to initialize BLE stack"}},
      {"setupGattServer", {"ERROR", "drv_Ble::setup_gatt_server", "[BLE] Exception during GATT server setup"},
       {"ERROR", "drv_Ble::enable", "[BLE] Failed to setup GATT server"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.throwAt);
    // The worker count before, so a failed enable can be shown to start no thread.
    const int workers = drv_Ble::live_workers();
    auto d = scripted();
    radio->throwAt = r.throwAt;
    d->init(&local);
    bool enabled = true;
    const auto log = captureLog([&] { enabled = d->enable(); });
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(hasEntry(log, r.exception));
    EXPECT_TRUE(hasEntry(log, r.failure));
    EXPECT_EQ(drv_Ble::live_workers(), workers);
    // A failed enable leaves the driver as it was: the radio may come up later.
    radio->throwAt.clear();
    captureStdout([&] { EXPECT_TRUE(d->enable()); });
    captureStdout([&] { d.reset(); });
  }
}

TEST_F(Ble, ConnectionAttemptOnceAfterOpen) {
  auto d = scripted();
  d->init(&local);
  captureStdout([&] { ASSERT_TRUE(d->enable()); });
  uint64_t tookMs = 0;
  bool connected = false;
  bool subscribed = false;
  const auto log = captureLog([&] {
    uint32_t sub = 99;
    const uint64_t opened = platform::monotonicMs();
    ASSERT_EQ(d->open_sub(&peer, &sub), 0);
    ASSERT_EQ(sub, 0u);
    // The first pass after the open must reach ATTEMPT_MADE.
    connected = waitFor([&] { return d->connection_state(0) == drv_Ble::ATTEMPT_MADE; }, 3000);
    tookMs = platform::monotonicMs() - opened;
    // Several more passes: none may try again.
    const uint64_t seen = d->walk_count();
    waitFor([&] { return d->walk_count() >= seen + 3; }, 3000);
    // The link comes up: the subscription is tried next, once as well.
    d->bleConnected(kPeer);
    subscribed = waitFor([&] { return d->connection_state(0) == drv_Ble::ATTEMPT_MADE; }, 3000);
    const uint64_t after = d->walk_count();
    waitFor([&] { return d->walk_count() >= after + 3; }, 3000);
  });
  EXPECT_TRUE(connected);
  EXPECT_TRUE(subscribed);
  // The first pass after the open makes the attempt; a pass is 100 ms.
  EXPECT_LT(tookMs, 2000u);
  // The log and the radio calls both show a single connect and a single subscribe despite the
  // extra passes.
  EXPECT_EQ(countMessage(log, "[BLE] Sub 0: Attempting connection"), 1u);
  EXPECT_EQ(countMessage(log, "[BLE] Sub 0: Attempting subscription"), 1u);
  EXPECT_EQ(radio->callsStartingWith("connect"), std::vector<std::string>{std::string("connect ") + kPeer});
  EXPECT_EQ(radio->callsStartingWith("subscribe"), std::vector<std::string>{std::string("subscribe ") + kPeer});
  captureStdout([&] { d.reset(); });
}

TEST_F(Ble, ReceiveQueue) {
  Sink sink;
  auto d = scripted(&sink);
  sink.driver = d.get();
  d->init(&local);
  captureStdout([&] { ASSERT_TRUE(d->enable()); });
  uint32_t sub = 99;
  captureStdout([&] { ASSERT_EQ(d->open_sub(&peer, &sub), 0); });
  uint8_t buf[1024];

  // A short read leaves the rest of the packet queued.
  const auto a = bytes(10, 1);
  ASSERT_TRUE(d->bleReceived(kPeer, a.data(), 10));
  // Reading 2 of a 10-byte packet leaves 8 queued.
  ASSERT_EQ(d->read(sub, buf, 2), 2);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2), std::vector<uint8_t>(a.begin(), a.begin() + 2));
  EXPECT_EQ(d->bytes_available(sub), 8u);
  // A read runs on across packets, in order.
  const auto b = bytes(5, 100);
  ASSERT_TRUE(d->bleReceived(kPeer, b.data(), 5));
  // 12 bytes: the 8 left of the first packet and the first 4 of the second, leaving 1.
  ASSERT_EQ(d->read(sub, buf, 12), 12);
  std::vector<uint8_t> expect(a.begin() + 2, a.end());
  expect.insert(expect.end(), b.begin(), b.begin() + 4);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 12), expect);
  EXPECT_EQ(d->bytes_available(sub), 1u);

  // A flush drops what is queued and then what arrives next, up to its count.
  ASSERT_TRUE(d->flush(sub, 6));
  EXPECT_EQ(d->bytes_available(sub), 0u);
  const auto c = bytes(8, 200);
  ASSERT_TRUE(d->bleReceived(kPeer, c.data(), 8));
  ASSERT_EQ(d->read(sub, buf, sizeof buf), 3);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), std::vector<uint8_t>(c.begin() + 5, c.end()));

  // The queue is bounded: a packet beyond it is refused, not taken.
  const auto mtu = bytes(drv_Ble::kMtu, 0);
  // Fills the queue with whole MTU-sized packets; the log shows the capacity as 5120 bytes.
  for (uint32_t i = 0; i < drv_Ble::kQueueCapacity / drv_Ble::kMtu; ++i)
    ASSERT_TRUE(d->bleReceived(kPeer, mtu.data(), drv_Ble::kMtu));
  bool refused = true;
  // Once the queue is full, even a 1-byte packet is refused and reported with a warning.
  const auto log = captureLog([&] { refused = !d->bleReceived(kPeer, mtu.data(), 1); });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(hasEntry(log, {"WARNING", "drv_Ble::bleReceived",
                             "[BLE] Sub 0: receive queue full (5120 of 5120 bytes), packet of 1 bytes held back"}));
  EXPECT_EQ(d->bytes_available(sub), drv_Ble::kQueueCapacity);
  // Reading 512 bytes frees room, so a 1-byte packet is taken again.
  ASSERT_EQ(d->read(sub, buf, 512), 512);
  EXPECT_TRUE(d->bleReceived(kPeer, mtu.data(), 1));
  // Bytes from a peer without a sub-channel go nowhere.
  captureStdout([&] { EXPECT_TRUE(d->bleReceived("AA:AA", mtu.data(), 4)); });
  EXPECT_EQ(d->bytes_available(sub), drv_Ble::kQueueCapacity - 512 + 1);

  // A beacon heard is read once; a cut one is not kept.
  const auto beacon = bytes(255, 3);
  d->bleBeacon(beacon.data(), 255);
  ASSERT_EQ(d->receive_discovery_beacon(buf), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 255), beacon);
  EXPECT_EQ(d->receive_discovery_beacon(buf), -1);
  // A 100-byte beacon is not stored, so there is still nothing to read.
  captureStdout([&] { d->bleBeacon(beacon.data(), 100); });
  EXPECT_EQ(d->receive_discovery_beacon(buf), -1);

  // The link drops: the core is told while the slot still holds it, then the
  // slot is free and the queue gone.
  captureStdout([&] { d->bleDisconnected(kPeer); });
  EXPECT_EQ(sink.closed, (std::vector<std::pair<uint32_t, uint32_t>>{{7, sub}}));
  EXPECT_EQ(sink.heldAtReport, std::vector<bool>{true});
  EXPECT_TRUE(d->check_sub_closed_connection(sub));
  EXPECT_FALSE(d->has_open_subs());
  EXPECT_EQ(d->bytes_available(sub), 0u);
  EXPECT_TRUE(radio->callsStartingWith("disconnect").empty());
  captureStdout([&] { d.reset(); });
}

TEST_F(Ble, WorkerEnds) {
  struct Row {
    std::string name;
    // Ends the worker of an enabled driver with open subs; may destroy it.
    std::function<void(std::unique_ptr<drv_Ble>&, Ble&)> end;
  };
  const std::vector<Row> rows = {
      {"disable", [](std::unique_ptr<drv_Ble>& d, Ble&) { d->disable(); }},
      {"destructor", [](std::unique_ptr<drv_Ble>& d, Ble&) { d.reset(); }},
      {"disable on the worker",
       [](std::unique_ptr<drv_Ble>& d, Ble& t) {
         drv_Ble* raw = d.get();
         // The connect callback runs on the driver's worker, so disable is called from the
         // driver's own thread. The row waits for the state and the worker count, then destroys
         // the driver to join the thread.
         t.radio->setOnConnect([raw] { raw->disable(); });
         uint32_t sub;
         ASSERT_EQ(raw->open_sub(&t.peer, &sub), 0);
         ASSERT_TRUE(waitFor([&] { return raw->state() == DRIVER_STATE_DISABLED; }, 3000));
         ASSERT_TRUE(waitFor([&] { return drv_Ble::live_workers() == 0; }, 3000));
         d.reset();  // collects the thread
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row starts with no worker left over from the row before.
    ASSERT_EQ(drv_Ble::live_workers(), 0);
    auto d = scripted();
    d->init(&local);
    const auto log = captureLog([&] {
      ASSERT_TRUE(d->enable());
      EXPECT_EQ(drv_Ble::live_workers(), 1);
      uint32_t sub;
      // An open sub makes the worker's shutdown have something to close.
      ASSERT_EQ(d->open_sub(&local, &sub), 0);
      r.end(d, *this);
      // Once the call returns the thread is gone (or ends on its own at once).
      EXPECT_EQ(drv_Ble::live_workers(), 0);
    });
    // Each way of ending the worker logs its end exactly once.
    EXPECT_EQ(countMessage(log, "[BLE] BLE thread terminated"), 1u);
    captureStdout([&] { d.reset(); });
  }

  // Through the engine: the driver table builds the driver, stopping the core
  // ends its thread, and a new driver may be enabled after.
  TestCore core;
  captureStdout([&] {
    // The engine's driver table builds and enables the driver; stopCore must end its worker so a
    // fresh driver can start one again.
    ASSERT_EQ(core.addDriver(node_uri_t(_LINK_BLE, "A1B2C3D4")), ERROR_NONE);
    EXPECT_EQ(drv_Ble::live_workers(), 1);
    core.stopCore();
    EXPECT_EQ(drv_Ble::live_workers(), 0);
    ASSERT_EQ(core.addDriver(node_uri_t(_LINK_BLE, "A1B2C3D4")), ERROR_NONE);
    EXPECT_EQ(drv_Ble::live_workers(), 1);
    core.stopCore();
  });
}

// Reads, counts and flushes on the receive side race packets arriving and the
// sub-channel being closed and reopened; under ThreadSanitizer any access to a
// queue outside the driver's lock shows up. Every byte read must belong to a
// packet of the sub-channel's current round: packets carry their tag 1..4 in
// every byte and arrive in tag order.
TEST_F(Ble, ReadsRaceCloseSub) {
  // Logging is off because the loop opens and closes hundreds of subs.
  setLogLevel(LOG_OFF);
  auto d = std::make_unique<drv_Ble>(nullptr, 1);
  d->init(&local);
  ASSERT_TRUE(d->enable());

  std::atomic<bool> done{false};
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> foreign{0};
  // Polls subs 0 and 1. Each read must hold tags 1 to 4 that never decrease, and a flush of 3
  // after each read adds a third kind of access to the race.
  std::thread reader([&] {
    uint8_t buf[700];
    while (!done.load()) {
      for (uint32_t sub = 0; sub < 2; ++sub) {
        if (d->bytes_available(sub) == 0) continue;
        const int32_t n = d->read(sub, buf, sizeof buf);
        for (int32_t i = 0; i < n; ++i)
          if (buf[i] == 0 || buf[i] > 4 || (i > 0 && buf[i] < buf[i - 1])) foreign.fetch_add(1);
        if (n > 0) taken.fetch_add(static_cast<uint64_t>(n));
        d->flush(sub, 3);
      }
    }
  });

  constexpr int kRounds = 300;
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    uint32_t sub;
    // Stops early if an open fails, which the check on the round count then reports.
    if (d->open_sub(&peer, &sub) != 0) break;
    const uint64_t before = taken.load();
    for (uint8_t tag = 1; tag <= 4; ++tag) {
      // Packets of 100, 200, 300 and 400 bytes, each byte equal to its tag: 1000 bytes per round,
      // queued in tag order.
      const std::vector<uint8_t> packet(100u * tag, tag);
      d->bleReceived(kPeer, packet.data(), static_cast<uint32_t>(packet.size()));
    }
    // Let the reader take some, then close with the rest still queued.
    waitFor([&] { return taken.load() > before; }, 1000);
    d->close_sub(sub);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(rounds, kRounds);
  EXPECT_GT(taken.load(), 0u);
  EXPECT_EQ(foreign.load(), 0u);
  // Every round closed its sub, so none may remain open.
  EXPECT_FALSE(d->has_open_subs());
  d.reset();
  setLogLevel(LOG_INFO);
}
