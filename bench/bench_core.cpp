// User messages per second from one core to another over loopback: two cores
// in one process, each with its IPv4 driver on 127.0.0.1 and its own send and
// receive threads. The host pushes DME_USR messages into core A's TX queue and
// core B's parseDME counts them; the host never lets more than a window of
// messages be on their way, so the TX queue stays bounded.
//
// Next to it, in the same run, a raw-socket reference: the same bytes per
// message (36-byte header and payload, one send per message) written over a
// plain TCP loopback connection by one thread and read by another.
//
// Reported per payload size: messages per second of both, their ratio, and
// process CPU time per message. The main figures run with logging off; one
// more runs with logging on. Standard output (the engine's log and its plain
// diagnostics) goes to /dev/null; the figures are written to standard error.
//
// Usage: bench_core [milliseconds-per-run [payload-size [engine|engine-log]]]
//   default 300 ms per run, sizes 64 and 4096, median of five runs each;
//   "engine" runs the engine once with logging off, "engine-log" once with
//   logging on, without the reference (for a profiler).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "dme/ddo/ddo.h"
#include "dme/dme_usr.h"
#include "drivers/implementation/inet4/drv_inet4.h"
#include "logger.h"
#include "platform/platform.h"
#include "platform/socket.h"

using namespace vexo;

namespace {

constexpr uint64_t kSid = (7ull << 48) | 1;  // temporal part: no clock sync needed
constexpr uint64_t kDinA = (1ull << 48) | 2;
constexpr uint64_t kDinB = (2ull << 48) | 2;
constexpr uint32_t kHeader = kDmeUsrHeaderSize;
constexpr uint32_t kLoopback = 0x7F000001;
// Messages allowed between the host's push and B's delivery.
constexpr uint64_t kWindow = 256;
constexpr uint32_t kStallMs = 5000;
constexpr int kRounds = 5;

// Counts the user messages delivered to it; wakes the host when asked to.
class BenchCore : public Core {
 public:
  vexo_error_t parseDME(DME* dme) override {
    if (dmeCategoryOf(*dme) != DME_CATEGORY_USR || (dme->getTypeset() & 0x8000) != 0) return ERROR_NONE;
    if (dme->getPayloadSize() != expectedSize.load(std::memory_order_relaxed)) wrongSize.fetch_add(1);
    const uint64_t n = received.fetch_add(1, std::memory_order_release) + 1;
    if (n >= wakeAt.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_one();
    }
    return ERROR_NONE;
  }
  int32_t unknownDIN(const auth_header_t&) override { return 0; }
  void backup(IConfigStorage*, uint32_t, uint32_t) override {}
  void restore(IConfigStorage*, uint32_t, uint32_t) override {}

  // Blocks until at least `n` messages arrived or `ms` passed; false on timeout.
  bool waitReceived(uint64_t n, uint32_t ms) {
    std::unique_lock<std::mutex> lock(mu);
    wakeAt.store(n, std::memory_order_release);
    return cv.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return received.load(std::memory_order_acquire) >= n; });
  }

  uint16_t listenPort() {
    for (const auto& e : drivers().entries())
      if (auto* d = dynamic_cast<drv_Inet4*>(e.driver.get())) return d->listen_port();
    return 0;
  }

  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> wrongSize{0};
  std::atomic<uint32_t> expectedSize{0};

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint64_t> wakeAt{~0ull};
};

struct Figures {
  double perSecond = 0;
  double cpuUsPerMessage = 0;  // every thread of the process together
  uint64_t messages = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_core: %s\n", what);
  std::exit(1);
}

std::unique_ptr<BenchCore> makeCore(uint64_t din) {
  auto c = std::make_unique<BenchCore>();
  c->coreInit(kSid, din);
  node_uri_t uri(_LINK_INET4, "127.0.0.1:0");
  if (c->addDriver(uri) != ERROR_NONE) fail("cannot add the IPv4 driver");
  return c;
}

std::string uriOf(BenchCore& c) { return "127.0.0.1:" + std::to_string(c.listenPort()); }

Figures measureEngine(uint32_t payloadSize, uint32_t runMs) {
  auto a = makeCore(kDinA);
  auto b = makeCore(kDinB);
  const std::string aUri = uriOf(*a);
  const std::string bUri = uriOf(*b);
  node_uri_t toB(_LINK_INET4, bUri.c_str());
  node_uri_t toA(_LINK_INET4, aUri.c_str());
  if (a->nodes().addNode(kDinB, &toB, false) != ERROR_NONE || b->nodes().addNode(kDinA, &toA, false) != ERROR_NONE)
    fail("cannot map the nodes");
  b->expectedSize.store(payloadSize);
  if (a->perform(PERFORM_CORE_THREAD) != ERROR_NONE || b->perform(PERFORM_CORE_THREAD) != ERROR_NONE)
    fail("cannot start the threads");

  DDO ddo(0x0042);
  std::vector<uint8_t> payload(payloadSize);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  ddo.setPayload(payload.data(), payloadSize);
  ddo.setOrigin(kDinA);
  auto push = [&] { a->enqueueDME(std::make_unique<DME_USR>(kDinB, ddo)); };

  // The first message opens the channel (and the acknowledgement path back).
  push();
  if (!b->waitReceived(1, kStallMs)) fail("the first message never arrived");

  const uint64_t base = b->received.load();
  uint64_t pushed = 0;
  const std::clock_t cpu0 = std::clock();
  const uint64_t start = platform::monotonicMs();
  const uint64_t stopPushing = start + runMs;
  while (platform::monotonicMs() < stopPushing) {
    // Refill the window once half of it has arrived: the host wakes once per
    // half window and never spins beside the engine's threads.
    const uint64_t inFlight = pushed - (b->received.load(std::memory_order_acquire) - base);
    if (inFlight > kWindow / 2) {
      if (!b->waitReceived(base + pushed - kWindow / 2, kStallMs)) fail("messages stopped arriving");
      continue;
    }
    for (uint64_t i = inFlight; i < kWindow; ++i) push();
    pushed += kWindow - inFlight;
  }
  if (!b->waitReceived(base + pushed, kStallMs)) fail("not every message arrived");
  const uint64_t ms = std::max<uint64_t>(1, platform::monotonicMs() - start);
  const double cpuUs = static_cast<double>(std::clock() - cpu0) * 1e6 / CLOCKS_PER_SEC;
  if (b->wrongSize.load() != 0) fail("a message arrived with the wrong size");

  a->stopCore();
  b->stopCore();
  return Figures{static_cast<double>(pushed) * 1000.0 / static_cast<double>(ms), cpuUs / static_cast<double>(pushed),
                 pushed};
}

// One loopback TCP connection, both ends non-blocking with TCP_NODELAY as the driver sets them.
struct RawPair {
  RawPair() {
    platform::Socket listener = platform::openTcp();
    platform::Ipv4Endpoint at;
    if (platform::bindTo(listener, {kLoopback, 0}) != 0 || platform::listenOn(listener, 1) != 0 ||
        !platform::localEndpoint(listener, &at))
      fail("cannot listen");
    writer = platform::openTcp();
    if (platform::connectWithin(writer, at, kStallMs) != 0) fail("cannot connect");
    const uint64_t deadline = platform::monotonicMs() + kStallMs;
    while (!reader.valid() && platform::monotonicMs() < deadline) {
      platform::waitReadable(listener.handle(), 100);
      reader = platform::acceptOn(listener, nullptr);
    }
    if (!reader.valid()) fail("cannot accept");
    platform::setNoDelay(writer, true);
    platform::setNoDelay(reader, true);
  }
  platform::Socket writer, reader;
};

Figures measureRaw(uint32_t payloadSize, uint32_t runMs) {
  RawPair p;
  std::vector<uint8_t> header(kHeader, 0);
  std::vector<uint8_t> payload(payloadSize, 0x5A);
  const uint64_t perMessage = kHeader + payloadSize;
  std::atomic<uint64_t> sent{0};

  const std::clock_t cpu0 = std::clock();
  const uint64_t start = platform::monotonicMs();
  std::thread writer([&] {
    const platform::ConstBuffer parts[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    uint64_t n = 0;
    const uint64_t stop = start + runMs;
    while (platform::monotonicMs() < stop) {
      // Checking the clock every message would cost more than a small send.
      for (int i = 0; i < 64; ++i) {
        if (platform::sendAllWithin(p.writer, parts, 2, kStallMs) != 0) fail("raw send failed");
        ++n;
      }
    }
    sent.store(n);
    platform::shutdownBoth(p.writer);
  });

  std::vector<uint8_t> buffer(256 * 1024);
  uint64_t bytes = 0;
  for (;;) {
    const platform::IoResult r = platform::recvSome(p.reader, buffer.data(), buffer.size());
    if (r.kind == platform::SocketError::None) {
      if (r.bytes == 0) break;  // the writer has finished
      bytes += static_cast<uint64_t>(r.bytes);
    } else if (r.kind == platform::SocketError::WouldBlock) {
      platform::waitReadable(p.reader.handle(), 1000);
    } else {
      fail("raw receive failed");
    }
  }
  writer.join();
  const uint64_t ms = std::max<uint64_t>(1, platform::monotonicMs() - start);
  const double cpuUs = static_cast<double>(std::clock() - cpu0) * 1e6 / CLOCKS_PER_SEC;
  if (bytes != sent.load() * perMessage) fail("raw byte count does not match");
  const uint64_t messages = sent.load();
  return Figures{static_cast<double>(messages) * 1000.0 / static_cast<double>(ms),
                 cpuUs / static_cast<double>(messages), messages};
}

void printRow(const char* what, uint32_t payload, const Figures& engine, const Figures& raw) {
  const double ratio = raw.perSecond > 0 ? engine.perSecond / raw.perSecond : 0;
  std::fprintf(stderr, "%-10s %7u %12.0f %12.0f %7.3f %10.2f %10.2f\n", what, payload, engine.perSecond,
               raw.perSecond, ratio, engine.cpuUsPerMessage, raw.cpuUsPerMessage);
}

Figures median(std::vector<Figures> runs) {
  std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) { return a.perSecond < b.perSecond; });
  return runs[runs.size() / 2];
}

// Alternates engine and raw runs and reports the median of each, so that one
// noisy run (other work on the machine) does not decide the ratio.
void compare(const char* what, uint32_t payload, uint32_t runMs, int rounds, bool logging, bool withRaw) {
  std::vector<Figures> engine, raw;
  for (int round = 0; round < rounds; ++round) {
    setLogLevel(logging ? LOG_INFO : LOG_OFF);
    engine.push_back(measureEngine(payload, runMs));
    setLogLevel(LOG_OFF);
    if (withRaw) raw.push_back(measureRaw(payload, runMs));
  }
  printRow(what, payload, median(engine), withRaw ? median(raw) : Figures{});
}

}  // namespace

int main(int argc, char** argv) {
  // The log and the engine's plain prints go to standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot send standard output to /dev/null");
  const uint32_t runMs = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 300;
  std::vector<uint32_t> payloads = {64, 4096};
  if (argc > 2) payloads = {static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10))};
  const std::string mode = argc > 3 ? argv[3] : "";

  std::fprintf(stderr, "%-10s %7s %12s %12s %7s %10s %10s\n", "log", "payload", "engine msg/s", "raw msg/s", "ratio",
               "engine us", "raw us");
  if (mode == "engine" || mode == "engine-log") {
    const bool logging = mode == "engine-log";
    for (uint32_t payload : payloads) compare(logging ? "on (null)" : "off", payload, runMs, 1, logging, false);
    return 0;
  }
  for (uint32_t payload : payloads) compare("off", payload, runMs, kRounds, false, true);
  compare("on (null)", payloads.front(), runMs, kRounds, true, true);
  std::fprintf(stderr, "median of %d runs of %u ms each; us: process CPU time per message, all threads\n", kRounds,
               runMs);
  return 0;
}
