// The IPv4 driver against real sockets on 127.0.0.1: two (or three) drivers in
// one process, every port picked free at run time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/driver_registry.h"
#include "drivers/implementation/inet4/drv_inet4.h"
#include "platform/platform.h"
#include "platform/socket.h"

using namespace vexo;

namespace {

// Exercises the IPv4 driver drv_Inet4 against real sockets on the loopback address. A server Node
// and a client Node run in one process, and some tests use a raw platform socket as the far end
// instead. Helpers pick free ports, build repeatable byte patterns, poll a condition until a
// deadline and read an exact byte count through the driver. The Inet4Pair fixture builds both
// nodes, each reporting to its own Sink. Its connect() opens a client sub-channel and keeps
// calling the server's run() until the server's Sink records the accept. Many checks capture
// stdout to match the text the driver prints.
constexpr uint32_t kLoopback = 0x7F000001;

// Polls `cond` until it holds or `ms` pass.
template <class F>
bool waitFor(F cond, uint64_t ms = 5000) {
  // The deadline is fixed once. The condition is tested before the clock, so a condition that
  // already holds returns true even with ms = 0. Between polls the loop sleeps 1 ms rather than
  // spinning.
  const uint64_t deadline = platform::monotonicMs() + ms;
  for (;;) {
    if (cond()) return true;
    if (platform::monotonicMs() >= deadline) return false;
    platform::sleepMs(1);
  }
}

// A port nothing listens on right now.
uint16_t freePort() {
  // Binding to port 0 lets the OS choose a free port, which localEndpoint then reads back. Nothing
  // reserves the port after this call, so it is only known to be free at the moment it is asked.
  platform::Socket s = platform::openTcp();
  platform::Ipv4Endpoint ep;
  // Returns 0 if the bind or the lookup fails, and callers guard against that with ASSERT_NE(port,
  // 0).
  if (platform::bindTo(s, {kLoopback, 0}) != 0 || !platform::localEndpoint(s, &ep)) return 0;
  return ep.port;
}

std::string uriText(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The same n and seed always give the same bytes, so the sender and the receiver compare against
// one source. Different seeds give different streams, so leftovers from another pass or message
// would show up as a mismatch. When n = 0 the result is empty.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  // The seed is first mixed by a multiply and add, then each byte takes bits 16 to 23 of a linear
  // congruential state.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// The core's side: records each accepted sub-channel and answers with `answer`,
// and records the sub-channels the driver reports closed.
struct Sink : IDriverEvent {
  // Called by the driver when it accepts a connection. The returned answer decides the outcome: 0
  // accepts it, and the refusal tests set -3 so the driver closes the connection itself.
  int32_t incomingRequest(uint32_t driverIndex, uint32_t sub) override {
    indexes.push_back(driverIndex);
    subs.push_back(sub);
    // events keeps accepts and closes in one ordered list, so a test can check that a close was
    // reported before its slot was handed out again.
    events.push_back("accepted " + std::to_string(sub));
    return answer;
  }
  // Only closes the driver decides on are reported here. Closes the core asks for with close_sub
  // or disable never arrive, as OnlyClosesOfTheDriversOwnAreReported checks.
  void subClosed(uint32_t driverIndex, uint32_t sub) override {
    closedIndexes.push_back(driverIndex);
    events.push_back("closed " + std::to_string(sub));
    // Whether the slot still held its connection when the report came.
    if (driver != nullptr) heldAtReport.push_back(driver->native_handle(sub) >= 0);
  }
  std::vector<uint32_t> indexes;
  std::vector<uint32_t> subs;
  std::vector<uint32_t> closedIndexes;
  std::vector<std::string> events;
  std::vector<bool> heldAtReport;
  // Set only by tests that need heldAtReport. When it is null, subClosed records nothing about the
  // slot.
  drv_Inet4* driver = nullptr;
  // The default of 0 makes every incoming connection accepted.
  int32_t answer = 0;
};

// A driver on 127.0.0.1 with a run-time port and a private beacon port.
struct Node {
  // The initialiser list relies on declaration order. uri is declared before drv, so it is built
  // first and destroyed last. With enable = false the node is only initialised, which is enough
  // for the discovery beacon tests.
  explicit Node(IDriverEvent* sink, uint32_t index = 1, bool enable = true)
      : uri(_LINK_INET4, "127.0.0.1:0"), drv(std::make_unique<drv_Inet4>(sink, index)) {
    // Port 0 gives each node a private beacon port, so two nodes in one process do not fight over
    // the default discovery port.
    drv->set_discovery_port(0);
    ok = drv->init(&uri) && (!enable || drv->enable());
  }
  // listen_port() is 0 until enable() succeeds, as StateMachine shows, so remote() is only
  // meaningful on an enabled node.
  node_uri_t remote() { return node_uri_t(_LINK_INET4, uriText(drv->listen_port()).c_str()); }

  node_uri_t uri;  // outlives the driver, which keeps a pointer to it
  std::unique_ptr<drv_Inet4> drv;
  bool ok = false;
};

// Reads exactly n bytes through the driver, waiting on its handle in between.
std::vector<uint8_t> readExactly(drv_Inet4& d, uint32_t sub, size_t n, uint32_t chunk = 1416) {
  std::vector<uint8_t> out;
  out.reserve(n);
  std::vector<uint8_t> buf(chunk);
  // The whole read gets at most 10 s. A short vector is returned instead of failing, so callers
  // catch a timeout through a size or content mismatch.
  const uint64_t deadline = platform::monotonicMs() + 10000;
  while (out.size() < n && platform::monotonicMs() < deadline) {
    // Asks for no more than is still missing. For example, with n = 300 and chunk 1416 the first
    // request is 300.
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(chunk, n - out.size()));
    const int32_t got = d.read(sub, buf.data(), want);
    // A negative count means the driver reports an error or a closed connection, so the loop stops
    // with what it has.
    if (got < 0) break;
    if (got == 0) {
      // Zero means nothing right now. It only waits on the socket handle, for up to 50 ms, when
      // the driver holds no bytes itself. Otherwise it retries at once, because held bytes would
      // never make the socket readable.
      if (d.bytes_available(sub) == 0) platform::waitReadable(d.native_handle(sub), 50);
      continue;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  return out;
}

class Inet4Pair : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before the body runs, so no test runs with a node that
  // failed to start.
  void SetUp() override {
    ASSERT_TRUE(server.ok);
    ASSERT_TRUE(client.ok);
    // The target carries the server's real listening port, known only after enable.
    target = server.remote();
  }

  // Opens a client sub-channel and waits until the server has accepted it.
  // Returns {client sub, server sub}.
  std::pair<uint32_t, uint32_t> connect() {
    // 99 is outside the 20 slots, so a failed open_sub leaves a value no real slot can have.
    uint32_t c = 99;
    EXPECT_EQ(client.drv->open_sub(&target, &c), 0);
    const size_t before = serverSink.subs.size();
    // The accept only happens inside the server's run(), so run() is called on every poll until
    // the Sink records one more sub.
    EXPECT_TRUE(waitFor([&] {
      server.drv->run();
      return serverSink.subs.size() > before;
    }));
    // If nothing was ever accepted, the server side is also reported as 99.
    return {c, serverSink.subs.empty() ? 99u : serverSink.subs.back()};
  }

  // Both sinks are declared before the nodes, because each Node takes its sink's address while the
  // fixture is being built.
  Sink serverSink;
  Sink clientSink;
  // Driver indexes 7 and 8 make it visible which driver produced a report.
  Node server{&serverSink, 7};
  Node client{&clientSink, 8};
  node_uri_t target;
};

}  // namespace

// --- lifecycle ----------------------------------------------------------------

TEST(Inet4Driver, FixedFigures) {
  // A null sink is enough here, because nothing is connected and no event can be raised.
  drv_Inet4 d(nullptr, 1);
  EXPECT_EQ(d.get_link(), _LINK_INET4);
  // 1416 is the chunk size the reading and writing tests below are built around, and 20 is the
  // number of sub-channel slots.
  EXPECT_EQ(d.get_mtu(), 1416u);
  EXPECT_EQ(d.get_max_subs(), 20u);
  EXPECT_EQ(d.reserved_query_a(), 0u);
  EXPECT_EQ(d.reserved_query_b(), 0u);
  EXPECT_EQ(d.state(), DRIVER_STATE_NONE);
  EXPECT_FALSE(d.is_enabled());
  EXPECT_FALSE(d.has_open_subs());
}

TEST(Inet4Driver, StateMachine) {
  drv_Inet4 d(nullptr, 1);
  d.set_discovery_port(0);
  // enable() needs a prior successful init(), so it fails in the initial state.
  EXPECT_FALSE(d.enable());  // not initialised

  node_uri_t invalid(_LINK_INET4, "no-colon");
  // Both a null URI and a URI without a colon are rejected, and the state stays at none.
  EXPECT_FALSE(d.init(nullptr));
  EXPECT_FALSE(d.init(&invalid));
  EXPECT_EQ(d.state(), DRIVER_STATE_NONE);
  EXPECT_FALSE(d.enable());

  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  node_uri_t local(_LINK_INET4, uriText(port).c_str());
  ASSERT_TRUE(d.init(&local));
  EXPECT_EQ(d.state(), DRIVER_STATE_INITIALISED);
  // init() does not bind anything, so the listening port stays 0 until enable().
  EXPECT_EQ(d.listen_port(), 0);
  ASSERT_TRUE(d.enable());
  EXPECT_TRUE(d.is_enabled());
  EXPECT_EQ(d.listen_port(), port);  // the listener takes the URI's port
  // enable() only moves an initialised driver to enabled, so calling it again on an enabled driver
  // fails.
  EXPECT_FALSE(d.enable());          // state is 2, not 1
  EXPECT_TRUE(d.init(&local));       // init leaves an enabled driver alone
  EXPECT_TRUE(d.is_enabled());

  // disable() is idempotent: a second call keeps the disabled state.
  d.disable();
  EXPECT_EQ(d.state(), DRIVER_STATE_DISABLED);
  EXPECT_FALSE(d.enable());  // a disabled driver needs a new init
  d.disable();
  EXPECT_EQ(d.state(), DRIVER_STATE_DISABLED);
  // After init() again, enable() binds the same URI port once more.
  ASSERT_TRUE(d.init(&local));
  EXPECT_TRUE(d.enable());
  EXPECT_EQ(d.listen_port(), port);
}

TEST(Inet4Driver, PortInUseFailsEnable) {
  // The first node holds the port, so the second driver's bind must fail.
  Node first(nullptr);
  ASSERT_TRUE(first.ok);
  node_uri_t same(_LINK_INET4, uriText(first.drv->listen_port()).c_str());
  drv_Inet4 d(nullptr, 2);
  d.set_discovery_port(0);
  // init() succeeds on the taken port because binding only happens in enable().
  ASSERT_TRUE(d.init(&same));
  // stdout is captured around enable() because the bind failure is only visible in what the driver
  // prints.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(d.enable());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error to bind the interface\n"), std::string::npos);
  EXPECT_FALSE(d.is_enabled());
}

TEST(Inet4Driver, BroadcastAddressOfTheLocalSlash24) {
  const struct {
    const char* uri;
    uint32_t broadcast;
  } cases[] = {
      {"192.168.10.7:5000", 0xC0A80AFF},
      {"10.1.2.3:7000", 0x0A0102FF},
      {"127.0.0.1:0", 0x7F0000FF},
  };
  for (const auto& c : cases) {
    node_uri_t local(_LINK_INET4, c.uri);
    drv_Inet4 d(nullptr, 1);
    d.set_discovery_port(0);
    ASSERT_TRUE(d.init(&local)) << c.uri;  // only init: nothing is bound to the URI's port
    EXPECT_EQ(d.broadcast_address(), c.broadcast) << c.uri;
    EXPECT_EQ(d.state(), DRIVER_STATE_INITIALISED);
  }
  // set_discovery_port(0) above changes only these instances, not the class constant checked here.
  EXPECT_EQ(drv_Inet4::kDiscoveryPort, 9999);
}

TEST(Inet4Driver, RegistryRowBuildsIt) {
  Sink sink;
  uint32_t index = 0;
  // createDriver fills in the index it assigns, and this test expects that index to equal
  // driverCount().
  std::unique_ptr<IDriver> d = DriverRegistry::createDriver(_LINK_INET4, &sink, &index);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(dynamic_cast<drv_Inet4*>(d.get()), nullptr);
  EXPECT_EQ(index, DriverRegistry::driverCount());
}

// --- sub-channel slots -----------------------------------------------------------

TEST_F(Inet4Pair, TwentySlotsThenLowestFreedFirst) {
  // Slots are handed out from 0 upward on both sides, so the i-th connection holds slot i on the
  // client and on the server.
  for (uint32_t i = 0; i < 20; ++i) {
    auto [c, s] = connect();
    EXPECT_EQ(c, i);
    EXPECT_EQ(s, i);
  }
  EXPECT_EQ(serverSink.indexes, std::vector<uint32_t>(20, 7u));  // the server's driver index

  uint32_t sub = 99;
  testing::internal::CaptureStdout();
  // With all 20 client slots taken, open_sub fails with -1, prints the full-table message and
  // leaves sub untouched.
  EXPECT_EQ(client.drv->open_sub(&target, &sub), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Numero massimo di connessioni raggiunto\n"), std::string::npos);
  EXPECT_EQ(sub, 99u);

  // Slot 12 is closed before slot 3 so that reuse order can be told apart from close order.
  client.drv->close_sub(12);
  client.drv->close_sub(3);
  // The server frees its ends as it notices.
  ASSERT_TRUE(waitFor([&] {
    server.drv->run();
    return server.drv->check_sub_closed_connection(3) && server.drv->check_sub_closed_connection(12);
  }));
  // The next two opens get 3, then 12: the lowest free slot is taken first, not the one freed
  // first.
  auto [c1, s1] = connect();
  auto [c2, s2] = connect();
  EXPECT_EQ(c1, 3u);
  EXPECT_EQ(c2, 12u);
  EXPECT_EQ(s1, 3u);
  EXPECT_EQ(s2, 12u);
}

TEST_F(Inet4Pair, ConnectionBeyondTheSlotsIsClosedAtOnce) {
  // This fills the server's 20 slots and the client's too, which is why the extra connection below
  // uses a raw socket.
  for (int i = 0; i < 20; ++i) connect();
  ASSERT_EQ(serverSink.subs.size(), 20u);

  platform::Socket extra = platform::openTcp();
  ASSERT_EQ(platform::connectWithin(extra, {kLoopback, server.drv->listen_port()}, 3000), 0);
  testing::internal::CaptureStdout();
  // The server must close it: the extra client then sees the end of the stream.
  const bool closed = waitFor([&] {
    server.drv->run();
    uint8_t b;
    const platform::IoResult r = platform::recvSome(extra, &b, 1);
    return r.kind == platform::SocketError::None && r.bytes == 0;
  });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(closed);
  EXPECT_NE(out.find("Numero massimo di connessioni raggiunto\n"), std::string::npos);
  // The surplus connection is refused before the core is asked, so the Sink never sees a 21st
  // accept.
  EXPECT_EQ(serverSink.subs.size(), 20u);  // never reported
}

TEST_F(Inet4Pair, RefusedConnectionIsClosedAndFreed) {
  // Every incoming connection is now refused with -3.
  serverSink.answer = -3;
  uint32_t c = 99;
  ASSERT_EQ(client.drv->open_sub(&target, &c), 0);
  testing::internal::CaptureStdout();
  const bool reported = waitFor([&] {
    server.drv->run();
    return !serverSink.subs.empty();
  });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reported);
  EXPECT_NE(out.find("Connessione Rifiutata. Codice uscita: -3\n"), std::string::npos);
  // The refused connection took slot 0, and the driver closes it itself, leaving native_handle at
  // -1.
  EXPECT_NE(out.find("Close driver sub: 0\n"), std::string::npos);
  EXPECT_FALSE(server.drv->has_open_subs());
  EXPECT_EQ(server.drv->native_handle(0), -1);
  // The refused side learns it from the stream's end.
  testing::internal::CaptureStdout();
  // The client learns of the refusal only from the end of its stream. check_sub_closed_connection
  // prints the FIN notice when it finds it.
  EXPECT_TRUE(waitFor([&] { return client.drv->check_sub_closed_connection(c); }));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("(FIN)"), std::string::npos);
}

TEST_F(Inet4Pair, PeerClosingIsDetectedByRun) {
  auto [c, s] = connect();
  EXPECT_TRUE(server.drv->has_open_subs());
  EXPECT_FALSE(server.drv->check_sub_closed_connection(s));
  // close_sub frees the client's slot at once, while the server only notices later, inside run().
  client.drv->close_sub(c);
  EXPECT_FALSE(client.drv->has_open_subs());

  testing::internal::CaptureStdout();
  const bool freed = waitFor([&] {
    server.drv->run();
    return !server.drv->has_open_subs();
  });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(freed);
  // Two lines are expected: one when the FIN is seen, and one when the closed connection is
  // detected and freed.
  EXPECT_NE(out.find("Connection closed by peer on isub " + std::to_string(s) + " (FIN)\n"), std::string::npos);
  EXPECT_NE(out.find("Connection closed detected on isub " + std::to_string(s) + "\n"), std::string::npos);
  EXPECT_TRUE(server.drv->check_sub_closed_connection(s));
  EXPECT_EQ(server.drv->bytes_available(s), 0u);
}

// A peer that goes away is reported while its slot still holds the dead
// connection, so the report always comes before the slot is taken again.
TEST_F(Inet4Pair, PeerGoneIsReportedBeforeItsSlotIsReused) {
  // Lets subClosed check whether the slot still held its connection at the time of the report.
  serverSink.driver = server.drv.get();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    // The records are cleared each pass, so each pass checks exactly one accept, close and
    // reaccept sequence.
    serverSink.events.clear();
    serverSink.closedIndexes.clear();
    serverSink.heldAtReport.clear();
    auto [c, s] = connect();
    if (reset) {
      // Closing with bytes unread makes the client's end reset the connection.
      const uint8_t byte = 1;
      // The server sends a byte that the client receives but never reads. Closing a TCP socket
      // with unread data sends a reset instead of a FIN.
      ASSERT_EQ(server.drv->write(s, &byte, 1), 1);
      // `c = c` copies the structured binding into the lambda, because C++17 lambdas cannot
      // capture structured bindings.
      ASSERT_TRUE(waitFor([&, c = c] { return client.drv->bytes_available(c) == 1; }));
    }
    client.drv->close_sub(c);
    testing::internal::CaptureStdout();
    const bool reported = waitFor([&] {
      server.drv->run();
      return !serverSink.closedIndexes.empty();
    });
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reported);
    EXPECT_EQ(serverSink.closedIndexes, std::vector<uint32_t>{7});
    // true means native_handle(s) was still valid inside subClosed. The slot is freed only after
    // the report returns.
    EXPECT_EQ(serverSink.heldAtReport, std::vector<bool>{true});
    EXPECT_EQ(server.drv->native_handle(s), -1);  // freed right after

    auto [c2, s2] = connect();
    EXPECT_EQ(s2, s);  // the lowest free slot: the same one
    const std::vector<std::string> want = {"accepted " + std::to_string(s), "closed " + std::to_string(s),
                                           "accepted " + std::to_string(s)};
    EXPECT_EQ(serverSink.events, want);
    // Closing both ends here is a close the core asked for, so it adds no report that would
    // disturb the next pass.
    client.drv->close_sub(c2);
    server.drv->close_sub(s2);
  }
}

// Closes the core asked for itself are not reported back to it.
TEST_F(Inet4Pair, OnlyClosesOfTheDriversOwnAreReported) {
  // Three connections end three ways. The first is closed by the core, the second is refused by
  // the Sink, and the third is closed by disable(). None of them may reach subClosed.
  auto [c, s] = connect();
  server.drv->close_sub(s);  // asked for by the core
  serverSink.answer = -3;    // refused: the driver closes it for the core
  auto [c2, s2] = connect();
  (void)c2;
  (void)s2;
  serverSink.answer = 0;
  auto [c3, s3] = connect();
  (void)c3;
  (void)c;
  server.drv->disable();  // closes what is left
  // All three accepts were still reported, including the refused one.
  EXPECT_EQ(serverSink.subs.size(), 3u);
  EXPECT_TRUE(serverSink.closedIndexes.empty());
  EXPECT_EQ(server.drv->native_handle(s3), -1);
}

TEST(Inet4Driver, ResetByPeerIsAConnectionError) {
  for (bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "after a read" : "found by the check");
    // A raw listener stands in for the peer, so the test decides exactly when and how the far end
    // closes.
    platform::Socket listener = platform::openTcp();
    ASSERT_EQ(platform::bindTo(listener, {kLoopback, 0}), 0);
    ASSERT_EQ(platform::listenOn(listener, 4), 0);
    platform::Ipv4Endpoint at;
    ASSERT_TRUE(platform::localEndpoint(listener, &at));
    Node node(nullptr);
    ASSERT_TRUE(node.ok);
    node_uri_t peer(_LINK_INET4, uriText(at.port).c_str());
    uint32_t sub = 99;
    ASSERT_EQ(node.drv->open_sub(&peer, &sub), 0);
    platform::Socket far;
    // The accept is retried until it yields a valid socket, because the connection may not be
    // queued yet.
    ASSERT_TRUE(waitFor([&] { return (far = platform::acceptOn(listener, nullptr)).valid(); }));

    // Closing with bytes unread makes the far end reset the connection.
    const uint8_t byte = 1;
    ASSERT_EQ(node.drv->write(sub, &byte, 1), 1);
    // The close must come after the byte has arrived, or there would be no unread data to trigger
    // the reset.
    ASSERT_EQ(platform::waitReadable(far.handle(), 5000), 1);
    far.close();
    uint8_t buf[8];
    // Two ways to find the reset. In one, read() is polled until it returns -1, and the check then
    // still reports the error. In the other, nothing is read, and the check alone must find it
    // once the handle is readable.
    if (readFirst) {
      EXPECT_TRUE(waitFor([&] { return node.drv->read(sub, buf, sizeof buf) == -1; }));
    } else {
      ASSERT_EQ(platform::waitReadable(node.drv->native_handle(sub), 5000), 1);
    }
    testing::internal::CaptureStdout();
    EXPECT_TRUE(node.drv->check_sub_closed_connection(sub));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Connection error on isub " + std::to_string(sub) + ": "),
              std::string::npos);
  }
}

TEST_F(Inet4Pair, BytesSentBeforeClosingAreStillDelivered) {
  auto [c, s] = connect();
  const auto data = pattern(300);
  // The data is written and the connection is closed at once, so the server sees 300 bytes
  // followed by the end of the stream.
  ASSERT_EQ(client.drv->write(c, data.data(), 300), 300);
  client.drv->close_sub(c);

  ASSERT_TRUE(waitFor([&] { return server.drv->bytes_available(s) == 300; }));
  // The peer has finished, but what it sent is not thrown away by `run`.
  for (int i = 0; i < 5; ++i) server.drv->run();
  // While bytes are still unread, the channel does not count as closed, even though the peer has
  // finished.
  ASSERT_FALSE(server.drv->check_sub_closed_connection(s));
  EXPECT_EQ(readExactly(*server.drv, s, 300), data);
  // Once the bytes are read, run() notices the end of the stream and frees the slot.
  EXPECT_TRUE(waitFor([&] {
    server.drv->run();
    return !server.drv->has_open_subs();
  }));
}

TEST_F(Inet4Pair, InvalidAndFreeSlots) {
  uint8_t buf[16];
  // Slots 0, 5 and 19 are valid but free. Slots 20 and 1000 are outside the 20 slots.
  for (uint32_t sub : {0u, 5u, 19u, 20u, 1000u}) {
    EXPECT_EQ(server.drv->read(sub, buf, sizeof buf), 0) << sub;
    EXPECT_FALSE(server.drv->flush(sub, 4)) << sub;
    EXPECT_TRUE(server.drv->check_sub_closed_connection(sub)) << sub;
    EXPECT_EQ(server.drv->native_handle(sub), -1) << sub;
    // bytes_available tells the two cases apart: 0 for a free slot, 0xFFFFFFFF for an index out of
    // range.
    EXPECT_EQ(server.drv->bytes_available(sub), sub < 20 ? 0u : 0xFFFFFFFFu) << sub;
    EXPECT_FALSE(server.drv->has_bytes(sub)) << sub;
    server.drv->close_sub(sub);  // harmless
  }
  const struct {
    uint32_t sub;
    const char* line;
  } writes[] = {
      {5, "Driver not active or invalid subchannel: 5 20 1\n"},
      {20, "Driver not active or invalid subchannel: 20 20 1\n"},
  };
  for (const auto& w : writes) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(server.drv->write(w.sub, buf, sizeof buf), -1);
    EXPECT_EQ(server.drv->write_more(w.sub, buf, sizeof buf), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(w.line), std::string::npos) << w.sub;
  }
}

// --- reading ----------------------------------------------------------------------

// has_bytes answers as bytes_available != 0 would, whether the bytes wait in
// the socket or are already held by the driver.
TEST_F(Inet4Pair, HasBytesAgreesWithTheCount) {
  for (bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    // Both passes reuse the fixture's nodes. Since each pass closes its connection, the second
    // pass takes slot 0 again.
    server.drv->set_receive_buffering(buffered);
    auto [c, s] = connect();
    EXPECT_FALSE(server.drv->has_bytes(s));
    const auto data = pattern(100);
    ASSERT_EQ(client.drv->write(c, data.data(), 100), 100);
    ASSERT_TRUE(waitFor([&, s = s] { return server.drv->has_bytes(s); }));
    EXPECT_EQ(server.drv->bytes_available(s), 100u);
    uint8_t buf[100];
    ASSERT_EQ(server.drv->read(s, buf, 60), 60);
    // After reading 60 of 100 bytes, 40 remain, either held by the driver or still in the socket
    // depending on buffering.
    EXPECT_TRUE(server.drv->has_bytes(s));  // 40 left, held or in the socket
    ASSERT_EQ(server.drv->read(s, buf, 60), 40);
    EXPECT_FALSE(server.drv->has_bytes(s));
    EXPECT_EQ(server.drv->bytes_available(s), 0u);
    client.drv->close_sub(c);
    server.drv->close_sub(s);
  }
}

TEST_F(Inet4Pair, ReadTakesOnlyWhatIsThere) {
  for (bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    server.drv->set_receive_buffering(buffered);
    auto [c, s] = connect();
    uint8_t buf[1416];
    // A read with nothing pending returns 0 at once instead of blocking.
    EXPECT_EQ(server.drv->read(s, buf, sizeof buf), 0);  // nothing pending: returns at once
    EXPECT_EQ(server.drv->bytes_available(s), 0u);

    // Each pass uses a different seed, so bytes left over from the other pass would not match.
    const auto data = pattern(5000, buffered ? 2 : 3);
    ASSERT_EQ(client.drv->write(c, data.data(), 5000), 5000);
    ASSERT_TRUE(waitFor([&] { return server.drv->bytes_available(s) == 5000; }));

    std::vector<uint8_t> got;
    // A read takes at most the 1416 bytes asked for: 1416 × 3 = 4248, and 5000 − 4248 leaves 752
    // for the last read.
    for (int32_t expected : {1416, 1416, 1416, 752}) {
      const int32_t n = server.drv->read(s, buf, sizeof buf);
      ASSERT_EQ(n, expected);
      got.insert(got.end(), buf, buf + n);
      EXPECT_EQ(server.drv->bytes_available(s), 5000u - got.size());
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(server.drv->read(s, buf, sizeof buf), 0);
    client.drv->close_sub(c);
    server.drv->close_sub(s);
  }
}

TEST_F(Inet4Pair, OneReadTakesHeldAndWaitingBytesTogether) {
  auto [c, s] = connect();
  const auto data = pattern(40);
  ASSERT_EQ(client.drv->write(c, data.data(), 10), 10);
  // Counting the bytes pulls these 10 into the driver's own buffer, so the next 30 arrive in the
  // socket behind them.
  ASSERT_TRUE(waitFor([&] { return server.drv->bytes_available(s) == 10; }));  // now held by the driver
  ASSERT_EQ(client.drv->write(c, data.data() + 10, 30), 30);
  ASSERT_TRUE(waitFor([&] { return server.drv->bytes_available(s) == 40; }));
  // A header is read with a single call: it must not stop where the held bytes end.
  uint8_t header[34];
  // 34 bytes = the 10 held bytes plus 24 from the socket, all taken in one call.
  ASSERT_EQ(server.drv->read(s, header, 34), 34);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 34), std::vector<uint8_t>(data.begin(), data.begin() + 34));
  // Same for a large read that bypasses the buffer.
  std::vector<uint8_t> big(100000);
  const auto more = pattern(50000, 9);
  ASSERT_EQ(client.drv->write(c, more.data(), 50000), 50000);
  // 40 − 34 = 6 bytes were still held, and with the 50000 new ones that makes 50006.
  ASSERT_TRUE(waitFor([&] { return server.drv->bytes_available(s) == 50006; }));
  // Asking for more than exists returns what is there: first the 6 held bytes, then the 50000 from
  // the socket.
  ASSERT_EQ(server.drv->read(s, big.data(), 100000), 50006);
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 6), std::vector<uint8_t>(data.begin() + 34, data.end()));
  EXPECT_EQ(std::vector<uint8_t>(big.begin() + 6, big.begin() + 50006), more);
}

// The protocol's pattern: 2-byte typeset, rest of the header, payload in
// pieces; the sender writes a header and MTU chunks.
TEST_F(Inet4Pair, MessagesSurviveSmallReadsAndGatheredWrites) {
  auto [c, s] = connect();
  // The sizes include 0, the values around the 1416 MTU boundary, multi-chunk payloads, and a last
  // short one after the largest.
  const size_t sizes[] = {0, 1, 1415, 1416, 1417, 3000, 70000, 200000, 5};
  std::vector<std::vector<uint8_t>> payloads;
  for (size_t i = 0; i < std::size(sizes); ++i) payloads.push_back(pattern(sizes[i], static_cast<uint32_t>(i)));

  std::thread sender([&] {
    for (size_t i = 0; i < payloads.size(); ++i) {
      // A 36-byte header: byte 0 carries the message index, and bytes 26 to 29 carry the payload
      // length in host byte order.
      uint8_t header[36] = {};
      header[0] = static_cast<uint8_t>(i);
      const uint32_t len = static_cast<uint32_t>(payloads[i].size());
      std::memcpy(header + 26, &len, 4);
      const bool gather = i % 2 == 0;  // both ways, interleaved on one stream
      // An empty payload is sent as the header alone through write, since there is nothing left to
      // release it.
      if (len == 0) {
        ASSERT_EQ(client.drv->write(c, header, 36), 36);
        continue;
      }
      // On even messages the header and every piece but the last go through write_more, and the
      // final piece goes through write, which sends what was held.
      ASSERT_EQ(gather ? client.drv->write_more(c, header, 36) : client.drv->write(c, header, 36), 36);
      for (uint32_t off = 0; off < len; off += 1416) {
        const uint32_t n = std::min<uint32_t>(1416, len - off);
        const bool last = off + n == len;
        const int32_t r = (gather && !last) ? client.drv->write_more(c, payloads[i].data() + off, n)
                                            : client.drv->write(c, payloads[i].data() + off, n);
        ASSERT_EQ(r, static_cast<int32_t>(n));
      }
    }
  });

  // As in the engine, another thread keeps running the driver meanwhile.
  std::atomic<bool> done{false};
  // run() is called concurrently with the reads, so a run() that consumed or discarded bytes would
  // break the stream.
  std::thread runner([&] {
    while (!done.load()) {
      server.drv->run();
      platform::sleepMs(1);
    }
  });

  for (size_t i = 0; i < payloads.size(); ++i) {
    const auto typeset = readExactly(*server.drv, s, 2, 2);
    ASSERT_EQ(typeset.size(), 2u);
    EXPECT_EQ(typeset[0], i);
    // Offset 26 in the header is offset 24 in these 34 bytes, since 2 were already taken as the
    // typeset.
    const auto rest = readExactly(*server.drv, s, 34, 34);
    ASSERT_EQ(rest.size(), 34u);
    uint32_t len = 0;
    std::memcpy(&len, rest.data() + 24, 4);
    ASSERT_EQ(len, payloads[i].size());
    // Payloads over 20000 bytes are read in one large request, and smaller ones in MTU chunks, so
    // both read paths see the stream.
    EXPECT_EQ(readExactly(*server.drv, s, len, len > 20000 ? len : 1416), payloads[i]) << i;
  }
  sender.join();
  done.store(true);
  runner.join();
  EXPECT_EQ(server.drv->bytes_available(s), 0u);
  EXPECT_TRUE(server.drv->has_open_subs());
}

TEST_F(Inet4Pair, FlushDropsHeldAndPendingBytes) {
  auto [c, s] = connect();
  const auto data = pattern(20000);
  ASSERT_EQ(client.drv->write(c, data.data(), 10000), 10000);
  ASSERT_TRUE(waitFor([&] { return server.drv->bytes_available(s) == 10000; }));
  uint8_t two[2];
  // Taking 2 bytes leaves 9998 of the first 10000 held by the driver.
  ASSERT_EQ(server.drv->read(s, two, 2), 2);  // the rest now sits in the driver
  ASSERT_EQ(client.drv->write(c, data.data() + 10000, 10000), 10000);

  testing::internal::CaptureStdout();
  // 15000 = 9998 held + 5002 from the socket. The remaining 20000 − 2 − 15000 = 4998 bytes start
  // at offset 15002.
  EXPECT_TRUE(server.drv->flush(s, 15000));  // 9998 held + 5002 from the socket
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Flushing 15000 bytes from driver buffer\n"),
            std::string::npos);
  EXPECT_EQ(readExactly(*server.drv, s, 4998), std::vector<uint8_t>(data.begin() + 15002, data.end()));
}

TEST_F(Inet4Pair, FlushDoesNotWaitForeverForBytesThatNeverCome) {
  auto [c, s] = connect();
  const auto data = pattern(100);
  ASSERT_EQ(client.drv->write(c, data.data(), 100), 100);
  // Without this bound, the flush below would wait for bytes the peer never sends.
  server.drv->set_stall_timeout_ms(200);
  // Only 100 bytes exist, so once no more bytes arrive for 200 ms the flush gives up and returns
  // false.
  EXPECT_FALSE(server.drv->flush(s, 1000000));  // a peer's declared size, never sent
  // A peer that finishes instead ends the flush successfully.
  ASSERT_EQ(client.drv->write(c, data.data(), 100), 100);
  client.drv->close_sub(c);
  // This time the peer ends the stream, and the flush counts that as success even though it is
  // still short of 1000000.
  EXPECT_TRUE(server.drv->flush(s, 1000000));
}

// --- writing ----------------------------------------------------------------------

TEST_F(Inet4Pair, LargeWriteGoesOutWhole) {
  auto [c, s] = connect();
  // 16 MiB is far more than socket buffers hold, so write() can only finish while the reader
  // thread drains the other end.
  const auto data = pattern(16 << 20);
  std::vector<uint8_t> got;
  std::thread reader([&] { got = readExactly(*server.drv, s, data.size(), 65536); });
  EXPECT_EQ(client.drv->write(c, data.data(), static_cast<uint32_t>(data.size())),
            static_cast<int32_t>(data.size()));
  reader.join();
  // EXPECT_TRUE on the comparison avoids gtest printing two 16 MiB vectors on a mismatch.
  EXPECT_TRUE(got == data);
}

TEST_F(Inet4Pair, WriteToAPeerThatStopsReadingFails) {
  auto [c, s] = connect();
  // No one reads on the server side, so the 64 MiB write stalls once the buffers are full, and
  // after 200 ms without progress write() gives up.
  client.drv->set_stall_timeout_ms(200);
  const auto data = pattern(64 << 20);
  testing::internal::CaptureStdout();
  // Never a short count: all or -1.
  EXPECT_EQ(client.drv->write(c, data.data(), static_cast<uint32_t>(data.size())), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error sending data: "), std::string::npos);
  (void)s;
}

TEST_F(Inet4Pair, ClosingWakesAWriterStuckOnTheChannel) {
  auto [c, s] = connect();
  // The stall bound is set to 120 s, so only close_sub can end the write in time.
  client.drv->set_stall_timeout_ms(120000);
  const auto data = pattern(64 << 20);
  // 1 is neither -1 nor the full count, so a write that never stored a result is visible.
  std::atomic<int32_t> result{1};
  std::thread writer([&] { result = client.drv->write(c, data.data(), static_cast<uint32_t>(data.size())); });
  // Once bytes arrive the writer is under way; the peer never reads them all.
  ASSERT_TRUE(waitFor([&] { return server.drv->bytes_available(s) > 0; }));
  const uint64_t start = platform::monotonicMs();
  client.drv->close_sub(c);
  writer.join();
  EXPECT_EQ(result.load(), -1);
  // Less than half the stall bound proves the close woke the writer, not the timeout.
  EXPECT_LT(platform::monotonicMs() - start, 60000u);  // not the stall bound
  EXPECT_FALSE(client.drv->has_open_subs());
}

TEST_F(Inet4Pair, WriteToAVanishedPeerReturnsAnError) {
  auto [c, s] = connect();
  server.drv->close_sub(s);
  const uint8_t byte = 1;
  testing::internal::CaptureStdout();
  // The first writes may still be taken by the OS; once it knows the peer is
  // gone a write fails, and must not take the process down with it.
  const bool failed = waitFor([&] { return client.drv->write(c, &byte, 1) == -1; });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(failed);
  EXPECT_NE(out.find("Error sending data: "), std::string::npos);
}

TEST_F(Inet4Pair, HeldPiecesLeaveWithTheFinalWriteInOrder) {
  auto [c, s] = connect();
  const auto a = pattern(40000, 1), b = pattern(40000, 2), tail = pattern(100, 3);
  ASSERT_EQ(client.drv->write_more(c, a.data(), 40000), 40000);
  // The two 40000-byte pieces exceed what the driver stages, so they are sent at once, in order.
  ASSERT_EQ(client.drv->write_more(c, b.data(), 40000), 40000);  // beyond the stage: both go now
  ASSERT_EQ(client.drv->write_more(c, tail.data(), 100), 100);
  // write(nullptr, 0) sends the held 100-byte tail without adding bytes.
  ASSERT_EQ(client.drv->write(c, nullptr, 0), 0);  // an empty final write still releases them
  std::vector<uint8_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), tail.begin(), tail.end());
  EXPECT_EQ(readExactly(*server.drv, s, all.size(), 4096), all);
}

TEST_F(Inet4Pair, HeldPiecesDieWithTheirConnection) {
  auto [c, s] = connect();
  const uint8_t stale[] = {'s', 't', 'a', 'l', 'e'};
  // The five bytes are held by write_more and never released before the close.
  ASSERT_EQ(client.drv->write_more(c, stale, 5), 5);
  client.drv->close_sub(c);
  auto [c2, s2] = connect();
  ASSERT_EQ(c2, c);  // same slot, new connection
  const uint8_t fresh[] = {'f', 'r', 'e', 's', 'h'};
  ASSERT_EQ(client.drv->write(c2, fresh, 5), 5);
  // Only the new bytes arrive, so close_sub dropped the held piece along with its connection.
  EXPECT_EQ(readExactly(*server.drv, s2, 5), std::vector<uint8_t>(fresh, fresh + 5));
  (void)s;
}

// --- connecting -------------------------------------------------------------------

TEST(Inet4Connect, NothingListeningFailsFast) {
  Node node(nullptr);
  ASSERT_TRUE(node.ok);
  // A 60 s timeout means a quick failure must come from a refusal, not from waiting it out.
  node.drv->set_connect_timeout_ms(60000);
  const uint16_t port = freePort();
  node_uri_t nowhere(_LINK_INET4, uriText(port).c_str());
  uint32_t sub = 99;
  testing::internal::CaptureStdout();
  const uint64_t start = platform::monotonicMs();
  // -2 is the connect failure, distinct from the -1 returned when all slots are taken.
  EXPECT_EQ(node.drv->open_sub(&nowhere, &sub), -2);
  const uint64_t took = platform::monotonicMs() - start;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(took, 30000u);  // refused, not waited out
  EXPECT_NE(out.find("Connect failed: "), std::string::npos);
  EXPECT_NE(out.find("Error connect\n"), std::string::npos);
  EXPECT_EQ(sub, 99u);
  EXPECT_FALSE(node.drv->has_open_subs());  // the slot went back

  node_uri_t bad(_LINK_INET4, "no-port");
  // A URI without a port, and a null URI, both fail without keeping a slot.
  EXPECT_NE(node.drv->open_sub(&bad, &sub), 0);
  EXPECT_NE(node.drv->open_sub(nullptr, &sub), 0);
  EXPECT_FALSE(node.drv->has_open_subs());
}

TEST(Inet4Connect, SilentPeerIsGivenUpWithinTheBound) {
  // A listener whose accept queue is full drops further handshakes unanswered.
  platform::Socket listener = platform::openTcp();
  ASSERT_EQ(platform::bindTo(listener, {kLoopback, 0}), 0);
  // With a backlog of 0, the queue fills after very few connections.
  ASSERT_EQ(platform::listenOn(listener, 0), 0);
  platform::Ipv4Endpoint at;
  ASSERT_TRUE(platform::localEndpoint(listener, &at));
  std::vector<platform::Socket> fillers;
  bool full = false;
  // Connects are tried until one does not finish within 200 ms, with at most 16 tries. full then
  // says the listener has stopped answering handshakes.
  for (int i = 0; i < 16 && !full; ++i) {
    fillers.push_back(platform::openTcp());
    full = platform::connectWithin(fillers.back(), at, 200) != 0;
  }
  ASSERT_TRUE(full);

  Node node(nullptr);
  ASSERT_TRUE(node.ok);
  node.drv->set_connect_timeout_ms(300);
  node_uri_t silent(_LINK_INET4, uriText(at.port).c_str());
  uint32_t sub = 99;
  testing::internal::CaptureStdout();
  const uint64_t start = platform::monotonicMs();
  EXPECT_EQ(node.drv->open_sub(&silent, &sub), -2);
  const uint64_t took = platform::monotonicMs() - start;
  testing::internal::GetCapturedStdout();
  // 250 rather than 300 leaves room for timer granularity.
  EXPECT_GE(took, 250u);    // it did wait for an answer...
  EXPECT_LT(took, 10000u);  // ...but not for the OS's retries
  EXPECT_FALSE(node.drv->has_open_subs());
}

// --- handles ----------------------------------------------------------------------

TEST_F(Inet4Pair, HandlesTellWhichChannelHasBytes) {
  auto [c1, s1] = connect();
  auto [c2, s2] = connect();
  // The trailing -1 is an empty entry, which must never be reported ready.
  const int handles[] = {server.drv->native_handle(s1), server.drv->native_handle(s2),
                         server.drv->discovery_handle(), -1};
  ASSERT_GE(handles[0], 0);
  ASSERT_GE(handles[1], 0);
  ASSERT_GE(handles[2], 0);
  // Every flag starts true, so the zero-timeout call must actively clear each one.
  bool ready[4] = {true, true, true, true};
  EXPECT_EQ(platform::waitReadable(handles, 4, 0, ready), 0);

  const uint8_t byte = 7;
  ASSERT_EQ(client.drv->write(c2, &byte, 1), 1);
  // Only the second sub-channel received a byte, so only ready[1] is set and the count is 1.
  EXPECT_EQ(platform::waitReadable(handles, 4, 5000, ready), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
  EXPECT_FALSE(ready[2]);
  EXPECT_FALSE(ready[3]);
  (void)c1;
}

// --- discovery beacons ------------------------------------------------------------

TEST(Inet4Beacon, DatagramGoesAcrossWhole) {
  // The beacon nodes are only initialised, not enabled: the discovery socket already works after
  // init().
  Node receiver(nullptr, 1, false);
  Node sender(nullptr, 2, false);
  ASSERT_TRUE(receiver.ok);
  ASSERT_TRUE(sender.ok);
  const uint16_t port = receiver.drv->discovery_receive_port();
  ASSERT_NE(port, 0);
  // The beacon is aimed at the receiver's private port on loopback instead of a broadcast address.
  sender.drv->set_beacon_target(kLoopback, port);

  uint8_t buf[kDiscoveryBeaconSize];
  // Nothing has been sent yet, and the call returns -1 instead of blocking.
  EXPECT_EQ(receiver.drv->receive_discovery_beacon(buf), -1);  // nothing yet

  const auto beacon = pattern(kDiscoveryBeaconSize);
  ASSERT_EQ(sender.drv->send_discovery_beacon(beacon.data()), 0);
  ASSERT_EQ(platform::waitReadable(receiver.drv->discovery_handle(), 5000), 1);
  ASSERT_EQ(receiver.drv->receive_discovery_beacon(buf), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + kDiscoveryBeaconSize), beacon);

  // A short datagram is no beacon.
  platform::Socket raw = platform::openUdp();
  // A 100-byte datagram is shorter than kDiscoveryBeaconSize, so receive_discovery_beacon must
  // reject it.
  ASSERT_EQ(platform::sendTo(raw, beacon.data(), 100, {kLoopback, port}).bytes, 100);
  ASSERT_EQ(platform::waitReadable(receiver.drv->discovery_handle(), 5000), 1);
  EXPECT_EQ(receiver.drv->receive_discovery_beacon(buf), -1);
}

TEST(Inet4Beacon, NothingBeforeInit) {
  // Before init() there is no discovery socket: sending fails with a message, receiving fails, and
  // the handle and port report -1 and 0.
  drv_Inet4 d(nullptr, 1);
  uint8_t buf[kDiscoveryBeaconSize] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(d.send_discovery_beacon(buf), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Driver discovery not active\n"), std::string::npos);
  EXPECT_EQ(d.receive_discovery_beacon(buf), -1);
  EXPECT_EQ(d.discovery_handle(), -1);
  EXPECT_EQ(d.discovery_receive_port(), 0);
}
