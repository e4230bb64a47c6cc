// Messages per second between two IPv4 drivers on 127.0.0.1, with the calls
// the protocol makes: the sender writes a 36-byte header and the payload in
// MTU chunks, the receiver reads the 2-byte typeset, the other 34 header bytes
// and then the payload.
//
//   naive:    every read is one receive, every piece its own send
//   buffered: reads served from the slot buffer, pieces gathered with write_more
//
// The receiver waits on the sub-channel's handle when the driver reports no
// bytes, as a receive loop would. Reported: messages per second and process
// CPU time per message (sender and receiver together).
//
// Usage: bench_inet4 [messages-per-size [payload-size]]   (default 100000, the sizes below)
#include <algorithm>
#include <ctime>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/implementation/inet4/drv_inet4.h"
#include "logger.h"
#include "platform/platform.h"
#include "platform/socket.h"

using namespace vexo;

namespace {

constexpr uint32_t kHeader = 36;

struct Sink : IDriverEvent {
  int32_t incomingRequest(uint32_t, uint32_t sub) override {
    accepted.store(static_cast<int>(sub));
    return 0;
  }
  std::atomic<int> accepted{-1};
};

struct Pair {
  Pair() {
    serverUri = node_uri_t(_LINK_INET4, "127.0.0.1:0");
    clientUri = node_uri_t(_LINK_INET4, "127.0.0.1:0");
    server = std::make_unique<drv_Inet4>(&sink, 1);
    client = std::make_unique<drv_Inet4>(nullptr, 2);
    server->set_discovery_port(0);
    client->set_discovery_port(0);
    if (!server->init(&serverUri) || !server->enable() || !client->init(&clientUri) || !client->enable()) {
      std::fprintf(stderr, "cannot set up the drivers\n");
      std::exit(1);
    }
    node_uri_t target(_LINK_INET4, ("127.0.0.1:" + std::to_string(server->listen_port())).c_str());
    if (client->open_sub(&target, &csub) != 0) {
      std::fprintf(stderr, "cannot connect\n");
      std::exit(1);
    }
    const uint64_t deadline = platform::monotonicMs() + 5000;
    while (sink.accepted.load() < 0 && platform::monotonicMs() < deadline) server->run();
    if (sink.accepted.load() < 0) {
      std::fprintf(stderr, "not accepted\n");
      std::exit(1);
    }
    ssub = static_cast<uint32_t>(sink.accepted.load());
  }

  Sink sink;
  node_uri_t serverUri, clientUri;
  std::unique_ptr<drv_Inet4> server, client;
  uint32_t csub = 0, ssub = 0;
};

void sendMessages(drv_Inet4& d, uint32_t sub, uint32_t payloadSize, uint32_t count, bool gather) {
  std::vector<uint8_t> header(kHeader, 0);
  std::vector<uint8_t> payload(payloadSize, 0x5A);
  std::memcpy(header.data() + 26, &payloadSize, 4);
  const uint32_t mtu = d.get_mtu();
  for (uint32_t m = 0; m < count; ++m) {
    header[0] = static_cast<uint8_t>(m);
    const bool headerOnly = payloadSize == 0;
    int32_t r = (gather && !headerOnly) ? d.write_more(sub, header.data(), kHeader) : d.write(sub, header.data(), kHeader);
    if (r != static_cast<int32_t>(kHeader)) std::abort();
    for (uint32_t off = 0; off < payloadSize; off += mtu) {
      const uint32_t n = std::min(mtu, payloadSize - off);
      const bool last = off + n == payloadSize;
      r = (gather && !last) ? d.write_more(sub, payload.data() + off, n) : d.write(sub, payload.data() + off, n);
      if (r != static_cast<int32_t>(n)) std::abort();
    }
  }
}

// Reads exactly n bytes with as few driver reads as the data allows.
bool readFully(drv_Inet4& d, uint32_t sub, uint8_t* out, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    const int32_t r = d.read(sub, out + got, n - got);
    if (r < 0) return false;
    if (r == 0) {
      platform::waitReadable(d.native_handle(sub), 1000);
      continue;
    }
    got += static_cast<uint32_t>(r);
  }
  return true;
}

void receiveMessages(drv_Inet4& d, uint32_t sub, uint32_t payloadSize, uint32_t count) {
  uint8_t header[kHeader];
  std::vector<uint8_t> payload(payloadSize);
  for (uint32_t m = 0; m < count; ++m) {
    // The receive loop only goes further when the driver reports bytes.
    while (d.bytes_available(sub) == 0) platform::waitReadable(d.native_handle(sub), 1000);
    if (!readFully(d, sub, header, 2) || !readFully(d, sub, header + 2, kHeader - 2)) std::abort();
    if (header[0] != static_cast<uint8_t>(m)) std::abort();
    uint32_t size;
    std::memcpy(&size, header + 26, 4);
    if (size != payloadSize || !readFully(d, sub, payload.data(), size)) std::abort();
  }
}

struct Figures {
  double perSecond = 0;
  double cpuUsPerMessage = 0;  // both threads together
};

Figures measure(bool buffered, uint32_t payloadSize, uint32_t count) {
  Pair p;
  p.server->set_receive_buffering(buffered);
  const std::clock_t cpu0 = std::clock();
  const uint64_t start = platform::monotonicMs();
  std::thread sender([&] { sendMessages(*p.client, p.csub, payloadSize, count, buffered); });
  receiveMessages(*p.server, p.ssub, payloadSize, count);
  sender.join();
  const uint64_t ms = std::max<uint64_t>(1, platform::monotonicMs() - start);
  const double cpuUs = static_cast<double>(std::clock() - cpu0) * 1e6 / CLOCKS_PER_SEC;
  return Figures{count * 1000.0 / static_cast<double>(ms), cpuUs / count};
}

}  // namespace

int main(int argc, char** argv) {
  setLogLevel(LOG_OFF);  // the driver logs every call at INFO; measure the transport
  const uint32_t base = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  std::vector<uint32_t> payloads = {0, 100, 4000, 65536};
  if (argc > 2) payloads = {static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10))};

  std::printf("%-8s %-9s %12s %12s %7s %14s %14s\n", "payload", "messages", "naive msg/s", "buffer msg/s", "ratio",
              "naive cpu us", "buffer cpu us");
  for (uint32_t payload : payloads) {
    const uint32_t count = std::max<uint32_t>(1000, payload >= 65536 ? base / 20 : base);
    Figures naive, buffered;
    // Alternate and keep the best of each, so one noisy run does not decide.
    for (int round = 0; round < 3; ++round) {
      const Figures n = measure(false, payload, count);
      const Figures b = measure(true, payload, count);
      if (round == 0 || n.perSecond > naive.perSecond) naive = n;
      if (round == 0 || b.perSecond > buffered.perSecond) buffered = b;
    }
    std::printf("%-8u %-9u %12.0f %12.0f %6.2fx %14.2f %14.2f\n", payload, count, naive.perSecond,
                buffered.perSecond, buffered.perSecond / naive.perSecond, naive.cpuUsPerMessage,
                buffered.cpuUsPerMessage);
  }
  return 0;
}
