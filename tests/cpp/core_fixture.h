// A core with the agent's hooks filled in by a recorder, for tests of the
// engine without the agent. Also helpers to bring up cores on loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core.h"
#include "dme/dme_usr.h"
#include "drivers/implementation/inet4/drv_inet4.h"
#include "platform/platform.h"

namespace vexo::test {

template <class F>
bool waitFor(F cond, uint64_t ms = 5000) {
  const uint64_t deadline = platform::monotonicMs() + ms;
  for (;;) {
    if (cond()) return true;
    if (platform::monotonicMs() >= deadline) return false;
    platform::sleepMs(1);
  }
}

class TestCore : public Core {
 public:
  ~TestCore() override { halt(); }
  vexo_error_t parseDME(DME* dme) override {
    std::lock_guard<std::mutex> lock(mu_);
    // User data only: acknowledgements and node features arrive here too.
    if (dmeCategoryOf(*dme) == DME_CATEGORY_USR && (dme->getTypeset() & 0x8000) == 0) {
      parsed_.push_back(dme->clone());
      ++parsedCount;
    } else {
      ++systemCount;
    }
    return parseResult;
  }
  int32_t unknownDIN(const auth_header_t&) override { return unknownDinResult; }
  void backup(IConfigStorage*, uint32_t, uint32_t) override {}
  void restore(IConfigStorage*, uint32_t, uint32_t) override {}

  std::vector<std::unique_ptr<DME>> takeParsed() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(parsed_);
  }
  std::atomic<int> parsedCount{0};
  std::atomic<int> systemCount{0};  // every other message delivered
  vexo_error_t parseResult = ERROR_NONE;
  int32_t unknownDinResult = 0;

  // The first driver's listening port (0 when none).
  uint16_t listenPort() {
    for (const auto& e : drivers().entries())
      if (auto* d = dynamic_cast<drv_Inet4*>(e.driver.get())) return d->listen_port();
    return 0;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<DME>> parsed_;
};

// A sid inside a network: the send path then needs no clock sync.
constexpr uint64_t kNetSid = (7ull << 48) | 0x1;
inline uint64_t dinOf(uint16_t user) { return (static_cast<uint64_t>(user) << 48) | 0x2; }

// A core initialised as `user` in the test network, with an IPv4 driver on
// 127.0.0.1 at a port the OS picks.
inline std::unique_ptr<TestCore> makeNetCore(uint16_t user) {
  auto c = std::make_unique<TestCore>();
  c->coreInit(kNetSid, dinOf(user));
  node_uri_t uri(_LINK_INET4, "127.0.0.1:0");
  if (c->addDriver(uri) != ERROR_NONE) return nullptr;
  return c;
}

// Two cores in the test network, each mapping the other by its real port.
struct CorePair {
  std::unique_ptr<TestCore> a = makeNetCore(1);
  std::unique_ptr<TestCore> b = makeNetCore(2);
  bool mapEachOther() {
    if (!a || !b) return false;
    const std::string aUri = "127.0.0.1:" + std::to_string(a->listenPort());
    const std::string bUri = "127.0.0.1:" + std::to_string(b->listenPort());
    node_uri_t toB(_LINK_INET4, bUri.c_str());
    node_uri_t toA(_LINK_INET4, aUri.c_str());
    return a->nodes().addNode(dinOf(2), &toB, false) == ERROR_NONE &&
           b->nodes().addNode(dinOf(1), &toA, false) == ERROR_NONE;
  }
};

inline std::unique_ptr<DME_USR> userMessage(uint64_t from, uint64_t to, uint16_t typeset, size_t size,
                                            uint8_t seed = 1) {
  DDO ddo(typeset);
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  ddo.setPayload(bytes.data(), static_cast<uint32_t>(size));
  ddo.setOrigin(from);
  return std::make_unique<DME_USR>(to, ddo);
}

}  // namespace vexo::test
