// readPatiently over a real loopback connection: after an empty read it waits
// for the sub-channel, not for the whole pause, so the rest of a message split
// on the wire is taken as soon as it is there.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dme/driver_read.h"
#include "drivers/implementation/inet4/drv_inet4.h"
#include "logger.h"
#include "platform/platform.h"

using namespace vexo;

namespace {

template <class F>
bool waitFor(F cond, uint64_t ms = 10000) {
  const uint64_t deadline = platform::monotonicMs() + ms;
  for (;;) {
    if (cond()) return true;
    if (platform::monotonicMs() >= deadline) return false;
    platform::sleepMs(1);
  }
}

struct Accepted : IDriverEvent {
  int32_t incomingRequest(uint32_t, uint32_t sub) override {
    this->sub.store(static_cast<int>(sub));
    return 0;
  }
  std::atomic<int> sub{-1};
};

// Forwards to a driver and counts the reads that found nothing.
class EmptyReadCounter : public IDriver {
 public:
  explicit EmptyReadCounter(IDriver* d) : d_(d) {}
  bool init(const node_uri_t* u) override { return d_->init(u); }
  bool enable() override { return d_->enable(); }
  void disable() override { d_->disable(); }
  void run() override { d_->run(); }
  bool is_enabled() override { return d_->is_enabled(); }
  bool has_open_subs() override { return d_->has_open_subs(); }
  link_t get_link() override { return d_->get_link(); }
  uint32_t get_mtu() override { return d_->get_mtu(); }
  uint32_t get_max_subs() override { return d_->get_max_subs(); }
  int32_t open_sub(const node_uri_t* r, uint32_t* s) override { return d_->open_sub(r, s); }
  void close_sub(uint32_t s) override { d_->close_sub(s); }
  bool check_sub_closed_connection(uint32_t s) override { return d_->check_sub_closed_connection(s); }
  int32_t read(uint32_t s, uint8_t* b, uint32_t c) override {
    const int32_t r = d_->read(s, b, c);
    if (r <= 0) empty.fetch_add(1);
    return r;
  }
  int32_t write(uint32_t s, const uint8_t* b, uint32_t n) override { return d_->write(s, b, n); }
  bool flush(uint32_t s, uint32_t n) override { return d_->flush(s, n); }
  uint32_t bytes_available(uint32_t s) override { return d_->bytes_available(s); }
  int32_t receive_discovery_beacon(uint8_t* b) override { return d_->receive_discovery_beacon(b); }
  int32_t send_discovery_beacon(const uint8_t* b) override { return d_->send_discovery_beacon(b); }
  int native_handle(uint32_t s) override { return d_->native_handle(s); }

  std::atomic<int> empty{0};

 private:
  IDriver* d_;
};

}  // namespace

// The pause is 15 s: only a wait that ends with the connection's news lets
// these finish within the test's bound.
TEST(ReadPatiently, PauseEndsWhenTheChannelHasNews) {
  setLogLevel(LOG_OFF);
  for (bool peerCloses : {false, true}) {
    SCOPED_TRACE(peerCloses ? "peer closes" : "rest arrives");
    Accepted accepted;
    node_uri_t serverUri(_LINK_INET4, "127.0.0.1:0");
    node_uri_t clientUri(_LINK_INET4, "127.0.0.1:0");
    drv_Inet4 server(&accepted, 1);
    drv_Inet4 client(nullptr, 2);
    server.set_discovery_port(0);
    client.set_discovery_port(0);
    ASSERT_TRUE(server.init(&serverUri) && server.enable() && client.init(&clientUri) && client.enable());
    node_uri_t target(_LINK_INET4, ("127.0.0.1:" + std::to_string(server.listen_port())).c_str());
    uint32_t c = 99;
    ASSERT_EQ(client.open_sub(&target, &c), 0);
    ASSERT_TRUE(waitFor([&] {
      server.run();
      return accepted.sub.load() >= 0;
    }));
    const uint32_t s = static_cast<uint32_t>(accepted.sub.load());

    const std::vector<uint8_t> message(3000, 0x6B);
    ASSERT_EQ(client.write(c, message.data(), 1000), 1000);
    EmptyReadCounter counted(&server);
    std::vector<uint8_t> got(message.size());
    std::atomic<uint32_t> result{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      result = readPatiently(&counted, s, got.data(), static_cast<uint32_t>(got.size()), 2, 15000, nullptr);
      done = true;
    });
    // Only once the reader has found the channel empty does the rest follow.
    const bool paused = waitFor([&] { return counted.empty.load() >= 1; });
    if (peerCloses) {
      client.close_sub(c);
    } else {
      client.write(c, message.data() + 1000, 2000);
    }
    const bool finished = waitFor([&] { return done.load(); });
    if (!finished) {
      // Let the reader give up rather than hang the run.
      server.close_sub(s);
      client.close_sub(c);
    }
    reader.join();
    ASSERT_TRUE(paused);
    ASSERT_TRUE(finished);
    if (peerCloses) {
      EXPECT_EQ(result.load(), 1000u);
    } else {
      EXPECT_EQ(result.load(), 3000u);
      EXPECT_EQ(got, message);
    }
  }
  setLogLevel(LOG_INFO);
}
