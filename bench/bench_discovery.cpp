// User data per second from one agent to another over loopback while the
// receiver has discovery receiving off, on, and on with searches arriving.
// The receiving loop waits on the discovery socket together with its
// channels: reading datagrams must not slow the data down.
//
// Two agents in one process, in the same network (sid with a temporal part,
// so no clock sync), each with an IPv4 driver on 127.0.0.1. The host queues
// user DDOs at A, never more than a window of them on their way; B takes each
// one as it arrives. Modes, interleaved round by round in the same run:
//   off       B's discovery state discovery_sender_only (datagrams not read)
//   on        discovery_full, no datagrams
//   searched  discovery_full, a search every millisecond (B answers each)
// Beacons go to a UDP socket of the bench on 127.0.0.1, never broadcast.
//
// Reported per mode: median DDOs per second of the rounds and the ratio to
// "off". Usage: bench_discovery [milliseconds-per-run [payload [rounds]]]
// (default 400 ms, 64 bytes, 5 rounds). Standard output (the engine's plain
// prints) goes to /dev/null; the figures go to standard error.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "dme/dme_dsr.h"
#include "dme/typesets.h"
#include "drivers/driver_registry.h"
#include "drivers/implementation/inet4/drv_inet4.h"
#include "logger.h"
#include "platform/platform.h"
#include "platform/socket.h"

using namespace vexo;

namespace {

constexpr uint64_t kSid = (7ull << 48) | 1;
constexpr uint64_t kDinA = (1ull << 48) | 2;
constexpr uint64_t kDinB = (2ull << 48) | 2;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint64_t kWindow = 256;
constexpr uint32_t kStallMs = 5000;
constexpr uint16_t kTypeset = 0x0042;

enum class Mode { Off, On, Searched };
const char* nameOf(Mode m) { return m == Mode::Off ? "off" : m == Mode::On ? "on" : "searched"; }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_discovery: %s\n", what);
  std::exit(1);
}

std::unique_ptr<IDriver> makeQuietInet4(IDriverEvent* sink, uint32_t index) {
  auto d = std::make_unique<drv_Inet4>(sink, index);
  d->set_discovery_port(0);  // a free port: no shared port, no broadcast
  return d;
}

drv_Inet4* inet4Of(Agent& a) {
  for (const auto& e : a.drivers().entries())
    if (auto* d = dynamic_cast<drv_Inet4*>(e.driver.get())) return d;
  return nullptr;
}

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint64_t> received{0};
  bool waitFor(uint64_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(kStallMs), [&] { return received.load() >= n; });
  }
};

struct Result {
  double perSecond = 0;
  uint64_t answers = 0;  // searches B answered during the run
};

Result measure(Mode mode, uint32_t payloadSize, uint32_t runMs) {
  Agent a, b;
  a.coreInit(kSid, kDinA);
  b.coreInit(kSid, kDinB);
  node_uri_t any(_LINK_INET4, "127.0.0.1:0");
  if (a.addDriver(any) != ERROR_NONE || b.addDriver(any) != ERROR_NONE) fail("cannot add the IPv4 drivers");
  drv_Inet4* da = inet4Of(a);
  drv_Inet4* db = inet4Of(b);

  platform::Socket beacons = platform::openUdp();
  platform::bindTo(beacons, platform::Ipv4Endpoint{kLoopback, 0});
  platform::Ipv4Endpoint self;
  platform::localEndpoint(beacons, &self);
  da->set_beacon_target(kLoopback, self.port);
  db->set_beacon_target(kLoopback, self.port);
  b.setDiscoveryState(mode == Mode::Off ? discovery_sender_only : discovery_full);

  const std::string aUri = "127.0.0.1:" + std::to_string(da->listen_port());
  const std::string bUri = "127.0.0.1:" + std::to_string(db->listen_port());
  node_uri_t toA(_LINK_INET4, aUri.c_str()), toB(_LINK_INET4, bUri.c_str());
  if (a.nodes().addNode(kDinB, &toB, false) != ERROR_NONE || b.nodes().addNode(kDinA, &toA, false) != ERROR_NONE)
    fail("cannot map the nodes");
  a.setOption(option_set_ddo_tx_buffer_size, INT32_MAX);

  Counter counter;
  b.setTypesetHandler(kTypeset, [&](uint64_t origin) {
    std::unique_ptr<DDO> taken;
    b.getDDO(origin, &taken);
    counter.received.fetch_add(1, std::memory_order_release);
    std::lock_guard<std::mutex> l(counter.mu);
    counter.cv.notify_one();
  });
  if (a.perform(PERFORM_CORE_THREAD) != ERROR_NONE || b.perform(PERFORM_CORE_THREAD) != ERROR_NONE)
    fail("cannot start the threads");

  // The searcher: one search a millisecond to B, and B's answers drained.
  std::atomic<bool> searching{mode == Mode::Searched};
  std::atomic<uint64_t> answers{0};
  std::thread searcher([&] {
    uint8_t search[kDiscoveryBeaconSize] = {};
    DME_DSR m(kTypesetDiscoverySearch);
    m.setOrigin(0x0099ull << 48);
    m.encodeHeader(search);
    const platform::Ipv4Endpoint to{kLoopback, db->discovery_receive_port()};
    uint8_t in[512];
    while (searching.load()) {
      platform::sendTo(beacons, search, sizeof(search), to);
      while (platform::waitReadable(beacons.handle(), 0) == 1) {
        const platform::IoResult r = platform::recvFrom(beacons, in, sizeof(in));
        if (r.kind == platform::SocketError::None && r.bytes == kDiscoveryBeaconSize) answers.fetch_add(1);
      }
      platform::sleepMs(1);
    }
  });

  DDO ddo(kTypeset);
  std::vector<uint8_t> payload(payloadSize, 0x5A);
  ddo.setPayload(payload.data(), payloadSize);
  if (a.queueUserDDO(kDinB, ddo) != ERROR_NONE || !counter.waitFor(1)) fail("the first DDO never arrived");

  const uint64_t base = counter.received.load();
  const uint64_t answers0 = answers.load();
  uint64_t pushed = 0;
  const uint64_t start = platform::monotonicMs();
  while (platform::monotonicMs() < start + runMs) {
    const uint64_t inFlight = pushed - (counter.received.load(std::memory_order_acquire) - base);
    if (inFlight > kWindow / 2) {
      if (!counter.waitFor(base + pushed - kWindow / 2)) fail("DDOs stopped arriving");
      continue;
    }
    for (uint64_t i = inFlight; i < kWindow; ++i)
      if (a.queueUserDDO(kDinB, ddo) != ERROR_NONE) fail("a DDO was refused");
    pushed += kWindow - inFlight;
  }
  if (!counter.waitFor(base + pushed)) fail("not every DDO arrived");
  const uint64_t ms = std::max<uint64_t>(1, platform::monotonicMs() - start);
  Result r{static_cast<double>(pushed) * 1000.0 / static_cast<double>(ms), answers.load() - answers0};
  searching.store(false);
  searcher.join();
  a.stopCore();
  b.stopCore();
  if (mode == Mode::Searched && r.answers == 0) fail("B answered no search while discovery was on");
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot send standard output to /dev/null");
  setLogLevel(LOG_OFF);
  const uint32_t runMs = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 400;
  const uint32_t payload = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 64;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  DriverRegistry::setDriverFactory(_LINK_INET4, &makeQuietInet4);

  const Mode modes[] = {Mode::Off, Mode::On, Mode::Searched};
  std::vector<double> rates[3];
  uint64_t answered = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int m = 0; m < 3; ++m) {
      const Result r = measure(modes[m], payload, runMs);
      rates[m].push_back(r.perSecond);
      answered += r.answers;
    }
  }
  const double off = median(rates[0]);
  std::fprintf(stderr, "%-10s %7s %14s %7s\n", "discovery", "payload", "DDO/s median", "ratio");
  for (int m = 0; m < 3; ++m) {
    const double v = median(rates[m]);
    std::fprintf(stderr, "%-10s %7u %14.0f %7.3f\n", nameOf(modes[m]), payload, v, off > 0 ? v / off : 0);
  }
  std::fprintf(stderr, "median of %d interleaved runs of %u ms each; %llu searches answered in the searched runs\n",
               rounds, runMs, static_cast<unsigned long long>(answered));
  return 0;
}
