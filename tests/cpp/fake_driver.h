// An in-memory driver for tests: each sub-channel has an inbound byte queue the
// test fills and an outbound record of every write. MTU, per-read segmentation
// and write failures are settable. Single-threaded unless a test guards it.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "drivers/idriver.h"

namespace vexo::test {

class FakeDriver : public IDriver {
 public:
  explicit FakeDriver(uint32_t mtu = 1416, link_t link = _LINK_INET4) : mtu_(mtu), link_(link) {}

  // --- test controls ---
  void deliver(uint32_t sub, const uint8_t* data, size_t n) {
    auto& q = subs_[sub].in;
    q.insert(q.end(), data, data + n);
  }
  void deliver(uint32_t sub, const std::vector<uint8_t>& v) { deliver(sub, v.data(), v.size()); }
  // At most this many bytes per read() (0: unlimited).
  void setReadSegment(uint32_t n) { segment_ = n; }
  // write() returns this instead of the length when >= 0 (-1: normal).
  void setWriteResult(int32_t r) { writeResult_ = r; }
  void setEnabled(bool e) { state_ = e ? DRIVER_STATE_ENABLED : DRIVER_STATE_DISABLED; }
  // Every write() call, in order, per sub-channel.
  const std::vector<std::vector<uint8_t>>& writes(uint32_t sub) { return subs_[sub].writes; }
  std::vector<uint8_t> written(uint32_t sub) {
    std::vector<uint8_t> all;
    for (auto& w : subs_[sub].writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  size_t pending(uint32_t sub) { return subs_[sub].in.size(); }
  int readCalls = 0;
  // Every flush() request, in order.
  std::vector<uint32_t> flushRequests;
  // When set, flush() of more bytes than are pending discards nothing and fails.
  bool strictFlush = false;
  int openResult = 0;  // what open_sub returns
  uint32_t nextSub = 0;

  // --- IDriver ---
  bool init(const node_uri_t*) override { state_ = DRIVER_STATE_INITIALISED; return true; }
  bool enable() override { state_ = DRIVER_STATE_ENABLED; return true; }
  void disable() override { state_ = DRIVER_STATE_DISABLED; }
  void run() override {}
  bool is_enabled() override { return state_ == DRIVER_STATE_ENABLED; }
  bool has_open_subs() override { return !subs_.empty(); }
  link_t get_link() override { return link_; }
  uint32_t get_mtu() override { return mtu_; }
  uint32_t get_max_subs() override { return 20; }
  int32_t open_sub(const node_uri_t*, uint32_t* sub) override {
    if (openResult != 0) return openResult;
    *sub = nextSub++;
    subs_[*sub];
    return 0;
  }
  void close_sub(uint32_t sub) override { subs_.erase(sub); }
  bool check_sub_closed_connection(uint32_t sub) override { return subs_.find(sub) == subs_.end(); }
  int32_t read(uint32_t sub, uint8_t* buf, uint32_t cap) override {
    ++readCalls;
    auto it = subs_.find(sub);
    if (it == subs_.end()) return 0;
    auto& q = it->second.in;
    size_t n = std::min<size_t>(q.size(), cap);
    if (segment_ != 0) n = std::min<size_t>(n, segment_);
    std::copy(q.begin(), q.begin() + static_cast<ptrdiff_t>(n), buf);
    q.erase(q.begin(), q.begin() + static_cast<ptrdiff_t>(n));
    return static_cast<int32_t>(n);
  }
  int32_t write(uint32_t sub, const uint8_t* data, uint32_t len) override {
    subs_[sub].writes.emplace_back(data, data + len);
    subs_[sub].more.push_back(false);
    return writeResult_ >= 0 ? writeResult_ : static_cast<int32_t>(len);
  }
  int32_t write_more(uint32_t sub, const uint8_t* data, uint32_t len) override {
    const int32_t r = write(sub, data, len);
    auto& more = subs_[sub].more;
    if (!more.empty()) more.back() = true;  // a subclass's write may not record
    return r;
  }
  // Per write: true when it came through write_more (more pieces follow).
  const std::vector<bool>& moreFlags(uint32_t sub) { return subs_[sub].more; }
  bool flush(uint32_t sub, uint32_t n) override {
    flushRequests.push_back(n);
    auto& q = subs_[sub].in;
    if (strictFlush && n > q.size()) return false;
    q.erase(q.begin(), q.begin() + static_cast<ptrdiff_t>(std::min<size_t>(n, q.size())));
    return true;
  }
  uint32_t bytes_available(uint32_t sub) override {
    auto it = subs_.find(sub);
    return it == subs_.end() ? 0 : static_cast<uint32_t>(it->second.in.size());
  }
  int32_t receive_discovery_beacon(uint8_t*) override { return -1; }
  int32_t send_discovery_beacon(const uint8_t*) override { return -1; }

 private:
  struct Sub {
    std::deque<uint8_t> in;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<bool> more;
  };
  uint32_t mtu_;
  link_t link_;
  uint32_t state_ = DRIVER_STATE_ENABLED;
  uint32_t segment_ = 0;
  int32_t writeResult_ = -1;
  std::map<uint32_t, Sub> subs_;
};

}  // namespace vexo::test
