// Locate and fetch-all across a ring with chords: 24 agents in one process,
// each with its own IPv4 driver on 127.0.0.1, its own engine threads, and
// only its neighbours mapped, routing allowed on every node. The ring of 24
// has two chords from node 0 to nodes 8 and 16 (26 links, three cycles): node
// 0 is at most 5 hops from every node (a fetch-all's reach), and some pairs
// are 8 hops apart.
//
// Every IPv4 driver counts the locate and fetch messages it writes (one write
// per message: they have no payload), so the figures are messages sent on
// the wire, each hop of a routed message counted.
//
// Reported: time to locate a node 8 hops away (first over channels opened on
// the way, then over open channels), locate and fetch messages per operation
// against the number of links, the time of a fetch-all against its timeout,
// and whether it returned every node exactly once. Standard output (the
// engine's plain prints) goes to /dev/null; the figures go to standard error.
//
// Usage: bench_routing [fetch-timeout-ms]   (default 300)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "dme/typesets.h"
#include "drivers/driver_registry.h"
#include "drivers/implementation/inet4/drv_inet4.h"
#include "logger.h"
#include "platform/platform.h"
#include "wire.h"

using namespace vexo;

namespace {

constexpr int kNodes = 24;
constexpr int kChordEnds[] = {8, 16};  // chords 0-8 and 0-16
constexpr int kHops = 8;
constexpr int kWarmLocates = 5;
constexpr uint64_t kSid = 1ull << 48;

std::atomic<uint64_t> g_sent[4];  // 0x8002, 0x8003, 0x8016, 0x8017

int slotOf(uint16_t typeset) {
  switch (typeset) {
    case _VEXO_RQ_FETCH_DIN: return 0;
    case _VEXO_RT_FETCH_DIN: return 1;
    case _VEXO_FETCHALL_RQ: return 2;
    case _VEXO_FETCHALL_RS: return 3;
    default: return -1;
  }
}

// The IPv4 driver, counting the routing messages it writes.
class CountingInet4 : public drv_Inet4 {
 public:
  using drv_Inet4::drv_Inet4;
  int32_t write(uint32_t sub, const uint8_t* data, uint32_t length) override {
    const int32_t r = drv_Inet4::write(sub, data, length);
    if (r == static_cast<int32_t>(length) && length >= 2) {
      const int slot = slotOf(wire::getU16(data));
      if (slot >= 0) g_sent[slot].fetch_add(1);
    }
    return r;
  }
};

std::unique_ptr<IDriver> makeCounting(IDriverEvent* sink, uint32_t index) {
  return std::make_unique<CountingInet4>(sink, index);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_routing: %s\n", what);
  std::exit(1);
}

uint64_t dinOf(int node) { return static_cast<uint64_t>(node + 1) << 48; }

struct Topology {
  std::vector<std::vector<int>> adj = std::vector<std::vector<int>>(kNodes);
  int links = 0;
  Topology() {
    auto link = [&](int a, int b) {
      adj[a].push_back(b);
      adj[b].push_back(a);
      ++links;
    };
    for (int i = 0; i < kNodes; ++i) link(i, (i + 1) % kNodes);
    for (int end : kChordEnds) link(0, end);
  }
  std::vector<int> distancesFrom(int s) const {
    std::vector<int> d(kNodes, -1);
    std::vector<int> queue{s};
    d[s] = 0;
    for (size_t i = 0; i < queue.size(); ++i)
      for (int y : adj[queue[i]])
        if (d[y] < 0) {
          d[y] = d[queue[i]] + 1;
          queue.push_back(y);
        }
    return d;
  }
};

struct Counts {
  uint64_t v[4];
  static Counts now() {
    Counts c;
    for (int i = 0; i < 4; ++i) c.v[i] = g_sent[i].load();
    return c;
  }
  uint64_t locate() const { return v[0] + v[1]; }
  uint64_t fetch() const { return v[2] + v[3]; }
  Counts operator-(const Counts& o) const {
    Counts c;
    for (int i = 0; i < 4; ++i) c.v[i] = v[i] - o.v[i];
    return c;
  }
};

// Waits until no routing message has been written for `quietMs`: a flood
// goes on after the caller has its answer.
Counts settle(uint32_t quietMs = 300) {
  Counts last = Counts::now();
  uint64_t since = platform::monotonicMs();
  const uint64_t deadline = since + 20000;
  while (platform::monotonicMs() < deadline) {
    platform::sleepMs(10);
    const Counts c = Counts::now();
    if ((c - last).locate() + (c - last).fetch() != 0) {
      last = c;
      since = platform::monotonicMs();
    } else if (platform::monotonicMs() - since >= quietMs) {
      break;
    }
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t fetchTimeout = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 300;
  setLogLevel(LOG_OFF);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot send standard output to /dev/null");
  DriverRegistry::setDriverFactory(_LINK_INET4, &makeCounting);

  const Topology topo;
  std::vector<std::unique_ptr<Agent>> agents;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kNodes; ++i) {
    auto a = std::make_unique<Agent>();
    a->coreInit(kSid, dinOf(i));
    node_uri_t uri(_LINK_INET4, "127.0.0.1:0");
    if (a->addDriver(uri) != ERROR_NONE) fail("cannot enable an IPv4 driver on 127.0.0.1");
    a->setAcceptPolicy(trust_mapped_and_routed);
    a->options().fetch_timeout = fetchTimeout;
    ports.push_back(dynamic_cast<drv_Inet4*>(a->drivers().entries()[0].driver.get())->listen_port());
    agents.push_back(std::move(a));
  }
  for (int i = 0; i < kNodes; ++i) {
    for (int j : topo.adj[i]) {
      node_uri_t uri(_LINK_INET4, ("127.0.0.1:" + std::to_string(ports[j])).c_str());
      if (agents[i]->nodes().addNode(dinOf(j), &uri, false) != ERROR_NONE) fail("cannot map a neighbour");
    }
  }
  for (auto& a : agents)
    if (a->startThreads() != ERROR_NONE) fail("cannot start the engine threads");

  std::fprintf(stderr, "ring of %d nodes with chords 0-%d and 0-%d: %d links (messages counted on the wire)\n",
               kNodes, kChordEnds[0], kChordEnds[1], topo.links);
  std::fprintf(stderr, "%-34s %9s %9s %11s\n", "operation", "ms", "messages", "msg/links");

  // Locates of nodes 8 hops away: the first one opens the channels it needs.
  std::vector<std::pair<int, int>> pairs;
  for (int s = 0; s < kNodes; ++s) {
    const std::vector<int> d = topo.distancesFrom(s);
    for (int t = 0; t < kNodes; ++t)
      if (d[t] == kHops) pairs.emplace_back(s, t);
  }
  if (pairs.empty()) fail("no pair of nodes 8 hops apart");
  int warm = 0;
  std::vector<double> warmMs;
  uint64_t warmMessages = 0;
  for (const auto& [s, t] : pairs) {
    if (warm > kWarmLocates) break;
    Agent& from = *agents[s];
    if (from.isKnownNode(dinOf(t))) continue;  // learned on an earlier search's way
    const Counts before = settle();
    const uint64_t t0 = platform::monotonicMs();
    const vexo_error_t r = from.locate(dinOf(t), 5000, 10);
    const double ms = static_cast<double>(platform::monotonicMs() - t0);
    const Counts used = settle() - before;
    if (r != ERROR_NONE) fail("a node 8 hops away was not located");
    char what[64];
    std::snprintf(what, sizeof what, "locate %d -> %d, %s", s, t, warm == 0 ? "channels opened" : "channels open");
    std::fprintf(stderr, "%-34s %9.0f %9llu %11.2f\n", what, ms, static_cast<unsigned long long>(used.locate()),
                 static_cast<double>(used.locate()) / topo.links);
    if (warm > 0) {
      warmMs.push_back(ms);
      warmMessages += used.locate();
    }
    ++warm;
  }
  if (!warmMs.empty()) {
    std::sort(warmMs.begin(), warmMs.end());
    std::fprintf(stderr, "%-34s %9.0f %9.1f %11.2f\n", "locate, 8 hops, open (median/mean)",
                 warmMs[warmMs.size() / 2], static_cast<double>(warmMessages) / warmMs.size(),
                 static_cast<double>(warmMessages) / warmMs.size() / topo.links);
  }

  // Fetch-all from the node every other node is within reach of, then from
  // one at the rim (nodes past the request's TTL answer only if known there).
  for (int from : {0, pairs.front().first}) {
    const Counts before = settle();
    const uint64_t t0 = platform::monotonicMs();
    const std::vector<uint64_t> got = agents[from]->fetchAllNodes(1);
    const double ms = static_cast<double>(platform::monotonicMs() - t0);
    const Counts used = settle() - before;
    std::map<uint64_t, int> seen;
    for (uint64_t d : got) ++seen[d];
    int once = 0, repeated = 0;
    for (int i = 0; i < kNodes; ++i) {
      if (i == from) continue;
      const int n = seen.count(dinOf(i)) ? seen[dinOf(i)] : 0;
      once += n == 1;
      repeated += n > 1;
    }
    char what[64];
    std::snprintf(what, sizeof what, "fetch-all from %d (timeout %u ms)", from, fetchTimeout);
    std::fprintf(stderr, "%-34s %9.0f %9llu %11.2f   %d of %d nodes once, %d repeated\n", what, ms,
                 static_cast<unsigned long long>(used.fetch()), static_cast<double>(used.fetch()) / topo.links, once,
                 kNodes - 1, repeated);
  }
  std::fprintf(stderr, "a flood that reaches each node once costs about 2 x links requests; a fetch-all adds one\n"
                       "answer per node per hop back\n");

  for (auto& a : agents) a->stopCore();
  return 0;
}
