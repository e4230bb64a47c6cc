// Discovery, networks and the join handshake. Nodes are agents on loopback
// whose beacons go to a test socket or to each other (never broadcast).
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent.h"
#include "core_fixture.h"
#include "dme/dme_dsr.h"
#include "dme/dme_lck.h"
#include "dme/dme_net.h"
#include "dme/typesets.h"
#include "drivers/driver_registry.h"
#include "drivers/implementation/inet4/drv_inet4.h"
#include "logger.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "vexo_api_event.h"
#include "wire.h"

using namespace vexo;
using namespace vexo::test;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// Masks the top 16 bits, where TestNode shifts each node's user part.
constexpr uint64_t kUser = 0xFFFF000000000000ull;

// IPv4 drivers whose beacon socket takes a free port instead of the shared
// discovery port, so tests never broadcast nor collide.
std::unique_ptr<IDriver> makeQuietInet4(IDriverEvent* sink, uint32_t index) {
  auto d = std::make_unique<drv_Inet4>(sink, index);
  d->set_discovery_port(0);
  return d;
}

struct QuietInet4 {
  // Installs the quiet factory for IPv4 and keeps the previous one, which the destructor puts
  // back.
  QuietInet4() : previous(DriverRegistry::setDriverFactory(_LINK_INET4, &makeQuietInet4)) {}
  ~QuietInet4() { DriverRegistry::setDriverFactory(_LINK_INET4, previous); }
  DriverFactory previous;
};

// Returns the first driver entry that is an IPv4 driver, or nullptr when the node has none;
// LockedSide asserts it is found.
drv_Inet4* inet4Of(Core& c) {
  for (const auto& e : c.drivers().entries())
    if (auto* d = dynamic_cast<drv_Inet4*>(e.driver.get())) return d;
  return nullptr;
}

struct Events : IVexoApiEvent {
  using Ev = std::tuple<std::string, uint64_t, uint64_t, uint64_t>;
  // Records an event name with up to three numbers, unused ones left 0; the mutex lets a test
  // thread read while events are added from another thread.
  void add(const char* n, uint64_t a, uint64_t b = 0, uint64_t c = 0) {
    std::lock_guard<std::mutex> l(mu);
    seen.emplace_back(n, a, b, c);
  }
  // Returns a copy of every recorded event with that name, in arrival order.
  std::vector<Ev> named(const std::string& n) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Ev> out;
    for (const auto& e : seen)
      if (std::get<0>(e) == n) out.push_back(e);
    return out;
  }
  void dinAccepted(uint64_t d) override { add("dinAccepted", d); }
  void ddoReceived(int32_t s, uint16_t t, uint64_t o) override { add("ddoReceived", s, t, o); }
  // Events the tests do not check are ignored rather than recorded.
  void frisbeeReceived(uint64_t) override {}
  void nodeStateReceived(uint64_t) override {}
  void atsSyncCompleted(uint64_t d) override { add("atsSyncCompleted", d); }
  void frisbeeDperfCompleted(uint64_t, uint32_t, uint32_t) override {}
  void networkDiscovered(uint64_t d, uint64_t s, link_t l) override { add("networkDiscovered", d, s, l); }
  void nodeConnectedToNetwork(uint64_t s, uint64_t d) override { add("nodeConnectedToNetwork", s, d); }
  void streamInfoReceived(uint64_t, stream_type, uint32_t) override {}
  std::mutex mu;
  std::vector<Ev> seen;
};

// A node under test with an IPv4 driver on 127.0.0.1 and an event recorder.
struct TestNode {
  TestNode(uint16_t sidUser, uint16_t dinUser, uint8_t discovery = discovery_full) {
    // User parts go into the top 16 bits with the lower 48 bits zero, so a node starts with no
    // temporal part.
    agent.coreInit(static_cast<uint64_t>(sidUser) << 48, static_cast<uint64_t>(dinUser) << 48);
    agent.setDiscoveryState(discovery);
    agent.events().setHandler(events);
    // Port 0 lets the driver take a free port; uri() reports the port it actually listens on.
    node_uri_t any(_LINK_INET4, "127.0.0.1:0");
    agent.addDriver(any);
    driver = inet4Of(agent);
  }
  // Stops the core before the members are destroyed.
  ~TestNode() { agent.stopCore(); }
  std::string uri() { return "127.0.0.1:" + std::to_string(driver->listen_port()); }
  uint16_t beaconPort() { return driver->discovery_receive_port(); }
  // Declared first, so the quiet factory is in place before the agent exists and is restored only
  // after the agent is gone.
  QuietInet4 quiet;
  Agent agent;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  drv_Inet4* driver = nullptr;
};

// A UDP socket of the test that plays the other nodes' beacons.
struct Beacons {
  Beacons() {
    // Binding to port 0 picks a free port, which localEndpoint writes into self so a node can use
    // it as its beacon target.
    sock = platform::openUdp();
    platform::bindTo(sock, platform::Ipv4Endpoint{kLoopback, 0});
    platform::localEndpoint(sock, &self);
  }
  void send(const std::vector<uint8_t>& bytes, uint16_t port) {
    platform::sendTo(sock, bytes.data(), bytes.size(), platform::Ipv4Endpoint{kLoopback, port});
  }
  // The next datagram within `ms`, empty when none came.
  std::vector<uint8_t> next(int32_t ms = 2000) {
    std::vector<uint8_t> buf(512);
    // Anything but 1 from waitReadable means nothing arrived in time, so the result is empty.
    if (platform::waitReadable(sock.handle(), ms) != 1) return {};
    const platform::IoResult r = platform::recvFrom(sock, buf.data(), buf.size());
    // A failed receive also yields an empty buffer.
    buf.resize(r.kind == platform::SocketError::None ? r.bytes : 0);
    return buf;
  }
  platform::Socket sock;
  platform::Ipv4Endpoint self;
};

// Builds a zero-filled beacon of the full size: as the tests read it, the typeset is at offset 0,
// origin at 2, SID at 10, URI length at 18 and URI text from 20.
std::vector<uint8_t> datagram(uint16_t typeset, uint64_t origin, uint64_t sid, const char* uri = nullptr) {
  std::vector<uint8_t> b(kDiscoveryBeaconSize, 0);
  DME_DSR m(typeset);
  m.setOrigin(origin);
  m.setSid(sid);
  if (uri != nullptr) m.setUri(uri);
  m.encodeHeader(b.data());
  return b;
}

// Steps the node's receive side until `cond` holds (bounded).
template <class F>
bool stepUntil(Agent& a, F cond, uint64_t ms = 3000) {
  // Each poll runs one receive step before testing cond, since these agents have no core thread
  // reading their sockets.
  return waitFor([&] {
    a.receiveStep();
    return cond();
  }, ms);
}

struct LogOff {
  // Silences logging for the scope and restores LOG_INFO on every exit.
  LogOff() { setLogLevel(LOG_OFF); }
  ~LogOff() { setLogLevel(LOG_INFO); }
};

}  // namespace

// --- identifiers -------------------------------------------------------------------

TEST(NetworkIds, TemporalPartAndUnbind) {
  LogOff off;
  struct Case {
    uint64_t time;
    bool create;
    vexo_error_t result;
    uint64_t sid;
    uint64_t din;
  };
  // User part 7 with 0x123 in the low bits; the cases show the low bits do not survive a
  // successful call.
  const uint64_t sid0 = 0x0007000000000000ull | 0x123;
  // For example, time 0x18C00000000 with create true turns this SID into 0x0007018C00000000 and
  // the DIN into 0x0065018C00000000; with create false only the DIN changes.
  const Case cases[] = {
      {0, true, ERROR_CANNOT_INITIALIZE, sid0, 0x0065ull << 48},  // time 0 changes nothing
      {0x18C00000000ull, true, ERROR_NONE, 0x0007018C00000000ull, 0x0065018C00000000ull},
      {0x18C00000000ull, false, ERROR_NONE, sid0, 0x0065018C00000000ull},
  };
  for (const Case& c : cases) {
    Agent a;
    a.coreInit(sid0, 0x0065ull << 48);
    EXPECT_EQ(a.initialize_temporal_part(c.time, 0, 0, c.create), c.result);
    EXPECT_EQ(a.localSid(), c.sid) << c.time << " " << c.create;
    EXPECT_EQ(a.localDin(), c.din) << c.time << " " << c.create;
    // On success the new DIN is also registered in the node table.
    EXPECT_TRUE(a.nodes().contains(c.din) || c.result != ERROR_NONE);
  }
}

TEST(NetworkIds, UnbindKeepsUserPartsAndNodesDropsTheirData) {
  LogOff off;
  Agent a;
  a.coreInit(0x00070123456789ABull, 0x0065000000000042ull);
  const uint64_t peer = 0x0009000000000001ull;
  node_uri_t dead(_LINK_INET4, "127.0.0.1:1");
  // Sets up a known peer, one DDO received from it and one DDO queued for it, so unbinding has
  // data to drop.
  ASSERT_EQ(a.nodes().addNode(peer, &dead, false), ERROR_NONE);
  DDO d(5);
  const uint8_t bytes[3] = {1, 2, 3};
  d.setPayload(bytes, 3);
  DME_USR in(a.localDin(), d);
  // The qualified call picks DDO's setOrigin rather than any DME_USR member of the same name.
  in.DDO::setOrigin(peer);
  // Parsing the message as if it came from the peer puts one buffer on the receive side.
  ASSERT_EQ(a.parseDME(&in), ERROR_NONE);
  ASSERT_EQ(a.queueUserDDO(peer, d), ERROR_NONE);
  ASSERT_EQ(a.statistics().get(_cor_rx_buffer_count), 1);

  EXPECT_EQ(a.unbindNetwork(), ERROR_NONE);
  // After unbinding only the top 16 bits remain: 0x00070123456789AB becomes 0x0007000000000000.
  EXPECT_EQ(a.localSid(), 0x0007000000000000ull);
  EXPECT_EQ(a.localDin(), 0x0065000000000000ull);
  EXPECT_TRUE(a.nodes().contains(peer));
  int32_t count = -1;
  // The peer stays known, but it has nothing left to pull and both the receive and transmit sides
  // are empty.
  EXPECT_EQ(a.availablesPull(peer, &count), ERROR_NONE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(a.statistics().get(_cor_rx_buffer_count), 0);
  EXPECT_EQ(a.txQueueCount(), 0);
  EXPECT_EQ(a.statistics().get(_cor_tx_buffer_size), 0);
}

TEST(NetworkIds, WhichJoinsMayBeAccepted) {
  LogOff off;
  const uint64_t local = (7ull << 48) | 0x55;
  // Each pair is a remote network value and whether a node with SID (7 << 48) | 0x55 may be
  // assigned to it.
  const std::pair<uint64_t, bool> cases[] = {
      {0, true}, {local, true}, {7, true}, {7ull << 48, false}, {8, false}, {(8ull << 48) | 0x55, false}};
  Agent a;
  a.coreInit(local, 1ull << 48);
  for (const auto& [remote, ok] : cases) EXPECT_EQ(a.network().checkIfCanAssignNet(remote), ok) << remote;
  Agent bare;
  bare.coreInit(0x55, 1ull << 48);  // no network number: nothing is accepted
  EXPECT_FALSE(bare.network().checkIfCanAssignNet(0));
}

// --- discovery ------------------------------------------------------------------------

// Every datagram that must be dropped is followed by a search that must be
// answered: the first answer the test hears is the probe's, so nothing was
// sent for the datagram before it, and the node is still serving.
TEST(Discovery, DatagramsAreAnsweredOrDropped) {
  LogOff off;
  TestNode n(7, 1);
  Beacons peer;
  // Answers from the node go to the test socket instead of being broadcast.
  n.driver->set_beacon_target(kLoopback, peer.self.port);
  const uint64_t local = n.agent.localDin();
  const uint64_t probe = 0x00EEull << 48;

  // Sends the datagram under test, then a probe search; the first answer must carry the node's DIN
  // and SID, and afterwards the discovered-network count, the empty node table and the absence of
  // a negotiation show the datagram changed nothing else.
  auto check = [&](const char* what, std::vector<uint8_t> bytes, size_t eventsAfter) {
    peer.send(bytes, n.beaconPort());
    peer.send(datagram(kTypesetDiscoverySearch, probe, 0), n.beaconPort());
    std::vector<uint8_t> answer;
    ASSERT_TRUE(stepUntil(n.agent, [&] { return !(answer = peer.next(0)).empty(); })) << what;
    ASSERT_EQ(answer.size(), static_cast<size_t>(kDiscoveryBeaconSize)) << what;
    EXPECT_EQ(wire::getU16(answer.data()), kTypesetDiscoveryResponse) << what;
    EXPECT_EQ(wire::getU64(answer.data() + 2), local) << what;
    EXPECT_EQ(wire::getU64(answer.data() + 10), n.agent.localSid()) << what;
    // Queued events are delivered only on drain, so named sees them only after this.
    n.agent.events().drain();
    EXPECT_EQ(n.events->named("networkDiscovered").size(), eventsAfter) << what;
    EXPECT_EQ(n.agent.nodes().size(), 0u) << what;
    EXPECT_FALSE(n.agent.negotiation().network_negotiation.load()) << what;
  };

  std::vector<uint8_t> longUri = datagram(kTypesetDiscoveryJoin, 0x0042ull << 48, 0);
  // Filling the rest with 'x' leaves no NUL anywhere in the URI area.
  longUri[18] = 255;  // URI length beyond the datagram
  std::memset(longUri.data() + 20, 'x', kDiscoveryBeaconSize - 20);
  std::vector<uint8_t> bigUnknown = datagram(0x8123, 0x0042ull << 48, 0);

  std::vector<uint8_t> shortSearch = datagram(kTypesetDiscoverySearch, 0x0042ull << 48, 0);
  // 100 bytes is shorter than a full beacon.
  shortSearch.resize(100);

  check("own search", datagram(kTypesetDiscoverySearch, local, 0), 0);
  check("unknown typeset", datagram(0x8123, 0x0042ull << 48, 0), 0);
  check("user typeset", datagram(0x0001, 0x0042ull << 48, 0), 0);
  check("origin 0", datagram(kTypesetDiscoverySearch, 0, 0), 0);
  check("short datagram", shortSearch, 0);
  // The SID carries user part 8 while the node has 7, so the join is refused.
  check("join for a foreign network", datagram(kTypesetDiscoveryJoin, 0x0042ull << 48, 8ull << 48, "127.0.0.1:9"), 0);
  check("join with a URI longer than the datagram", longUri, 0);
  // The SID 0 would be accepted, so this join is dropped only for its missing URI.
  check("join with no URI", datagram(kTypesetDiscoveryJoin, 0x0042ull << 48, 0), 0);
  // Only a response raises networkDiscovered, with its origin, SID and link.
  check("response", datagram(kTypesetDiscoveryResponse, 0x0042ull << 48, 0x0009ull << 48), 1);
  auto found = n.events->named("networkDiscovered");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], Events::Ev("networkDiscovered", 0x0042ull << 48, 0x0009ull << 48, _LINK_INET4));
}

TEST(Discovery, SearchBeforeTheSidIsSetIsIgnored) {
  LogOff off;
  // SID user part 0, so the node has no SID yet.
  TestNode n(0, 1);
  Beacons peer;
  n.driver->set_beacon_target(kLoopback, peer.self.port);
  peer.send(datagram(kTypesetDiscoverySearch, 0x0042ull << 48, 0), n.beaconPort());
  ASSERT_EQ(platform::waitReadable(n.driver->discovery_handle(), 2000), 1);
  // True means a datagram was read; the second call finds nothing left, so the first search was
  // consumed without an answer.
  EXPECT_TRUE(n.agent.checkDiscovery());  // read and dropped
  EXPECT_FALSE(n.agent.checkDiscovery());
  // Giving the node a SID makes it answer searches from now on.
  n.agent.coreInit(7ull << 48, n.agent.localDin());
  peer.send(datagram(kTypesetDiscoverySearch, 0x0043ull << 48, 0), n.beaconPort());
  std::vector<uint8_t> answer;
  ASSERT_TRUE(stepUntil(n.agent, [&] { return !(answer = peer.next(0)).empty(); }));
  EXPECT_EQ(wire::getU64(answer.data() + 10), 7ull << 48);  // the answer to the second search only
  // No second answer is waiting, so the first search got none.
  EXPECT_TRUE(peer.next(0).empty());
}

TEST(Discovery, SendingNeedsASendingStateAndRestoresThePolicy) {
  LogOff off;
  TestNode n(7, 1, discovery_receiver_only);
  Beacons peer;
  n.driver->set_beacon_target(kLoopback, peer.self.port);
  n.agent.setAcceptPolicy(trust_mapped_only);
  // A receive-only node refuses to search and leaves the accept policy as it was.
  EXPECT_EQ(n.agent.runDiscovery(_LINK_NONE, 0, false), ERROR_DISCOVERY_DISABLED);
  EXPECT_EQ(n.agent.acceptPolicy(), trust_mapped_only);

  n.agent.setDiscoveryState(discovery_sender_only);
  // No BLE driver exists, so the call succeeds while sending nothing.
  EXPECT_EQ(n.agent.runDiscovery(_LINK_BLE, 0, false), ERROR_NONE);  // no driver of that link: nothing sent
  EXPECT_EQ(n.agent.runDiscovery(_LINK_NONE, 0, false), ERROR_NONE);
  std::vector<uint8_t> got = peer.next();
  ASSERT_EQ(got.size(), static_cast<size_t>(kDiscoveryBeaconSize));
  EXPECT_EQ(wire::getU16(got.data()), kTypesetDiscoverySearch);
  // A search carries the sender's DIN as its origin.
  EXPECT_EQ(wire::getU64(got.data() + 2), n.agent.localDin());
  EXPECT_TRUE(peer.next(0).empty());  // the BLE-only run sent nothing

  // A search opens the node to every peer for a while, never for good; a
  // later search starts the while again.
  EXPECT_EQ(n.agent.acceptPolicy(), trust_all);
  const uint64_t t0 = platform::nowMs();
  n.agent.scheduler().runDueEvents(t0 + 5000);
  EXPECT_EQ(n.agent.acceptPolicy(), trust_all);
  // The restart moves the restore's deadline as a search at t0 + 5 s would, so t0 + 10001 still
  // sees trust_all and only t0 + 15001 sees the old policy.
  n.agent.scheduler().restartEvents(1, kDiscoveryRestoreKey2, t0 + 5000);  // as a search at t0 + 5 s does
  n.agent.scheduler().runDueEvents(t0 + 10001);
  EXPECT_EQ(n.agent.acceptPolicy(), trust_all);
  n.agent.scheduler().runDueEvents(t0 + 15001);
  EXPECT_EQ(n.agent.acceptPolicy(), trust_mapped_only);

  // A join carries the driver's own URI, with its NUL.
  EXPECT_EQ(n.agent.runDiscovery(_LINK_INET4, 0x0007ull, true), ERROR_NONE);
  got = peer.next();
  ASSERT_EQ(got.size(), static_cast<size_t>(kDiscoveryBeaconSize));
  EXPECT_EQ(wire::getU16(got.data()), kTypesetDiscoveryJoin);
  EXPECT_EQ(wire::getU64(got.data() + 10), 0x0007ull);
  const std::string own = "127.0.0.1:0";
  EXPECT_EQ(got[18], own.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data() + 20)), own);
  // One scheduled event is left after this join.
  EXPECT_EQ(n.agent.scheduler().count(), 1u);
}

// A join whose joiner never answers the lock: the node creates the network,
// keeps other datagrams waiting, and after the timeouts has forgotten the
// joiner, restored its policy and accepts a new join.
TEST(Discovery, AcceptedJoinNegotiatesUntilItsTimeouts) {
  LogOff off;
  TestNode n(7, 1);
  Beacons peer;
  n.driver->set_beacon_target(kLoopback, peer.self.port);
  n.agent.setAcceptPolicy(trust_mapped_only);
  // A short handshake timeout for this node's joins.
  n.agent.setHandshakeTimeoutMs(100);
  // The listener's backlog takes the node's connection, and nothing is ever sent on it.
  platform::Socket silent = platform::openTcp();  // takes the connection, never speaks
  platform::setReuseAddress(silent, true);
  platform::bindTo(silent, platform::Ipv4Endpoint{kLoopback, 0});
  platform::listenOn(silent, 4);
  platform::Ipv4Endpoint at;
  platform::localEndpoint(silent, &at);
  const std::string uri = "127.0.0.1:" + std::to_string(at.port);
  const uint64_t joiner = 0x0042ull << 48;

  // SID 7 has no user part, so the join is acceptable to a node with user part 7.
  peer.send(datagram(kTypesetDiscoveryJoin, joiner, 7, uri.c_str()), n.beaconPort());
  ASSERT_TRUE(stepUntil(n.agent, [&] { return n.agent.negotiation().network_negotiation.load(); }));
  const uint64_t t0 = platform::nowMs();
  EXPECT_EQ(n.agent.negotiation().din_in_processing.load(), joiner);
  EXPECT_EQ(n.agent.negotiation().din_linked_in_processing.load(), static_cast<uint32_t>(_LINK_INET4));
  EXPECT_TRUE(n.agent.nodes().contains(joiner));
  EXPECT_TRUE(hasTemporalPart(n.agent.localSid()));  // the network was created
  EXPECT_EQ(n.agent.localSid() >> 48, 7u);
  // The created network shares its lower bits with the node's DIN.
  EXPECT_EQ(n.agent.localDin() & kPartialMask, n.agent.localSid() & kPartialMask);
  EXPECT_EQ(n.agent.acceptPolicy(), trust_all);
  EXPECT_TRUE(n.agent.scheduler().has(1, joiner));  // node_locked, lock_compleated, restore_state

  // While it lasts, datagrams wait.
  peer.send(datagram(kTypesetDiscoverySearch, 0x0043ull << 48, 0), n.beaconPort());
  ASSERT_EQ(platform::waitReadable(n.driver->discovery_handle(), 2000), 1);
  // During the negotiation the readable search is not read, so it stays queued.
  EXPECT_FALSE(n.agent.checkDiscovery());

  // At t0 + 5001 the unanswered joiner is removed, but the negotiation itself ends only by t0 +
  // 10001, when the policy is also restored.
  n.agent.scheduler().runDueEvents(t0 + 5001);  // the lock was never answered
  EXPECT_FALSE(n.agent.nodes().contains(joiner));
  EXPECT_TRUE(n.agent.negotiation().network_negotiation.load());
  n.agent.scheduler().runDueEvents(t0 + 10001);
  EXPECT_FALSE(n.agent.negotiation().network_negotiation.load());
  EXPECT_EQ(n.agent.negotiation().din_in_processing.load(), 0u);
  EXPECT_EQ(n.agent.acceptPolicy(), trust_mapped_only);

  // The waiting search is answered now, and a new join is taken.
  std::vector<uint8_t> answer;
  ASSERT_TRUE(stepUntil(n.agent, [&] { return !(answer = peer.next(0)).empty(); }));
  EXPECT_EQ(wire::getU16(answer.data()), kTypesetDiscoveryResponse);
  const uint64_t sid = n.agent.localSid();
  // A join carrying the node's own SID is taken without a new network being created.
  peer.send(datagram(kTypesetDiscoveryJoin, joiner, sid, uri.c_str()), n.beaconPort());
  ASSERT_TRUE(stepUntil(n.agent, [&] { return n.agent.negotiation().network_negotiation.load(); }));
  EXPECT_EQ(n.agent.localSid(), sid);  // joins the network it has
  // Ends the negotiation so none is running when the node is destroyed.
  n.agent.network().clearNegotiation();
}

// --- the locked side ------------------------------------------------------------------

struct LockedSide : ::testing::Test {
  void SetUp() override {
    // Logging is silenced per test and restored in TearDown.
    setLogLevel(LOG_OFF);
    ASSERT_NE(r.driver, nullptr);
    ASSERT_NE(j.driver, nullptr);
    node_uri_t toR(_LINK_INET4, r.uri().c_str());
    // J learns R under rDin through R's real listening URI.
    ASSERT_EQ(j.agent.nodes().addNode(rDin, &toR, false), ERROR_NONE);
    r.agent.setAcceptPolicy(trust_all);
    // R runs its own core thread, so J's connections to it are served without stepping.
    ASSERT_EQ(r.agent.perform(PERFORM_CORE_THREAD), ERROR_NONE);
  }
  void TearDown() override { setLogLevel(LOG_INFO); }
  void lockRequest() {
    // A node-lock request addressed to J, as if sent by rDin, with R's URI text as its key; J
    // parses it directly instead of receiving it.
    DME_LCK rq(_VEXO_LCK_NODE_RQ, j.agent.localDin());
    rq.setOrigin(rDin);
    const std::string key = r.uri();
    rq.setKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    j.agent.parseDME(&rq);
  }
  TestNode r{7, 1};
  TestNode j{0, 2, discovery_sender_only};
  const uint64_t rDin = (1ull << 48) | 0x77;
};

TEST_F(LockedSide, LockIsRefusedInANetworkOrANegotiation) {
  // A SID with lower bits means J is already in a network, so the lock is refused and nothing is
  // scheduled.
  j.agent.coreInit((7ull << 48) | 0x77, (2ull << 48) | 0x77);  // in a network
  lockRequest();
  EXPECT_FALSE(j.agent.negotiation().network_negotiation.load());
  EXPECT_EQ(j.agent.scheduler().count(), 0u);
  j.agent.coreInit(7ull << 48, 2ull << 48);
  // Back outside a network, but a negotiation with another DIN is running, so this lock is refused
  // too and the first negotiation is kept.
  j.agent.network().beginNegotiation(0x0099ull << 48, _LINK_INET4);
  lockRequest();
  EXPECT_EQ(j.agent.negotiation().din_in_processing.load(), 0x0099ull << 48);
  EXPECT_FALSE(j.agent.negotiation().connecting_to_network.load());
}

// A requester that goes silent after the lock: the locked node lets go of it
// after 5 s and can be locked again.
TEST_F(LockedSide, SilentRequesterIsForgottenAndANewLockTaken) {
  lockRequest();
  const uint64_t t0 = platform::nowMs();
  ASSERT_TRUE(j.agent.negotiation().network_negotiation.load());
  // Accepting the lock starts a negotiation marked as connecting to rDin's network.
  EXPECT_TRUE(j.agent.negotiation().connecting_to_network.load());
  EXPECT_EQ(j.agent.negotiation().din_in_processing.load(), rDin);
  EXPECT_TRUE(j.agent.scheduler().has(2, rDin));
  j.agent.scheduler().runDueEvents(t0 + 4000);
  EXPECT_TRUE(j.agent.negotiation().network_negotiation.load());
  // At t0 + 4000 the negotiation still holds; by t0 + 5001 it ends and rDin is dropped from the
  // node table.
  j.agent.scheduler().runDueEvents(t0 + 5001);
  EXPECT_FALSE(j.agent.negotiation().network_negotiation.load());
  EXPECT_FALSE(j.agent.negotiation().connecting_to_network.load());
  EXPECT_FALSE(j.agent.nodes().contains(rDin));
  node_uri_t toR(_LINK_INET4, r.uri().c_str());
  // rDin has to be added again before a new lock can be sent.
  ASSERT_EQ(j.agent.nodes().addNode(rDin, &toR, false), ERROR_NONE);
  lockRequest();
  EXPECT_TRUE(j.agent.negotiation().network_negotiation.load());
  j.agent.network().clearNegotiation();
}

TEST_F(LockedSide, ParametersWithTimestampZeroAreAnsweredAndChangeNothing) {
  lockRequest();
  ASSERT_TRUE(j.agent.negotiation().connecting_to_network.load());
  const uint64_t sid = j.agent.localSid(), din = j.agent.localDin();
  // A parameters request to J from rDin with SID (7 << 48) | 0x77 and timestamp 0.
  DME_NET rq(_NET_PARAM_RQ, din);
  rq.setOrigin(rDin);
  rq.setSid((7ull << 48) | 0x77);
  rq.setTimestamp(0);
  j.agent.parseDME(&rq);
  EXPECT_EQ(j.agent.localSid(), sid);
  EXPECT_EQ(j.agent.localDin(), din);
  // Answered: the negotiation ended as a completed one does.
  EXPECT_FALSE(j.agent.negotiation().network_negotiation.load());
  // Drain delivers the queued events: one connection to the network and one accepted DIN.
  j.agent.events().drain();
  EXPECT_EQ(j.events->named("nodeConnectedToNetwork").size(), 1u);
  EXPECT_EQ(j.events->named("dinAccepted").size(), 1u);
}

// --- a whole join -----------------------------------------------------------------------

TEST(Join, TwoNodesJoinAndExchangeData) {
  LogOff off;
  TestNode r(7, 1);
  TestNode j(7, 2, discovery_sender_only);
  j.driver->set_beacon_target(kLoopback, r.beaconPort());
  // Both transmit budgets are raised so the 50 DDOs below fit in each queue.
  r.agent.setOption(option_set_ddo_tx_buffer_size, 1 << 20);
  j.agent.setOption(option_set_ddo_tx_buffer_size, 1 << 20);
  // Nobody pulls here: with the default receive budget (1 KiB) reading would
  // stop after some 18 of the DDOs below until a pull made room.
  r.agent.setOption(option_set_ddo_rx_buffer_size, 1 << 20);
  j.agent.setOption(option_set_ddo_rx_buffer_size, 1 << 20);
  ASSERT_EQ(r.agent.perform(PERFORM_CORE_THREAD), ERROR_NONE);
  // Both nodes run core threads, so the join proceeds without stepping.
  ASSERT_EQ(j.agent.perform(PERFORM_CORE_THREAD), ERROR_NONE);
  // J's driver sends its own URI text: it must name where J listens.
  const std::string jUri = j.uri();
  ASSERT_EQ(j.agent.drivers().entries().size(), 1u);
  // J has a single driver, so entry 0's URI text is overwritten in place before the join is sent.
  const_cast<node_uri_t&>(*j.agent.drivers().entries()[0].uri).text = jUri;

  // J's join goes to R's beacon port, set above as its target.
  ASSERT_EQ(j.agent.runDiscovery(_LINK_INET4, 0, true), ERROR_NONE);
  ASSERT_TRUE(waitFor([&] {
    return !r.events->named("nodeConnectedToNetwork").empty() && !j.events->named("nodeConnectedToNetwork").empty();
  }, 8000));
  const uint64_t sid = r.agent.localSid();
  EXPECT_TRUE(hasTemporalPart(sid));
  EXPECT_EQ(j.agent.localSid(), sid);
  // R's DIN shares the SID's lower bits, so R created the network.
  EXPECT_EQ(r.agent.localDin() & kPartialMask, sid & kPartialMask);  // R created it
  const uint64_t jDin = j.agent.localDin();
  EXPECT_EQ(jDin & kUser, 2ull << 48);
  EXPECT_TRUE(hasTemporalPart(jDin));
  // The third number is unused for this event and stays 0.
  EXPECT_EQ(r.events->named("nodeConnectedToNetwork")[0],
            Events::Ev("nodeConnectedToNetwork", sid, r.agent.localDin(), 0));
  EXPECT_EQ(j.events->named("nodeConnectedToNetwork")[0], Events::Ev("nodeConnectedToNetwork", sid, jDin, 0));
  EXPECT_TRUE(j.agent.localInfo().net_in_sync);
  EXPECT_TRUE(r.agent.nodes().contains(jDin));
  EXPECT_FALSE(r.agent.negotiation().network_negotiation.load());
  EXPECT_FALSE(j.agent.negotiation().network_negotiation.load());

  // 50 DDOs of 16 bytes each way; with the raised receive budget all can be read without a pull.
  constexpr int kEach = 50;
  DDO d(9);
  const uint8_t bytes[16] = {7};
  d.setPayload(bytes, sizeof(bytes));
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(j.agent.queueUserDDO(r.agent.localDin(), d), ERROR_NONE);
    ASSERT_EQ(r.agent.queueUserDDO(jDin, d), ERROR_NONE);
  }
  int32_t atR = 0, atJ = 0;
  // Polls both pull counts until each side holds all 50, within 8 s.
  EXPECT_TRUE(waitFor([&] {
    r.agent.availablesPull(jDin, &atR);
    j.agent.availablesPull(r.agent.localDin(), &atJ);
    return atR == kEach && atJ == kEach;
  }, 8000)) << atR << " " << atJ;
}
