// Backup and restore of an engine's state through a record store, and the
// backup file that holds the records.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "agent.h"
#include "core_fixture.h"
#include "dme/dme_sys.h"
#include "dme/dme_usr.h"
#include "dme/typesets.h"
#include "functionalities/backup/backup_file.h"
#include "functionalities/backup/backup_service.h"
#include "logger.h"
#include "wire.h"

using namespace vexo;
using namespace vexo::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes a value with the wire helpers the records are written with, so a test can state an
// expected record as u32(3) and compare it byte for byte with what the store holds.
Bytes u16(uint16_t v) {
  Bytes b(2);
  wire::putU16(b.data(), v);
  return b;
}
Bytes u32(uint32_t v) {
  Bytes b(4);
  wire::putU32(b.data(), v);
  return b;
}
Bytes u64(uint64_t v) {
  Bytes b(8);
  wire::putU64(b.data(), v);
  return b;
}

// Records in memory; every operation can be made to fail.
class MemoryStorage : public IConfigStorage {
 public:
  // Logs every call, including a refused one, before checking failOpen, so tests can see how often
  // and with which arguments the store was opened. Write mode starts from no records. Read mode
  // keeps them, which lets a test preload records or read back what a backup just wrote.
  bool open(uint8_t mode, uint32_t a, uint32_t b) override {
    opens.push_back({mode, a, b});
    if (failOpen) return false;
    if (mode == kModeWrite) records.clear();
    return true;
  }
  // Counted even when it reports failure. FailedBackupsAreReported expects exactly one close after
  // any open that succeeded, including one whose writes failed.
  bool close() override {
    ++closes;
    return !failClose;
  }
  // Records must be written in key order 0, 1, 2, …: a write whose key is not the next index is
  // refused. With failWriteAt = 23, records 0 to 22 are stored and the 24th write fails.
  bool write(uint32_t key, const uint8_t* data, uint32_t length) override {
    if (key != records.size() || key == failWriteAt) return false;
    records.emplace_back(data, data + length);
    return true;
  }
  // The caller must ask for the record's exact length. A record shortened by one byte, or an index
  // past the end, makes the read fail instead of returning partial data.
  bool read(uint32_t key, uint8_t* buffer, uint32_t length) override {
    if (key >= records.size() || records[key].size() != length) return false;
    std::copy(records[key].begin(), records[key].end(), buffer);
    return true;
  }
  uint32_t recordCount() override { return static_cast<uint32_t>(records.size()); }

  // Indexed by key; a test may replace them wholesale before a restore.
  std::vector<Bytes> records;
  // The (mode, a, b) of each open call, in call order.
  std::vector<std::array<uint32_t, 3>> opens;
  int closes = 0;
  bool failOpen = false;
  bool failClose = false;
  // Key whose write is refused. The default of UINT32_MAX is never reached by the few dozen
  // records these tests write.
  uint32_t failWriteAt = UINT32_MAX;
};

// A file of its own under the system's temporary directory, removed at the end.
struct TempFile {
  // The name joins a random tag drawn once per process with a per-process counter, so parallel
  // test processes and several TempFile objects in one process get different paths. Nothing is
  // created here; the file exists only after put or a storage writes it, which the "missing file"
  // case relies on.
  TempFile() {
    static std::atomic<int> n{0};
    static const unsigned tag = std::random_device{}();
    path = (std::filesystem::temp_directory_path() /
            ("vexo_backup_test_" + std::to_string(tag) + "_" + std::to_string(n++) + ".vxb"))
               .string();
  }
  // The error_code overload keeps the destructor from throwing when the file was never written.
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  // Truncates, so earlier contents never survive.
  void put(const Bytes& bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Reads the whole file. A missing file gives an empty vector because the iterator over a stream
  // that failed to open is already at its end.
  Bytes get() const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::string path;
};

// Payload byte i is seed + 13·i modulo 256. For seed 7 and size 3 that gives 7, 20, 33; for seed 1
// and size 5 it gives 1, 14, 27, 40, 53. These are the payload records the record-layout test
// expects.
DDO makeDdo(uint16_t typeset, uint32_t size, uint8_t seed, uint64_t origin, uint64_t timestamp) {
  DDO d(typeset);
  Bytes bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  d.setPayload(bytes.data(), size);
  d.setOrigin(origin);
  d.setTimestamp(timestamp);
  return d;
}

// An object without payload has a null buffer, so it maps to an empty vector and compares equal to
// any other empty payload.
Bytes payloadOf(const DDO& d) {
  const uint8_t* p = d.getPayloadBuffer();
  return p ? Bytes(p, p + d.getPayloadSize()) : Bytes{};
}

using DdoFields = std::tuple<uint16_t, uint64_t, uint64_t, Bytes>;  // typeset, timestamp, origin, payload
// One tuple lets a restored object be checked against its original in a single comparison.
DdoFields fieldsOf(const DDO& d) { return {d.getTypeset(), d.getTimestamp(), d.getOrigin(), payloadOf(d)}; }

// Identifiers that differ only in their top 16 bits. The source's own identity, three peers of the
// source and one peer of the restore target are kept apart.
constexpr uint64_t kSrcSid = 3ull << 48;
constexpr uint64_t kSrcDin = 11ull << 48;
constexpr uint64_t kP1 = 21ull << 48;
constexpr uint64_t kP2 = 22ull << 48;
constexpr uint64_t kP3 = 23ull << 48;
constexpr uint64_t kQ = 31ull << 48;

// A node with a driver, nodes mapped by URI and one reached through another,
// an empty pool position, an accepted connection, unpulled data objects
// (one without payload) and queued messages, user and system.
void fillSource(Agent& src) {
  // The rest of the function needs the identity set first; the test that checks the record layout
  // relies on this exact sequence of steps.
  src.coreInit(kSrcSid, kSrcDin);
  src.setAcceptPolicy(trust_mapped_and_routed);
  src.setDdoPolicy(ddo_policy_retry_on_failure);
  src.setFeatures(0x7);
  node_uri_t any(_LINK_INET4, "127.0.0.1:0");
  ASSERT_EQ(src.addDriver(any), ERROR_NONE);
  node_uri_t u1(_LINK_INET4, "127.0.0.1:1111");
  node_uri_t u2(_LINK_INET4, "127.0.0.1:2222");
  ASSERT_EQ(src.nodes().addNode(kP1, &u1), ERROR_NONE);  // position 0
  // A null entry leaves position 1 unused. The backup must keep it, and a restore must reproduce
  // it as an empty slot at the same offset.
  src.pool().append(nullptr);                              // position 1
  ASSERT_EQ(src.nodes().addNode(kP2, &u2), ERROR_NONE);  // position 2
  // kP3 has no address of its own and shares kP1's channels; the restore test checks they are
  // still shared afterwards.
  ASSERT_EQ(src.nodes().mapToNode(kP3, kP1), ERROR_NONE);
  // An incoming context appended at position 3 and attached to kP2, so the saved pool mixes
  // mapped, incoming and empty positions.
  src.nodes().find(kP2)->addChannel(src.pool().append(ChannelPool::contextFromIncoming(_LINK_INET4)));  // 3
  // kP1 gets a payload-less object and a 300-byte one, and kP3 a 7-byte one. The 300 is the size
  // the bad-store cases edit.
  src.nodes().find(kP1)->pushDDO(makeDdo(0x10, 0, 0, kP1, 1000));
  src.nodes().find(kP1)->pushDDO(makeDdo(0x11, 300, 5, kP1, 2000));
  src.nodes().find(kP3)->pushDDO(makeDdo(0x12, 7, 9, kP3, 3000));
  src.setOption(option_set_ddo_tx_buffer_size, 1 << 20);
  ASSERT_EQ(src.queueUserDDO(kP2, makeDdo(0x20, 5, 1, 0, 0)), ERROR_NONE);
  // A system message sits between the two user messages; only the user messages are saved, which
  // makes the saved message count T equal 2.
  src.enqueueDME(std::make_unique<DME_SYS>(kTypesetNodeFeatures, kP2));
  ASSERT_EQ(src.queueUserDDO(kP2, makeDdo(0x21, 0, 0, 0, 0)), ERROR_NONE);
}

// EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
// value.
std::vector<Bytes> recordsOf(Agent& a) {
  MemoryStorage s;
  EXPECT_EQ(backupEngine(a, &s, 0, 0), ERROR_NONE);
  return s.records;
}

// Everything a restore may change.
struct NodeState {
  // The local info as encoded, kNodeInfoPayloadSize bytes, so identity, policies and power-on time
  // are compared together.
  Bytes local;
  uint32_t features = 0;
  core_state_t state = CORE_STOPPED;
  size_t drivers = 0;
  uint32_t pool = 0;
  // Keyed by node DIN, holding that node's channel indices and the count of data objects it holds.
  std::map<uint64_t, std::pair<std::vector<uint16_t>, int32_t>> nodes;  // channels, queued objects
  int32_t queued = 0;
  // Receive count, receive size, transmit count and transmit size, in the order stateOf reads
  // them.
  std::array<int32_t, 4> counters{};
  // The defaulted comparison covers every field, so one check shows that a refused restore changed
  // nothing.
  bool operator==(const NodeState&) const = default;
};

NodeState stateOf(Agent& a) {
  NodeState s;
  s.local.resize(kNodeInfoPayloadSize);
  a.localInfo().encode(s.local.data());
  s.features = a.features();
  s.state = a.state();
  s.drivers = a.drivers().entries().size();
  s.pool = a.pool().count();
  for (const auto& n : a.nodes().listNodes()) {
    NodeRef node = a.nodes().find(n.din);
    s.nodes[n.din] = {node->channels(), node->countDDO()};
  }
  s.queued = a.txQueueCount();
  int i = 0;
  // This key order fixes which counter sits at which index; the restore test adds expected amounts
  // to counters[0] to counters[3] in this order.
  for (int32_t key : {_cor_rx_buffer_count, _cor_rx_buffer_size, _cor_tx_buffer_count, _cor_tx_buffer_size})
    s.counters[i++] = a.statistics().get(key);
  return s;
}

// A live node of its own: contexts in the pool, data in and out.
void prepareTarget(Agent& dst) {
  // An identity of its own, distinct from the source's, so a restore visibly replaces it.
  dst.coreInit(5ull << 48, 6ull << 48);
  node_uri_t uq(_LINK_INET4, "127.0.0.1:3333");
  ASSERT_EQ(dst.nodes().addNode(kQ, &uq), ERROR_NONE);
  node_uri_t uq2(_LINK_INET4, "127.0.0.1:4444");
  ASSERT_EQ(dst.nodes().addNode(kQ + 1, &uq2), ERROR_NONE);
  // A user message parsed as if received from kQ leaves a data object waiting at kQ and charges
  // the receive counters. The queued message below charges the transmit side.
  DME_USR in(6ull << 48, makeDdo(0x30, 12, 3, kQ, 10));
  ASSERT_EQ(dst.parseDME(&in), ERROR_NONE);
  ASSERT_EQ(dst.queueUserDDO(kQ, makeDdo(0x31, 20, 4, 0, 0)), ERROR_NONE);
}

// (mapped, link, URI, open) of each of a node's channels, in order.
std::vector<std::tuple<int, uint32_t, std::string, bool>> channelsOf(Agent& a, uint64_t din) {
  std::vector<std::tuple<int, uint32_t, std::string, bool>> out;
  // Each index is assumed to name a used pool position.
  for (uint16_t i : a.nodes().find(din)->channels()) {
    const ChannelContext* c = a.pool().at(i);
    out.emplace_back(c->mapped, c->link, c->uri.text, c->isOpen());
  }
  return out;
}

struct BackupTest : ::testing::Test {
  // Logging is off for these tests and set back to INFO afterwards.
  void SetUp() override { setLogLevel(LOG_OFF); }
  void TearDown() override { setLogLevel(LOG_INFO); }
};

}  // namespace

TEST_F(BackupTest, AnEmptyNodeIsSixRecords) {
  Agent src;
  src.coreInit(kSrcSid, kSrcDin);
  src.setFeatures(0x105);
  src.setAcceptPolicy(trust_all);
  src.setDdoPolicy(ddo_policy_exponential_backoff_retry_on_failure);
  src.setDiscoveryState(discovery_full);
  // With no drivers, channels, nodes or queued messages, the store holds six records: local info,
  // the four counts N, C, M and T (all zero), then features.
  const std::vector<Bytes> records = recordsOf(src);

  // The local-info record built by hand: power-on time at byte 0, accept policy at 31, SID at 32,
  // DIN at 40, object policy at 48, discovery state at 49. Every other byte of the 72 is zero.
  Bytes local(72, 0);
  wire::putU64(&local[0], src.localInfo().power_on_time);
  local[31] = trust_all;
  wire::putU64(&local[32], kSrcSid);
  wire::putU64(&local[40], kSrcDin);
  local[48] = ddo_policy_exponential_backoff_retry_on_failure;
  local[49] = discovery_full;
  EXPECT_EQ(records, (std::vector<Bytes>{local, u32(0), u32(0), u32(0), u32(0), u32(0x105)}));

  Agent dst;
  MemoryStorage s;
  s.records = records;
  // The two numbers are passed through to the store's open in read mode, as the next check shows.
  ASSERT_EQ(restoreEngine(dst, &s, 4, 5), ERROR_NONE);
  EXPECT_EQ(s.opens.back(), (std::array<uint32_t, 3>{IConfigStorage::kModeRead, 4, 5}));
  EXPECT_EQ(dst.localSid(), kSrcSid);
  EXPECT_EQ(dst.localDin(), kSrcDin);
  EXPECT_EQ(dst.features(), 0x105u);
  EXPECT_EQ(dst.acceptPolicy(), trust_all);
  EXPECT_EQ(dst.ddoPolicy(), ddo_policy_exponential_backoff_retry_on_failure);
  EXPECT_EQ(dst.localInfo().power_on_time, src.localInfo().power_on_time);
  // A restored engine comes up ready.
  EXPECT_EQ(dst.state(), CORE_READY);
}

TEST_F(BackupTest, DataObjectsAndQueuedUserMessagesAsRecords) {
  Agent src;
  src.coreInit(kSrcSid, kSrcDin);
  // Added without an address, so the node's channel count L is 0.
  ASSERT_EQ(src.nodes().addNode(kP1), ERROR_NONE);
  src.nodes().find(kP1)->pushDDO(makeDdo(0x10, 0, 0, kP1, 0x0102030405060708));
  src.nodes().find(kP1)->pushDDO(makeDdo(0x11, 3, 7, kP1, 9));
  ASSERT_EQ(src.queueUserDDO(kP1, makeDdo(0x20, 5, 1, 0, 0)), ERROR_NONE);
  // Engine messages in the queue, one of them in the user format, are not saved.
  src.enqueueDME(std::make_unique<DME_SYS>(kTypesetNodeFeatures, kP1));
  // A user-format message carrying an engine typeset; like the system message, it is left out of
  // the saved queue.
  auto request = std::make_unique<DME_USR>(kP1, kTypesetNodeStateRequest);
  src.enqueueDME(std::move(request));
  const std::vector<Bytes> r = recordsOf(src);

  // Local, N, C, M, the node's DIN, L, Q, then two records for the empty object (header and length
  // 0), three for the 3-byte one (header, length, payload), T, then header, length and payload of
  // the one user message, and finally features: 17 in all.
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ(r[3], u32(1));  // M
  EXPECT_EQ(r[4], u64(kP1));
  EXPECT_EQ(r[5], u32(0));  // L
  EXPECT_EQ(r[6], u32(2));  // Q
  // A data object without payload is two records.
  Bytes empty(40, 0);
  wire::putU16(&empty[0], 0x10);
  wire::putU64(&empty[8], 0x0102030405060708);
  wire::putU64(&empty[32], kP1);
  EXPECT_EQ(r[7], empty);
  EXPECT_EQ(r[8], u32(0));
  // The payload's address in the saving process never reaches the store.
  Bytes three(40, 0);
  wire::putU16(&three[0], 0x11);
  wire::putU64(&three[8], 9);
  wire::putU32(&three[16], 3);
  wire::putU64(&three[32], kP1);
  EXPECT_EQ(r[9], three);
  EXPECT_EQ(r[10], u32(3));
  EXPECT_EQ(r[11], (Bytes{7, 20, 33}));
  EXPECT_EQ(r[12], u32(1));  // T: the user message only
  // Message header of 36 bytes: typeset at 0, origin at 2, destination at 10, payload size at 26.
  // The origin is the source's DIN although the object was built with origin 0.
  ASSERT_EQ(r[13].size(), 36u);
  EXPECT_EQ(wire::getU16(&r[13][0]), 0x20);
  EXPECT_EQ(wire::getU64(&r[13][2]), kSrcDin);
  EXPECT_EQ(wire::getU64(&r[13][10]), kP1);
  EXPECT_EQ(wire::getU32(&r[13][26]), 5u);
  EXPECT_EQ(r[14], u32(5));
  EXPECT_EQ(r[15], (Bytes{1, 14, 27, 40, 53}));
}

TEST_F(BackupTest, MessagesHeldForABackingOffPeerAreSaved) {
  Agent src;
  src.coreInit(kNetSid, dinOf(1));
  node_uri_t any(_LINK_INET4, "127.0.0.1:0");
  ASSERT_EQ(src.addDriver(any), ERROR_NONE);
  // An address the test expects no one to answer, so the first send fails.
  node_uri_t nobody(_LINK_INET4, "127.0.0.1:1");
  ASSERT_EQ(src.nodes().addNode(dinOf(2), &nobody), ERROR_NONE);
  src.setDdoPolicy(ddo_policy_exponential_backoff_retry_on_failure);
  ASSERT_EQ(src.queueUserDDO(dinOf(2), makeDdo(0x60, 4, 1, 0, 0)), ERROR_NONE);
  ASSERT_EQ(src.queueUserDDO(dinOf(2), makeDdo(0x61, 4, 2, 0, 0)), ERROR_NONE);
  // The first attempt fails and the peer backs off: its messages wait aside.
  for (int i = 0; i < 3; ++i) src.sendStep();
  ASSERT_TRUE(src.nodes().find(dinOf(2))->isBackingOff(platform::nowMs()));
  // Both messages still count as queued while they wait for the peer.
  ASSERT_EQ(src.txQueueCount(), 2);

  MemoryStorage store;
  ASSERT_EQ(backupEngine(src, &store, 0, 0), ERROR_NONE);
  // Read mode keeps the records the backup just wrote, so readEngineImage parses them straight
  // from the same store.
  store.open(IConfigStorage::kModeRead, 0, 0);
  EngineImage image;
  ASSERT_EQ(readEngineImage(store, &image), ERROR_NONE);
  ASSERT_EQ(image.messages.size(), 2u);
  // Compared as a set, so the order in which the held messages are saved is not checked.
  std::set<uint16_t> typesets;
  for (const auto& m : image.messages) typesets.insert(m->getTypeset());
  EXPECT_EQ(typesets, (std::set<uint16_t>{0x60, 0x61}));
}

TEST_F(BackupTest, RestoreIntoALiveNodeKeepsEveryChannelAndCountsWhatItAdds) {
  Agent src;
  fillSource(src);
  MemoryStorage store;
  ASSERT_EQ(backupEngine(src, &store, 0, 0), ERROR_NONE);

  Agent dst;
  prepareTarget(dst);
  const NodeState before = stateOf(dst);
  // Restored contexts are appended after the target's own, so every expected position below is an
  // offset from here.
  const uint32_t base = dst.pool().count();
  ASSERT_EQ(restoreEngine(dst, &store, 0, 0), ERROR_NONE);

  // Identity, features and the driver come back.
  Bytes a(72), b(72);
  src.localInfo().encode(a.data());
  dst.localInfo().encode(b.data());
  EXPECT_EQ(a, b);
  EXPECT_EQ(dst.features(), 0x7u);
  ASSERT_EQ(dst.drivers().entries().size(), 1u);
  EXPECT_EQ(dst.drivers().entries()[0].uri->text, "127.0.0.1:0");

  // Each node reaches the same addresses as before, through contexts appended
  // after the ones the node already had; those keep theirs.
  EXPECT_EQ(dst.pool().count(), base + 4);
  // The source's empty position 1 stays empty at the same offset, so restored channel indices keep
  // their distance from one another.
  EXPECT_EQ(dst.pool().at(base + 1), nullptr);
  // Channels are compared by mapped flag, link, URI and open state, not by index, because the
  // indices moved by base.
  for (uint64_t din : {kP1, kP2, kP3}) EXPECT_EQ(channelsOf(dst, din), channelsOf(src, din)) << din;
  EXPECT_EQ(dst.nodes().find(kQ)->channels(), before.nodes.at(kQ).first);
  EXPECT_EQ(std::get<2>(channelsOf(dst, kQ)[0]), "127.0.0.1:3333");
  EXPECT_EQ(dst.nodes().find(kP3)->channels(), dst.nodes().find(kP1)->channels());
  // The empty position is skipped; every restored context has ack_suppressed set to 1.
  for (uint32_t i = base; i < base + 4; ++i)
    if (const ChannelContext* c = dst.pool().at(i)) {
      EXPECT_EQ(c->ack_suppressed.load(), 1) << i;
    }

  // What was added is counted as a reception and a push count it.
  const NodeState after = stateOf(dst);
  // Three objects were added: two at kP1 and one at kP3. The size counter grows by each payload
  // plus 40: 40 + 340 + 47 = 427. The transmit side grows by the two user messages, (5 + 76) + (0
  // + 76) = 157.
  EXPECT_EQ(after.counters[0], before.counters[0] + 3);
  EXPECT_EQ(after.counters[1], before.counters[1] + (0 + 40) + (300 + 40) + (7 + 40));
  EXPECT_EQ(after.counters[2], before.counters[2] + 2);
  EXPECT_EQ(after.counters[3], before.counters[3] + (5 + 76) + (0 + 76));

  // The data objects come out as they went in, and pulling them brings the
  // counters back.
  for (uint64_t din : {kP1, kP3}) {
    // Objects are pulled from the target in the source's snapshot order and must match field by
    // field.
    for (const DDO& want : src.nodes().find(din)->snapshotDDO()) {
      std::unique_ptr<DDO> got;
      ASSERT_EQ(dst.getDDO(din, &got), ERROR_NONE);
      EXPECT_EQ(fieldsOf(*got), fieldsOf(want));
    }
  }
  // Pulling every restored object takes off exactly what the restore added to the receive
  // counters.
  EXPECT_EQ(stateOf(dst).counters[1], before.counters[1]);
  EXPECT_EQ(stateOf(dst).counters[0], before.counters[0]);

  // The queued user messages, in order, behind what the node had queued.
  auto saved = src.copyQueued([](const DME& m) { return !isSystemTypeset(m.getTypeset()); });
  auto restored = dst.copyQueued([](const DME& m) { return m.getDestination() == kP2; });
  ASSERT_EQ(restored.size(), saved.size());
  for (size_t i = 0; i < saved.size(); ++i) {
    const auto& s = dynamic_cast<const DME_USR&>(*saved[i]);
    const auto& d = dynamic_cast<const DME_USR&>(*restored[i]);
    EXPECT_EQ(std::make_tuple(d.getTypeset(), d.getOrigin(), d.getDestination(), payloadOf(d)),
              std::make_tuple(s.getTypeset(), s.getOrigin(), s.getDestination(), payloadOf(s)));
  }
  // Dropping them releases exactly their charge.
  ASSERT_EQ(dst.removeNode(kP2), ERROR_NONE);
  EXPECT_EQ(stateOf(dst).counters, before.counters);

  // A second restore keeps the one driver for that address.
  ASSERT_EQ(restoreEngine(dst, &store, 0, 0), ERROR_NONE);
  EXPECT_EQ(dst.drivers().entries().size(), 1u);
}

TEST_F(BackupTest, BadStoresAreRefusedAndChangeNothing) {
  Agent src;
  fillSource(src);
  const std::vector<Bytes> good = recordsOf(src);
  // The layout the rows below edit: N=1, C=4 (positions 0, 2, 3 used), M=3, T=2.
  ASSERT_EQ(good.size(), 43u);
  ASSERT_EQ(good[3], u32(4));
  ASSERT_EQ(good[14], u32(3));
  ASSERT_EQ(good[18], u32(2));
  ASSERT_EQ(good[22], u32(300));
  ASSERT_EQ(good[36], u32(2));
  // The unedited records form a file that decodes, so each case's failure comes only from its own
  // edit.
  const Bytes goodFile = buildBackupFile(good);
  ASSERT_EQ(decodeBackupFile(goodFile, nullptr), ERROR_NONE);

  // The saved driver's address while another listener holds it.
  const uint16_t busy = dynamic_cast<drv_Inet4*>(src.drivers().entries()[0].driver.get())->listen_port();
  Bytes busyDriver = good[2];
  const std::string busyUri = "127.0.0.1:" + std::to_string(busy);
  // Overwrites the URI text that starts at byte 4 of the driver record.
  std::copy(busyUri.begin(), busyUri.end(), busyDriver.begin() + 4);

  using Records = std::vector<Bytes>;
  struct Case {
    const char* name;
    std::function<void(Records&)> records;  // edits before the container is built
    std::function<void(Bytes&)> file;       // edits of the file's bytes
    vexo_error_t expected;
    // The container-level verdict of parseBackupFile. Cases that edit only records leave the
    // container valid, hence kNone.
    BackupFileError container = BackupFileError::kNone;
  };
  const uint32_t tooBig = maxPayloadSize() + 1;
  const std::vector<Case> cases = {
      {"truncated by a byte", nullptr, [](Bytes& f) { f.pop_back(); }, ERROR_INVALID_DME,
       BackupFileError::kBadChecksum},
      {"truncated mid-record", nullptr, [](Bytes& f) { f.resize(f.size() / 2); }, ERROR_INVALID_DME,
       BackupFileError::kBadChecksum},
      {"truncated to the header", nullptr, [](Bytes& f) { f.resize(12); }, ERROR_INVALID_DME,
       BackupFileError::kTooShort},
      {"bit flipped", nullptr, [](Bytes& f) { f[f.size() / 3] ^= 0x10; }, ERROR_INVALID_DME,
       BackupFileError::kBadChecksum},
      {"wrong version", nullptr, [](Bytes& f) { wire::putU32(&f[4], kBackupFileVersion + 1); },
       ERROR_INVALID_DME, BackupFileError::kBadVersion},
      {"not a backup file", nullptr, [](Bytes& f) { f[0] = '{'; }, ERROR_INVALID_DME, BackupFileError::kBadMagic},
      {"missing file", nullptr, nullptr, ERROR_UNKNOWN, BackupFileError::kNone},
      {"driver count beyond the store", [](Records& r) { r[1] = u32(0xFFFFFFFF); }, nullptr, ERROR_INVALID_DME},
      {"channel count beyond the store", [](Records& r) { r[3] = u32(0xFFFF); }, nullptr, ERROR_INVALID_DME},
      {"node count beyond the store", [](Records& r) { r[14] = u32(0x7FFFFFFF); }, nullptr, ERROR_INVALID_DME},
      {"queued count beyond the store", [](Records& r) { r[18] = u32(1000000); }, nullptr, ERROR_INVALID_DME},
      {"message count beyond the store", [](Records& r) { r[36] = u32(0xFFFFFFFF); }, nullptr, ERROR_INVALID_DME},
      {"payload above the maximum",
       [&](Records& r) {
         // The header's size field at byte 16 and the length record are both raised, so they still
         // agree and only the maximum is broken.
         wire::putU32(&r[21][16], tooBig);
         r[22] = u32(tooBig);
       },
       nullptr, ERROR_INVALID_DME},
      {"sizes that disagree", [](Records& r) { r[22] = u32(299); }, nullptr, ERROR_INVALID_DME},
      {"channel index outside the pool", [](Records& r) { r[17] = u16(4); }, nullptr, ERROR_INVALID_DME},
      {"node listed twice", [](Records& r) { r[24] = u64(kP1); }, nullptr, ERROR_INVALID_DME},
      {"used flag 2", [](Records& r) { r[7] = Bytes{2}; }, nullptr, ERROR_INVALID_DME},
      {"record of the wrong size", [](Records& r) { r[19].pop_back(); }, nullptr, ERROR_INVALID_DME},
      {"message of another category", [](Records& r) { wire::putU16(&r[37][0], _ATS_SYNC_STATE_STAGE_1); },
       nullptr, ERROR_INVALID_DME},
      {"features missing", [](Records& r) { r.pop_back(); }, nullptr, ERROR_INVALID_DME},
      {"a record after the last", [](Records& r) { r.push_back(u32(0)); }, nullptr, ERROR_INVALID_DME},
      {"driver that cannot listen", [&](Records& r) { r[2] = busyDriver; }, nullptr, ERROR_CANNOT_INITIALIZE},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records records = good;
    if (c.records) c.records(records);
    Bytes bytes = buildBackupFile(records);
    if (c.file) c.file(bytes);
    EXPECT_EQ(parseBackupFile(bytes).error, c.container);
    TempFile file;
    // The "missing file" case, and only that case, expects ERROR_UNKNOWN; it writes nothing, so
    // the storage opens a path that does not exist.
    if (c.expected != ERROR_UNKNOWN) file.put(bytes);

    Agent dst;
    prepareTarget(dst);
    const NodeState before = stateOf(dst);
    FileConfigStorage storage(file.path);
    EXPECT_EQ(restoreEngine(dst, &storage, 0, 0), c.expected);
    // Whatever the failure, the target must be left exactly as prepareTarget made it.
    EXPECT_TRUE(stateOf(dst) == before);
    // The decoder alone must reject the same bytes. The busy-driver and missing-file cases are
    // skipped because their bytes are valid.
    if (c.expected == ERROR_INVALID_DME) {
      EXPECT_EQ(decodeBackupFile(bytes, nullptr), ERROR_INVALID_DME);
    }
  }
}

TEST_F(BackupTest, RestoreRefusedWhileTheEngineCannotTakeItChangesNothing) {
  Agent src;
  fillSource(src);
  MemoryStorage store;
  ASSERT_EQ(backupEngine(src, &store, 0, 0), ERROR_NONE);

  struct Case {
    const char* name;
    std::function<void(Agent&)> prepare;
    vexo_error_t expected;
  };
  const std::vector<Case> cases = {
      {"engine threads running", [](Agent& a) { a.startThreads(); }, ERROR_THREADS_ALREADY_STARTED},
      {"node in a network", [](Agent& a) { a.coreInit(kNetSid, dinOf(9)); }, ERROR_CORE_ALREADY_INITIALIZED},
      {"channel pool almost full",
       [](Agent& a) {
         while (a.pool().count() < ChannelPool::kCapacity - 3) a.pool().append(nullptr);
       },
       ERROR_CANNOT_MAP_NODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent dst;
    prepareTarget(dst);
    c.prepare(dst);
    const NodeState before = stateOf(dst);
    EXPECT_EQ(restoreEngine(dst, &store, 0, 0), c.expected);
    EXPECT_TRUE(stateOf(dst) == before);
  }
}

TEST_F(BackupTest, FailedBackupsAreReported) {
  Agent src;
  fillSource(src);
  struct Case {
    const char* name;
    std::function<void(MemoryStorage&)> setup;
  };
  // failWriteAt = 23 is the 300-byte payload record. The first 23 records are stored before the
  // refusal.
  const std::vector<Case> cases = {
      {"open refused", [](MemoryStorage& s) { s.failOpen = true; }},
      {"first record refused", [](MemoryStorage& s) { s.failWriteAt = 0; }},
      {"a payload refused", [](MemoryStorage& s) { s.failWriteAt = 23; }},
      {"commit failed", [](MemoryStorage& s) { s.failClose = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStorage s;
    c.setup(s);
    EXPECT_EQ(backupEngine(src, &s, 1, 2), ERROR_UNKNOWN);
    // A failure leads to no second open, and the two numbers reach the store unchanged.
    EXPECT_EQ(s.opens, (std::vector<std::array<uint32_t, 3>>{{IConfigStorage::kModeWrite, 1, 2}}));
    // A failed write or close still ends in exactly one close; a refused open ends in none.
    EXPECT_EQ(s.closes, s.failOpen ? 0 : 1);
  }

  // A file that cannot be written leaves nothing behind, and an existing
  // backup survives a failed one.
  TempFile file;
  // The parent directory does not exist, so the file cannot be created.
  const std::string missingDir = file.path + ".d/x.vxb";
  FileConfigStorage nowhere(missingDir);
  EXPECT_EQ(backupEngine(src, &nowhere, 0, 0), ERROR_UNKNOWN);
  EXPECT_FALSE(std::filesystem::exists(missingDir));
  FileConfigStorage kept(file.path);
  ASSERT_EQ(backupEngine(src, &kept, 0, 0), ERROR_NONE);
  const Bytes first = file.get();
  EXPECT_EQ(parseBackupFile(first).records.size(), 43u);
  // The new file cannot be made beside it: the old one stays as it was.
  src.nodes().find(kP1)->pushDDO(makeDdo(0x40, 9, 9, kP1, 0));
  // A directory occupying the name path + ".tmp" makes this backup fail; the previous file must
  // come through byte for byte.
  std::filesystem::create_directory(file.path + ".tmp");
  EXPECT_EQ(backupEngine(src, &kept, 0, 0), ERROR_UNKNOWN);
  EXPECT_EQ(file.get(), first);
  std::filesystem::remove(file.path + ".tmp");
  ASSERT_EQ(backupEngine(src, &kept, 0, 0), ERROR_NONE);
  EXPECT_EQ(parseBackupFile(file.get()).records.size(), 46u);
}

TEST_F(BackupTest, BackupTakesACoherentCopyWhileDataFlows) {
  // Two engines with their threads: the sender's queue and the receiver's
  // node queues and pool change while backups are taken of both.
  Agent a;
  Agent b;
  a.coreInit(kNetSid, dinOf(1));
  b.coreInit(kNetSid, dinOf(2));
  node_uri_t any(_LINK_INET4, "127.0.0.1:0");
  ASSERT_EQ(a.addDriver(any), ERROR_NONE);
  ASSERT_EQ(b.addDriver(any), ERROR_NONE);
  // Both drivers were bound to port 0, so the port actually chosen is read back to build each
  // peer's address.
  auto portOf = [](Agent& x) {
    return dynamic_cast<drv_Inet4*>(x.drivers().entries()[0].driver.get())->listen_port();
  };
  const std::string aUri = "127.0.0.1:" + std::to_string(portOf(a));
  const std::string bUri = "127.0.0.1:" + std::to_string(portOf(b));
  node_uri_t toA(_LINK_INET4, aUri.c_str());
  node_uri_t toB(_LINK_INET4, bUri.c_str());
  ASSERT_EQ(a.nodes().addNode(dinOf(2), &toB), ERROR_NONE);
  ASSERT_EQ(b.nodes().addNode(dinOf(1), &toA), ERROR_NONE);
  a.setOption(option_set_ddo_tx_buffer_size, 1 << 20);
  b.setOption(option_set_ddo_rx_buffer_size, 1 << 20);
  ASSERT_EQ(a.startThreads(), ERROR_NONE);
  ASSERT_EQ(b.startThreads(), ERROR_NONE);

  constexpr int kCount = 150;
  // Retries every millisecond while the queue is full, so all 150 objects are queued in the end.
  // Object i gets seed i, which lets arrival order be checked later.
  std::thread pusher([&] {
    for (int i = 0; i < kCount; ++i) {
      const DDO d = makeDdo(0x50, 64, static_cast<uint8_t>(i), 0, 0);
      while (a.queueUserDDO(dinOf(2), d) == ERROR_TX_QUEUE_FULL) platform::sleepMs(1);
    }
  });
  // Each backup taken mid-traffic must also read back as a complete image.
  auto check = [](Agent& x, EngineImage* img) {
    MemoryStorage s;
    if (backupEngine(x, &s, 0, 0) != ERROR_NONE) return false;
    s.open(IConfigStorage::kModeRead, 0, 0);
    return readEngineImage(s, img) == ERROR_NONE;
  };
  NodeRef fromA;
  int rounds = 0;
  // Each round backs up both engines, and the sender's saved queue may never hold more than the
  // 150 pushed. The wait ends when b holds all 150 objects from a.
  const bool arrived = waitFor(
      [&] {
        EngineImage ia, ib;
        EXPECT_TRUE(check(a, &ia));
        EXPECT_TRUE(check(b, &ib));
        EXPECT_LE(ia.messages.size(), static_cast<size_t>(kCount));
        ++rounds;
        fromA = b.nodes().find(dinOf(1));
        return fromA && fromA->countDDO() == kCount;
      },
      30000);
  pusher.join();
  ASSERT_TRUE(arrived);
  // At least two rounds of backups ran before everything arrived.
  EXPECT_GT(rounds, 1);

  EngineImage last;
  ASSERT_TRUE(check(b, &last));
  const auto it = std::find_if(last.nodes.begin(), last.nodes.end(),
                               [](const EngineImage::Node& n) { return n.din == dinOf(1); });
  ASSERT_NE(it, last.nodes.end());
  ASSERT_EQ(it->ddos.size(), static_cast<size_t>(kCount));
  // The i-th saved object must carry the i-th pushed payload, so the image keeps arrival order.
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(payloadOf(it->ddos[i]), payloadOf(makeDdo(0x50, 64, static_cast<uint8_t>(i), 0, 0))) << i;
}
