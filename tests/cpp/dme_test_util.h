// Helpers shared by the message and protocol tests: little-endian byte
// builders, the complete wire image of a message, captured output and a
// controllable peer clock and idle wait.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dme/dme.h"
#include "dme/dme_dpf.h"
#include "dme/dme_dsr.h"
#include "dme/dme_lck.h"
#include "dme/dme_stream.h"
#include "dme/dme_usr.h"
#include "dme/peer_clock.h"

namespace vexo::test {

using Bytes = std::vector<uint8_t>;

// Concatenates little-endian fields: each {value, width in bytes}.
struct Field {
  uint64_t value;
  int width;
};
inline Bytes le(std::initializer_list<Field> fields) {
  Bytes out;
  for (const Field& f : fields)
    for (int i = 0; i < f.width; ++i) out.push_back(static_cast<uint8_t>(f.value >> (8 * i)));
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The bytes the message occupies on a channel: its header, the key or URI
// bytes written with it, and the payload that follows.
inline Bytes wireImage(DME& m) {
  uint8_t buf[kMaxEncodedHeader + 64] = {};
  m.encodeHeader(buf);
  size_t n = m.getHeaderSize();
  if (dynamic_cast<DME_LCK*>(&m) != nullptr || dynamic_cast<DME_DSR*>(&m) != nullptr)
    n += m.getPayloadSize();
  Bytes out(buf, buf + n);
  if (auto* u = dynamic_cast<DME_USR*>(&m); u != nullptr && u->getPayloadBuffer() != nullptr)
    out.insert(out.end(), u->getPayloadBuffer(), u->getPayloadBuffer() + u->getPayloadSize());
  if (auto* s = dynamic_cast<DME_STREAM*>(&m); s != nullptr && s->getPayloadBuffer() != nullptr)
    out.insert(out.end(), s->getPayloadBuffer(), s->getPayloadBuffer() + s->getBufferSize());
  if (auto* d = dynamic_cast<DME_DPF*>(&m); d != nullptr) out.resize(out.size() + d->getProbeSize(), 0);
  return out;
}

template <class F>
std::string captured(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}
inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Peer time = a fixed base plus the din, so a test can tell whose time it got.
class FixedPeerClock : public IPeerClock {
 public:
  explicit FixedPeerClock(uint64_t base) : base_(base) {}
  uint64_t peerTimeOf(uint64_t din) override {
    ++calls;
    lastDin = din;
    return base_ + din;
  }
  std::atomic<int> calls{0};
  std::atomic<uint64_t> lastDin{0};

 private:
  uint64_t base_;
};

// An idle wait that returns at once and counts the time it was asked for.
struct IdleCounter {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<uint64_t> totalMs{0};
  static void reset() {
    calls = 0;
    totalMs = 0;
  }
  static void wait(uint32_t ms) {
    ++calls;
    totalMs += ms;
  }
};

}  // namespace vexo::test
