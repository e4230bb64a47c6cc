// A core on an in-memory driver, for tests of the send path, the receive path
// and the handshake where the exact bytes matter more than real sockets: the
// driver records every write per sub-channel, can refuse to open chosen
// addresses and fail the writes of chosen sub-channels.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "dme/dme_usr.h"
#include "drivers/driver_registry.h"
#include "fake_driver.h"
#include "logger.h"
#include "protocols/auth_header.h"
#include "vexo_api_event.h"
#include "protocols/crc16.h"
#include "wire.h"

namespace vexo::test {

class ScriptedDriver : public FakeDriver {
 public:
  using FakeDriver::FakeDriver;

  // open_sub of an address in `deadUris` fails; every address asked for is
  // recorded in `opened`, in order.
  std::set<std::string> deadUris;
  std::vector<std::string> opened;
  // Writes on these sub-channels fail (and are not recorded); `onFailedWrite`,
  // when set, runs inside each such write.
  std::set<uint32_t> failingSubs;
  std::function<void(uint32_t sub)> onFailedWrite;

  int32_t open_sub(const node_uri_t* remote, uint32_t* sub) override {
    const std::string text = remote ? remote->text : std::string();
    opened.push_back(text);
    if (deadUris.count(text) != 0) return -2;
    return FakeDriver::open_sub(remote, sub);
  }
  int32_t write(uint32_t sub, const uint8_t* data, uint32_t len) override {
    if (failingSubs.count(sub) != 0) {
      if (onFailedWrite) onFailedWrite(sub);
      return -1;
    }
    return FakeDriver::write(sub, data, len);
  }
  int openCount(const std::string& uri) const {
    int n = 0;
    for (const auto& u : opened) n += u == uri ? 1 : 0;
    return n;
  }
};

inline std::unique_ptr<IDriver> makeScriptedDriver(IDriverEvent*, uint32_t) {
  return std::make_unique<ScriptedDriver>(1416, _LINK_RAW);
}

// One message as it appeared on a sub-channel.
struct WireMessage {
  uint16_t typeset = 0;
  uint64_t origin = 0;
  uint64_t destination = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> payload;
};

// Splits what was written on a sub-channel into messages, from `offset` on
// (40 to skip the auth header of a channel we opened).
inline std::vector<WireMessage> messagesIn(const std::vector<uint8_t>& bytes, size_t offset) {
  std::vector<WireMessage> out;
  size_t at = offset;
  while (at + 2 <= bytes.size()) {
    const uint16_t typeset = wire::getU16(bytes.data() + at);
    std::unique_ptr<DME> m = makeDmeOfCategory(dmeCategoryOf(typeset));
    m->setTypeset(typeset);
    const size_t h = m->getHeaderSize();
    if (at + h > bytes.size()) break;
    m->decodeHeader(bytes.data() + at + 2);
    at += h;
    WireMessage w{typeset, m->getOrigin(), m->getDestination(), m->getFlags(), {}};
    if (auto* u = dynamic_cast<DME_USR*>(m.get())) {
      const size_t n = u->getDeclaredSize();
      if (at + n > bytes.size()) break;
      w.payload.assign(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + n));
      at += n;
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The 40 bytes a peer opening a channel sends first; `mutate` may change any
// byte before the CRC is computed over bytes 0..23.
template <class F>
std::vector<uint8_t> authHeader(uint64_t sid, uint64_t din, uint32_t features, F mutate) {
  std::vector<uint8_t> h(kAuthHeaderSize);
  buildAuthHeader(sid, din, features, h.data());
  mutate(h.data());
  wire::putU16(h.data() + kAuthHeaderCrcCovered, crc16En13757(h.data(), kAuthHeaderCrcCovered));
  return h;
}
inline std::vector<uint8_t> authHeader(uint64_t sid, uint64_t din, uint32_t features = 0) {
  return authHeader(sid, din, features, [](uint8_t*) {});
}

// The wire image of a user message (header and payload) with the given flags.
inline std::vector<uint8_t> userWire(uint64_t from, uint64_t to, uint16_t typeset, size_t size, uint16_t flags = 0,
                                     uint8_t seed = 1) {
  auto m = userMessage(from, to, typeset, size, seed);
  m->setFlags(flags);
  m->setTimestamp(platform::nowMs());
  uint8_t header[kMaxEncodedHeader] = {};
  m->encodeHeader(header);
  std::vector<uint8_t> out(header, header + m->getHeaderSize());
  out.insert(out.end(), m->getPayloadBuffer(), m->getPayloadBuffer() + m->getPayloadSize());
  return out;
}

// Records the peers announced as accepted.
struct AcceptedRecorder : IVexoApiEvent {
  std::vector<uint64_t> accepted;
  void dinAccepted(uint64_t din) override { accepted.push_back(din); }
  void ddoReceived(int32_t, uint16_t, uint64_t) override {}
  void frisbeeReceived(uint64_t) override {}
  void nodeStateReceived(uint64_t) override {}
  void atsSyncCompleted(uint64_t) override {}
  void frisbeeDperfCompleted(uint64_t, uint32_t, uint32_t) override {}
  void networkDiscovered(uint64_t, uint64_t, link_t) override {}
  void nodeConnectedToNetwork(uint64_t, uint64_t) override {}
  void streamInfoReceived(uint64_t, stream_type, uint32_t) override {}
};

// A test core whose local lock field a test can set.
class PathCore : public TestCore {
 public:
  void setLocked(bool locked) { lock_.store(locked ? 1 : 0); }
};

// A core in its own state with one scripted driver on _LINK_RAW.
struct ScriptedCoreTest : ::testing::Test {
  void SetUp() override {
    setLogLevel(LOG_OFF);
    previous_ = DriverRegistry::setDriverFactory(_LINK_RAW, &makeScriptedDriver);
    makeCore(localSid());
  }
  // Replaces the core (and its driver) with a fresh one.
  void makeCore(uint64_t sid) {
    core.reset();
    core = std::make_unique<PathCore>();
    core->coreInit(sid, kLocal);
    node_uri_t uri(_LINK_RAW, "local");
    ASSERT_EQ(core->addDriver(uri), ERROR_NONE);
    const auto& e = core->drivers().entries().back();
    drv = dynamic_cast<ScriptedDriver*>(e.driver.get());
    drvIndex = e.index;
    ASSERT_NE(drv, nullptr);
    events = std::make_shared<AcceptedRecorder>();
    core->events().setHandler(events);
  }
  // Events raised so far, delivered on this thread.
  const std::vector<uint64_t>& announced() {
    core->events().drain();
    return events->accepted;
  }
  void TearDown() override {
    core.reset();
    DriverRegistry::setDriverFactory(_LINK_RAW, previous_);
    setLogLevel(LOG_INFO);
  }
  // The sid the core starts with; in a network unless a test says otherwise.
  virtual uint64_t localSid() const { return kNetSid; }

  // Maps `din` with one address per text and returns its channel indices.
  std::vector<uint16_t> mapNode(uint64_t din, std::initializer_list<const char*> uris) {
    for (const char* u : uris) {
      node_uri_t uri(_LINK_RAW, u);
      EXPECT_EQ(core->nodes().addNode(din, &uri, false), ERROR_NONE);
    }
    NodeRef n = core->nodes().find(din);
    return n ? n->channels() : std::vector<uint16_t>{};
  }
  ChannelContext* ctx(uint16_t index) { return core->pool().at(index); }
  // The context open to `din` over our driver, or null.
  ChannelContext* openContextTo(uint64_t din) {
    for (uint32_t i = 0; i < core->pool().count(); ++i) {
      ChannelContext* c = core->pool().at(i);
      auto k = c ? c->linkKey() : std::nullopt;
      if (k && k->din == din && k->driverIndex == drvIndex) return c;
    }
    return nullptr;
  }
  // A peer that opens sub-channel `sub` towards us and authenticates.
  int32_t connectPeer(uint32_t sub, uint64_t sid, uint64_t din, uint32_t features = 0) {
    drv->deliver(sub, authHeader(sid, din, features));
    return core->incomingRequest(drvIndex, sub);
  }

  static constexpr uint64_t kLocal = (1ull << 48) | 0x2;
  static constexpr uint64_t kPeer = (9ull << 48) | 0x2;
  static constexpr uint64_t kOtherSid = (8ull << 48) | 0x1;

  std::unique_ptr<PathCore> core;
  std::shared_ptr<AcceptedRecorder> events;
  ScriptedDriver* drv = nullptr;
  uint32_t drvIndex = 0;

 private:
  DriverFactory previous_ = nullptr;
};

}  // namespace vexo::test
