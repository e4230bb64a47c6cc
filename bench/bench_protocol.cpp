// Framing throughput: user messages encoded onto and decoded from an
// in-memory sub-channel, logging off. Prints messages/s and MB/s per size.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "dme/dme_usr.h"
#include "drivers/idriver.h"
#include "logger.h"
#include "protocols/vexo_fixhb_v3.h"

namespace {

using namespace vexo;

// One sub-channel whose writes become its reads.
class LoopDriver : public IDriver {
 public:
  bool init(const node_uri_t*) override { return true; }
  bool enable() override { return true; }
  void disable() override {}
  void run() override {}
  bool is_enabled() override { return true; }
  bool has_open_subs() override { return true; }
  link_t get_link() override { return _LINK_INET4; }
  uint32_t get_mtu() override { return 1416; }
  uint32_t get_max_subs() override { return 1; }
  // There is only one sub-channel, so every open hands back sub-channel 0, and read and write
  // ignore the sub argument.
  int32_t open_sub(const node_uri_t*, uint32_t* sub) override {
    *sub = 0;
    return 0;
  }
  void close_sub(uint32_t) override {}
  bool check_sub_closed_connection(uint32_t) override { return false; }
  // Copies up to cap bytes, starting at head_, from what was written but not yet read. It returns
  // 0 once everything has been consumed. Example: 100 bytes written, head_ at 36, cap 64 copies 64
  // bytes and leaves head_ at 100.
  int32_t read(uint32_t, uint8_t* buf, uint32_t cap) override {
    const size_t n = std::min<size_t>(cap, bytes_.size() - head_);
    std::memcpy(buf, bytes_.data() + head_, n);
    head_ += n;
    return static_cast<int32_t>(n);
  }
  // Appends to the buffer that read consumes, so whatever the protocol encodes can be decoded
  // straight away.
  int32_t write(uint32_t, const uint8_t* data, uint32_t len) override {
    bytes_.insert(bytes_.end(), data, data + len);
    return static_cast<int32_t>(len);
  }
  // Skips n unread bytes by advancing head_ without copying them.
  bool flush(uint32_t, uint32_t n) override {
    head_ += n;
    return true;
  }
  uint32_t bytes_available(uint32_t) override { return static_cast<uint32_t>(bytes_.size() - head_); }
  int32_t receive_discovery_beacon(uint8_t*) override { return -1; }
  int32_t send_discovery_beacon(const uint8_t*) override { return -1; }
  // Empties the buffer and rewinds head_. Without this, bytes_ would keep growing across rounds.
  void clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
};

}  // namespace

int main() {
  setLogLevel(LOG_OFF);
  // The sizes include 0, which is header only, and sizes on both sides of the 1416 that get_mtu
  // reports.
  for (uint32_t size : {0u, 64u, 1400u, 3000u, 65536u}) {
    LoopDriver drv;
    ProtoVEXOFIXHBV3 proto(1, &drv, 0, nullptr);
    DME_USR msg(1, uint16_t{0x10});
    std::vector<uint8_t> payload(size, 0x5A);
    msg.setPayload(payload.data(), size);
    const int rounds = size >= 65536 ? 2000 : 50000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      // Each round encodes into an empty channel, so the decode reads only this round's bytes.
      drv.clear();
      if (!proto.protocolEncode(&msg) || !proto.protocolDecodeHeader() ||
          !proto.protocolDecodePayload()) {
        std::printf("round %d failed\n", i);
        return 1;
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // MB/s counts payload bytes only, divided by 1e6. For example, a 64-byte payload at 1e6 msg/s
    // prints 64.0.
    std::printf("payload %6u B: %10.0f msg/s encode+decode, %8.1f MB/s payload\n", size, rounds / s,
                rounds * static_cast<double>(size) / s / 1e6);
  }
  return 0;
}
