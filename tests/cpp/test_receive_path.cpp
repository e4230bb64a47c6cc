// The incoming handshake and the receive path on an in-memory driver: the
// acceptance table, a header that is late, short or corrupt, peers that
// reconnect, acknowledgements, backoff reset, retargeting and forwarding.
#include <gtest/gtest.h>

#include <algorithm>

#include "dme/dme_sys.h"
#include "dme/typesets.h"
#include "log_capture.h"
#include "path_fixture.h"

using namespace vexo;
using namespace vexo::test;

namespace {

// Sub-channels the fake peers open towards us; those we open count from 0.
constexpr uint32_t kIn = 10;

struct Handshake : ScriptedCoreTest {};
struct ReceivePath : ScriptedCoreTest {
  // A mapped peer connected on `sub`.
  void connectMappedPeer(uint32_t sub) {
    mapNode(kPeer, {"peer"});
    ASSERT_EQ(connectPeer(sub, kNetSid, kPeer), 0);
  }
  std::vector<WireMessage> acksOn(uint32_t sub) {
    std::vector<WireMessage> acks;
    for (auto& m : messagesIn(drv->written(sub), 0))
      if (m.typeset == kTypesetAck) acks.push_back(m);
    return acks;
  }
};

bool contains(const std::vector<uint64_t>& v, uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// --- acceptance ---------------------------------------------------------------

TEST_F(Handshake, AcceptanceByPolicy) {
  enum class Peer { Stored, StoredNoAddress, UserPart, UserPartNoAddress, Unmapped };
  struct Row {
    std::string name;
    uint8_t policy;
    Peer peer;
    bool negotiating;
    bool sameNet;
    uint8_t proto;
    int32_t result;
  };
  std::vector<Row> rows = {
      {"trust_none, stored", trust_none, Peer::Stored, false, true, 3, -3},
      {"trust_none, unmapped, negotiating", trust_none, Peer::Unmapped, true, false, 3, -3},
      {"trust_all, unmapped, same network", trust_all, Peer::Unmapped, false, true, 3, 0},
      {"trust_all, unmapped, other network", trust_all, Peer::Unmapped, false, false, 3, 0},
      {"trust_all, stored", trust_all, Peer::Stored, false, true, 3, 0},
      {"stored, protocol 4", trust_mapped_only, Peer::Stored, false, true, 4, -4},
      {"trust_all, unmapped, protocol 2", trust_all, Peer::Unmapped, false, false, 2, -4},
  };
  for (uint8_t p : {trust_mapped_only, trust_mapped_and_routed, trust_mapped_and_same_network,
                    trust_mapped_and_routed_and_same_network}) {
    const std::string at = " (policy " + std::to_string(p) + ")";
    const bool sameNetworkTrusted = (p & kTrustSameNetworkBit) != 0;
    rows.push_back({"stored, same network" + at, p, Peer::Stored, false, true, 3, 0});
    rows.push_back({"stored, other network" + at, p, Peer::Stored, false, false, 3, 0});
    rows.push_back({"stored, no address" + at, p, Peer::StoredNoAddress, false, false, 3, 0});
    rows.push_back({"user part mapped" + at, p, Peer::UserPart, false, false, 3, 0});
    rows.push_back({"user part stored, no address" + at, p, Peer::UserPartNoAddress, false, false, 3, -4});
    rows.push_back({"unmapped, same network" + at, p, Peer::Unmapped, false, true, 3, -3});
    rows.push_back({"unmapped, other network" + at, p, Peer::Unmapped, false, false, 3, -3});
    rows.push_back({"unmapped, negotiating, same network" + at, p, Peer::Unmapped, true, true, 3,
                    sameNetworkTrusted ? 0 : -3});
    rows.push_back({"unmapped, negotiating, other network" + at, p, Peer::Unmapped, true, false, 3, 0});
  }

  constexpr uint64_t kSameUserPart = (9ull << 48) | 0x5;  // kPeer's user part, another din
  for (const Row& r : rows) {
    makeCore(kNetSid);
    core->setAcceptPolicy(r.policy);
    core->negotiation().network_negotiation = r.negotiating;
    uint64_t din = kPeer;
    if (r.peer == Peer::Stored) mapNode(kPeer, {"peer"});
    if (r.peer == Peer::StoredNoAddress) core->nodes().addNode(kPeer);
    if (r.peer == Peer::UserPart) {
      mapNode(kPeer, {"peer"});
      din = kSameUserPart;
    }
    if (r.peer == Peer::UserPartNoAddress) {
      core->nodes().addNode(kPeer);
      din = kSameUserPart;
    }
    const uint64_t sid = r.sameNet ? kNetSid : kOtherSid;
    const size_t nodesBefore = core->nodes().size();
    drv->deliver(kIn, authHeader(sid, din, 0, [&](uint8_t* h) { h[22] = r.proto; }));

    EXPECT_EQ(core->incomingRequest(drvIndex, kIn), r.result) << r.name;
    const bool accepted = r.result == 0;
    EXPECT_EQ(contains(announced(), din), accepted) << r.name;
    ChannelContext* c = openContextTo(din);
    EXPECT_EQ(c != nullptr, accepted) << r.name;
    if (c != nullptr) {
      EXPECT_EQ(c->linkKey()->sub, kIn) << r.name;
      // A mapped address of the peer takes the connection when there is one.
      EXPECT_EQ(c->mapped, r.peer == Peer::Stored || r.peer == Peer::UserPart) << r.name;
      EXPECT_EQ(core->nodes().nodeSid(din), sid) << r.name;
    }
    // Nodes are added only for unmapped peers, and only when let in (or
    // refused after the policy let them in, as for an unserved protocol).
    const bool adds = r.peer == Peer::Unmapped && (accepted || r.result == -4);
    EXPECT_EQ(core->nodes().size(), nodesBefore + (adds ? 1 : 0)) << r.name;
    if (r.peer == Peer::UserPart) {
      EXPECT_FALSE(core->nodes().contains(din)) << r.name;
    }
  }
}

TEST_F(Handshake, LockedNodeTakesTheKeyAndRefusesItsOwnNetworkOnly) {
  const struct {
    const char* name;
    bool sameNet;
    uint8_t sklen;
    int32_t result;
    size_t copied;
  } cases[] = {
      {"same network, 5 key bytes", true, 5, -3, 5},
      {"same network, length beyond the key area", true, 200, -3, kSecurityKeySize},
      {"other network", false, 5, 0, 0},
  };
  for (const auto& c : cases) {
    makeCore(kNetSid);
    mapNode(kPeer, {"peer"});
    core->setLocked(true);
    auto header = authHeader(c.sameNet ? kNetSid : kOtherSid, kPeer, 0, [&](uint8_t* h) { h[20] = c.sklen; });
    for (size_t i = 0; i < kAuthKeyAreaSize; ++i) header[kAuthKeyAreaOffset + i] = static_cast<uint8_t>(0xA0 + i);
    drv->deliver(kIn, header);
    EXPECT_EQ(core->incomingRequest(drvIndex, kIn), c.result) << c.name;
    const node_info_t info = core->localInfo();
    EXPECT_EQ(info.sklen, 0) << c.name;
    for (size_t i = 0; i < kSecurityKeySize; ++i) {
      const uint8_t want = i < c.copied ? static_cast<uint8_t>(0xA0 + i) : 0;
      EXPECT_EQ(info.skey[i], want) << c.name << " byte " << i;
    }
  }
}

TEST_F(Handshake, CorruptHeaderIsRefusedAndLeavesNoTrace) {
  core->setAcceptPolicy(trust_all);
  const struct {
    const char* name;
    size_t byte;  // flipped after the CRC was computed
  } cases[] = {{"CRC itself", 25}, {"covered byte", 9}};
  for (const auto& c : cases) {
    auto header = authHeader(kNetSid, kPeer);
    header[c.byte] ^= 0x5A;
    drv->deliver(kIn, header);
    EXPECT_EQ(core->incomingRequest(drvIndex, kIn), -3) << c.name;
    EXPECT_EQ(core->nodes().size(), 0u) << c.name;
    EXPECT_EQ(core->pool().count(), 0u) << c.name;
    EXPECT_TRUE(announced().empty()) << c.name;
    drv->close_sub(kIn);
  }
}

TEST_F(Handshake, RefusalsBeforeTheHeaderIsRead) {
  mapNode(kPeer, {"peer"});
  drv->deliver(kIn, authHeader(kNetSid, kPeer));
  EXPECT_EQ(core->incomingRequest(drvIndex + 1, kIn), -1);  // no such driver
  core->negotiation().connecting_to_network = true;
  EXPECT_EQ(core->incomingRequest(drvIndex, kIn), -2);
  core->negotiation().connecting_to_network = false;
  core->setAcceptPolicy(trust_none);
  EXPECT_EQ(core->incomingRequest(drvIndex, kIn), -3);
  EXPECT_EQ(drv->pending(kIn), kAuthHeaderSize);  // nothing was read
}

TEST_F(Handshake, NegotiatingPeerWithoutDinIsNotAnnounced) {
  core->negotiation().network_negotiation = true;
  EXPECT_EQ(connectPeer(kIn, kOtherSid, 0), 0);
  EXPECT_TRUE(announced().empty());
  EXPECT_NE(openContextTo(0), nullptr);
}

TEST_F(Handshake, FeaturesOfAPeerAreKeptAndAnsweredWithOurs) {
  mapNode(kPeer, {"peer"});
  core->setFeatures(0x5);
  ASSERT_EQ(connectPeer(kIn, kNetSid, kPeer, 0x3), 0);
  EXPECT_EQ(core->nodes().find(kPeer)->features.load(), 0x3u);
  const auto sent = messagesIn(drv->written(kIn), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].typeset, kTypesetNodeFeatures);
  EXPECT_EQ(sent[0].destination, kPeer);
}

// --- a header that is not there yet -------------------------------------------------

TEST_F(Handshake, DefaultWaitForTheHeaderIs500Ms) { EXPECT_EQ(core->handshakeTimeoutMs(), 500u); }

TEST_F(Handshake, LateOrIncompleteHeaderWaitsAsideOnTheSendLoop) {
  mapNode(kPeer, {"peer"});
  const auto header = authHeader(kNetSid, kPeer);
  const auto firstMessage = userWire(kPeer, kLocal, 0x33, 20);
  const struct {
    const char* name;
    size_t atAccept;  // header bytes there when the connection is accepted
    bool restArrives;  // the rest of the header (and a message) arrive later
    uint32_t timeoutMs;
    const char* refusal;  // logged when the wait ends without a header; null: accepted
  } cases[] = {
      {"silent peer", 0, false, 20, "incomingRequest: Timeout while waiting for data"},
      {"a few bytes only", 10, false, 20, "incomingRequest: Timeout while waiting for data"},
      {"header without its key area", 30, false, 20, "incomingRequest: not enough data after wait ready=30 need=40"},
      {"header in two pieces", 24, true, 60000, nullptr},
      {"header after a while", 0, true, 60000, nullptr},
  };
  uint32_t sub = kIn;
  for (const auto& c : cases) {
    ++sub;
    core->setHandshakeTimeoutMs(c.timeoutMs);
    const int parsedBefore = core->parsedCount.load();
    drv->deliver(sub, header.data(), c.atAccept);
    // Accepting never waits for the peer.
    EXPECT_EQ(core->incomingRequest(drvIndex, sub), 0) << c.name;
    EXPECT_EQ(openContextTo(kPeer), nullptr) << c.name;
    core->sendStep();
    if (c.restArrives) {
      EXPECT_EQ(drv->pending(sub), c.atAccept) << c.name;  // read only once whole
      drv->deliver(sub, header.data() + c.atAccept, header.size() - c.atAccept);
      drv->deliver(sub, firstMessage);
      core->sendStep();
      ChannelContext* ctx = openContextTo(kPeer);
      ASSERT_NE(ctx, nullptr) << c.name;
      EXPECT_EQ(ctx->linkKey()->sub, sub) << c.name;
      // Not a byte of the message went with the header.
      core->receiveStep();
      EXPECT_EQ(core->parsedCount.load(), parsedBefore + 1) << c.name;
      ctx->releaseLinkKey();
    } else {
      setLogLevel(LOG_WARNING);
      const std::string out = captureStdout([&] {
        EXPECT_TRUE(waitFor([&] {
          core->sendStep();
          return drv->check_sub_closed_connection(sub);
        })) << c.name;
      });
      setLogLevel(LOG_OFF);
      EXPECT_NE(out.find(c.refusal), std::string::npos) << c.name << "\n" << out;
      EXPECT_EQ(openContextTo(kPeer), nullptr) << c.name;
    }
  }
}

TEST_F(Handshake, PeerThatLeavesWhileAwaitedIsForgotten) {
  core->setAcceptPolicy(trust_all);
  core->setHandshakeTimeoutMs(60000);
  drv->deliver(kIn, authHeader(kNetSid, kPeer).data(), 8);
  EXPECT_EQ(core->incomingRequest(drvIndex, kIn), 0);
  drv->close_sub(kIn);  // the peer is gone
  // The same sub-channel number, given to the next peer before the send loop
  // looked again, is served afresh and not taken for the one that left.
  EXPECT_EQ(connectPeer(kIn, kNetSid, kPeer), 0);
  drv->deliver(kIn, userWire(kPeer, kLocal, 0x50, 64));
  core->sendStep();
  core->receiveStep();
  EXPECT_NE(openContextTo(kPeer), nullptr);
  EXPECT_FALSE(drv->check_sub_closed_connection(kIn));
  EXPECT_EQ(core->parsedCount.load(), 1);
}

// --- peers that reconnect ---------------------------------------------------------

TEST_F(Handshake, ReconnectOfAKnownPeerTakesOverItsContext) {
  mapNode(kPeer, {"peer"});
  ASSERT_EQ(connectPeer(kIn, kNetSid, kPeer), 0);
  ChannelContext* first = openContextTo(kPeer);
  ASSERT_NE(first, nullptr);
  const uint32_t contexts = core->pool().count();

  ASSERT_EQ(connectPeer(kIn + 1, kNetSid, kPeer), 0);
  EXPECT_EQ(openContextTo(kPeer), first);
  EXPECT_EQ(first->linkKey()->sub, kIn + 1);
  // The older connection stays open and read (both ends may have opened one
  // at the same moment), aside in a context of its own.
  EXPECT_EQ(core->pool().count(), contexts + 1);
  EXPECT_FALSE(drv->check_sub_closed_connection(kIn));
  drv->deliver(kIn, userWire(kPeer, kLocal, 0x43, 12));
  core->receiveStep();
  EXPECT_EQ(core->parsedCount.load(), 1);

  // Both directions use the new connection.
  drv->deliver(kIn + 1, userWire(kPeer, kLocal, 0x44, 12));
  core->receiveStep();
  EXPECT_EQ(core->parsedCount.load(), 2);
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 0x45, 12)), ERROR_NONE);
  const auto sent = messagesIn(drv->written(kIn + 1), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].typeset, 0x45);

  // When the older one ends, its context is free for the next move: repeated
  // reconnects do not grow the pool.
  drv->close_sub(kIn);
  core->subClosed(drvIndex, kIn);
  ASSERT_EQ(connectPeer(kIn + 2, kNetSid, kPeer), 0);
  EXPECT_EQ(first->linkKey()->sub, kIn + 2);
  EXPECT_EQ(core->pool().count(), contexts + 1);
  EXPECT_FALSE(drv->check_sub_closed_connection(kIn + 1));
}

TEST_F(Handshake, ReconnectLeavesAReusedSubChannelAlone) {
  mapNode(kPeer, {"peer"});
  core->setHandshakeTimeoutMs(60000);
  ASSERT_EQ(connectPeer(kIn, kNetSid, kPeer), 0);
  // The driver saw that connection end and gave its number to a newcomer
  // whose header is still awaited.
  drv->close_sub(kIn);
  drv->deliver(kIn, authHeader(kNetSid, kPeer).data(), 4);
  ASSERT_EQ(core->incomingRequest(drvIndex, kIn), 0);
  // The peer comes back on another number.
  ASSERT_EQ(connectPeer(kIn + 1, kNetSid, kPeer), 0);
  EXPECT_EQ(openContextTo(kPeer)->linkKey()->sub, kIn + 1);
  EXPECT_FALSE(drv->check_sub_closed_connection(kIn));
}

TEST_F(Handshake, PeerWithoutMappedAddressIsTakenBackAfterItsChannelClosed) {
  core->setAcceptPolicy(trust_all);
  ASSERT_EQ(connectPeer(kIn, kNetSid, kPeer), 0);
  core->setAcceptPolicy(trust_mapped_only);
  const uint32_t contexts = core->pool().count();

  // The connection fails and is closed; the peer cannot be reached until it
  // comes back, and we do not try to reach it through the dead context.
  drv->failingSubs = {kIn};
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 1, 4)), ERROR_CHANNEL_FAILURE);
  EXPECT_EQ(openContextTo(kPeer), nullptr);
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 2, 4)), ERROR_CHANNEL_FAILURE);

  ASSERT_EQ(connectPeer(kIn + 1, kNetSid, kPeer), 0);
  EXPECT_EQ(core->pool().count(), contexts);  // its old context serves again
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 3, 4)), ERROR_NONE);
  const auto sent = messagesIn(drv->written(kIn + 1), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].typeset, 3);
  drv->deliver(kIn + 1, userWire(kPeer, kLocal, 0x46, 3));
  core->receiveStep();
  EXPECT_EQ(core->parsedCount.load(), 1);
}

// --- receiving ----------------------------------------------------------------------

TEST_F(ReceivePath, AcknowledgementRequestAnsweredOncePerReception) {
  connectMappedPeer(kIn);
  const struct {
    uint64_t to;
    uint16_t flags;
  } incoming[] = {{kLocal, 1}, {kLocal, 0}, {kLocal, 1}, {kLocal, 0}, {(12ull << 48) | 0x2, 1}};
  for (const auto& m : incoming) drv->deliver(kIn, userWire(kPeer, m.to, 0x10, 6, m.flags));
  for (size_t i = 0; i < std::size(incoming); ++i) core->receiveStep();
  EXPECT_EQ(core->parsedCount.load(), 4);
  const auto acks = acksOn(kIn);
  ASSERT_EQ(acks.size(), 2u);
  for (const auto& a : acks) {
    EXPECT_EQ(a.destination, kPeer);
    EXPECT_EQ(a.origin, kLocal);
  }
}

TEST_F(ReceivePath, ReceptionResetsBackoffEvenWhenTheMessageIsDropped) {
  core->setDdoPolicy(ddo_policy_exponential_backoff_retry_on_failure);
  connectMappedPeer(kIn);
  NodeRef peer = core->nodes().find(kPeer);
  peer->calculateNextRetryTime();
  peer->calculateNextRetryTime();
  ASSERT_NE(peer->nextRetry(), 0u);
  // For a din nobody knows: dropped, its payload taken off the wire.
  drv->deliver(kIn, userWire(kPeer, (12ull << 48) | 0x2, 0x10, 300));
  drv->deliver(kIn, userWire(kPeer, kLocal, 0x11, 5, 0, 9));
  core->receiveStep();
  EXPECT_EQ(peer->nextRetry(), 0u);
  auto parsed = core->takeParsed();
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]->getTypeset(), 0x11);
  // Backoff no longer holds user data to it.
  EXPECT_EQ(core->sendDME(*userMessage(kLocal, kPeer, 0x12, 4)), ERROR_NONE);
}

TEST_F(ReceivePath, PartialDestinationFromAStoredOriginIsOurs) {
  connectMappedPeer(kIn);
  const struct {
    const char* name;
    uint64_t origin;
    bool delivered;
  } cases[] = {
      {"stored origin", kPeer, true},
      {"unknown origin", (13ull << 48) | 0x2, false},
  };
  const uint64_t ourUserPart = kLocal >> 48;
  for (const auto& c : cases) {
    drv->deliver(kIn, userWire(c.origin, ourUserPart, 0x20, 7));
    core->receiveStep();
    auto parsed = core->takeParsed();
    ASSERT_EQ(parsed.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(parsed[0]->getDestination(), kLocal) << c.name;
    }
    EXPECT_EQ(drv->pending(kIn), 0u) << c.name;
  }
}

TEST_F(ReceivePath, TrustNoneReadsNothing) {
  connectMappedPeer(kIn);
  const auto m = userWire(kPeer, kLocal, 0x20, 7);
  drv->deliver(kIn, m);
  core->setAcceptPolicy(trust_none);
  core->receiveStep();
  EXPECT_EQ(drv->pending(kIn), m.size());
  core->setAcceptPolicy(trust_mapped_only);
  core->receiveStep();
  EXPECT_EQ(core->parsedCount.load(), 1);
}

TEST_F(ReceivePath, FramingLossClosesThatChannelOnly) {
  connectMappedPeer(kIn);
  constexpr uint64_t kOther = (14ull << 48) | 0x2;
  mapNode(kOther, {"other"});
  ASSERT_EQ(connectPeer(kIn + 1, kNetSid, kOther), 0);
  // A header that announces more than the payload cap: the stream is lost.
  auto bad = userWire(kPeer, kLocal, 0x20, 4);
  wire::putU32(bad.data() + 26, 0xFFFFFFF0u);
  drv->deliver(kIn, bad);
  drv->deliver(kIn + 1, userWire(kOther, kLocal, 0x21, 4));
  core->receiveStep();
  core->receiveStep();
  EXPECT_EQ(openContextTo(kPeer), nullptr);
  EXPECT_TRUE(drv->check_sub_closed_connection(kIn));
  EXPECT_NE(openContextTo(kOther), nullptr);
  auto parsed = core->takeParsed();
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]->getOrigin(), kOther);
}

// Not in a network: messages for others from a stored origin are routed.
struct PrivateReceivePath : ReceivePath {
  uint64_t localSid() const override { return kPrivateSid; }
  static constexpr uint64_t kPrivateSid = 7ull << 48;
};

TEST_F(PrivateReceivePath, MessageForAnotherDinIsForwardedAndCounted) {
  constexpr uint64_t kNext = (10ull << 48) | 0x2;
  mapNode(kPeer, {"peer"});
  ASSERT_EQ(connectPeer(kIn, kPrivateSid, kPeer), 0);
  mapNode(kNext, {"next"});
  const int32_t routedBefore = core->statistics().get(_cor_dme_routed);

  drv->deliver(kIn, userWire(kPeer, kNext, 0x30, 50, 0, 3));
  core->receiveStep();
  EXPECT_EQ(core->parsedCount.load(), 0);
  EXPECT_EQ(core->txQueueCount(), 1);
  EXPECT_EQ(core->statistics().get(_cor_dme_routed), routedBefore + 1);

  core->sendStep();
  EXPECT_EQ(core->txQueueCount(), 0);
  EXPECT_EQ(drv->opened, std::vector<std::string>{"next"});
  const auto sent = messagesIn(drv->written(0), kAuthHeaderSize);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].origin, kPeer);
  EXPECT_EQ(sent[0].destination, kNext);
  EXPECT_EQ(sent[0].typeset, 0x30);
  const auto want = userMessage(kPeer, kNext, 0x30, 50, 3);
  EXPECT_EQ(sent[0].payload, std::vector<uint8_t>(want->getPayloadBuffer(), want->getPayloadBuffer() + 50));
}

TEST_F(PrivateReceivePath, MessageFromAnUnknownOriginIsForwardedUncounted) {
  mapNode(kPeer, {"peer"});
  ASSERT_EQ(connectPeer(kIn, kPrivateSid, kPeer), 0);
  const int32_t routedBefore = core->statistics().get(_cor_dme_routed);
  drv->deliver(kIn, userWire((15ull << 48) | 0x2, (16ull << 48) | 0x2, 0x30, 5));
  core->receiveStep();
  EXPECT_EQ(core->txQueueCount(), 1);
  EXPECT_EQ(core->statistics().get(_cor_dme_routed), routedBefore);
}

// A peer whose timestamps keep ageing asks for a clock sync with every
// message; one sync runs at a time and a flood starts no more.
TEST_F(ReceivePath, AgeingTimestampsStartOneClockSyncAtATime) {
  for (uint64_t sid : {PrivateReceivePath::kPrivateSid, kNetSid}) {
    SCOPED_TRACE(sid);
    makeCore(sid);
    connectMappedPeer(kIn);
    constexpr int kMessages = 300;
    const uint64_t now = platform::nowMs();
    for (int i = 0; i < kMessages; ++i) {
      auto m = userMessage(kPeer, kLocal, 1, 8);
      m->setTimestamp(now - 2000 - static_cast<uint64_t>(i) * 100);
      uint8_t header[kMaxEncodedHeader] = {};
      m->encodeHeader(header);
      drv->deliver(kIn, header, m->getHeaderSize());
      drv->deliver(kIn, m->getPayloadBuffer(), m->getPayloadSize());
    }
    ASSERT_TRUE(waitFor([&] {
      core->receiveStep();
      return core->parsedCount.load() == kMessages;
    }));
    int stageOne = 0;
    for (uint32_t sub = 0; sub <= kIn; ++sub)
      for (auto& m : messagesIn(drv->written(sub), sub == kIn ? 0 : kAuthHeaderSize))
        stageOne += m.typeset == _ATS_SYNC_STATE_STAGE_1 ? 1 : 0;
    EXPECT_EQ(stageOne, 1);
  }
}
