// The IPv4 driver: sub-channels are TCP connections (20 slots), discovery
// beacons are 255-byte UDP broadcasts to the local /24 network.
//
// Threads: `run`, `open_sub` and the writes come from the send side, `read`,
// `bytes_available` and `flush` from the receive side, `init`/`enable`/
// `disable` from the host. Each slot carries its own locks so that a channel
// closed by one thread is never used half-closed by another, and a slow write
// never holds up reads.
//
// Reads are served from a per-slot buffer filled by one receive of what the
// socket holds, so the protocol's small reads (typeset, header) cost no system
// call each. `write_more` gathers pieces in user space (the pieces of one
// message, or of many when the send thread encodes a whole pass); the next
// `write` or `send_held` sends them in one call.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "drivers/idriver.h"
#include "platform/socket.h"

namespace vexo {

class drv_Inet4 : public IDriver {
 public:
  static constexpr uint32_t kMaxSubs = 20;
  static constexpr uint32_t kMtu = 1416;
  static constexpr uint16_t kDiscoveryPort = 9999;
  // An unreachable host must not hold the sending thread for the OS's minutes
  // of SYN retries.
  static constexpr uint32_t kConnectTimeoutMs = 3000;
  // A peer that takes no byte for this long fails the write or flush.
  static constexpr uint32_t kStallTimeoutMs = 5000;
  static constexpr size_t kReceiveBufferSize = 64 * 1024;
  static constexpr size_t kSendStageSize = 64 * 1024;
  static constexpr size_t kFlushPiece = 10240;

  // `sink` may be null: accepted sub-channels are then kept unreported.
  drv_Inet4(IDriverEvent* sink, uint32_t driverIndex);
  ~drv_Inet4() override;
  drv_Inet4(const drv_Inet4&) = delete;
  drv_Inet4& operator=(const drv_Inet4&) = delete;

  bool init(const node_uri_t* local) override;
  bool enable() override;
  void disable() override;
  void run() override;
  bool is_enabled() override { return state_.load() == DRIVER_STATE_ENABLED; }
  bool has_open_subs() override;
  link_t get_link() override { return _LINK_INET4; }
  uint32_t get_mtu() override { return kMtu; }
  uint32_t get_max_subs() override { return kMaxSubs; }
  int32_t open_sub(const node_uri_t* remote, uint32_t* sub) override;
  void close_sub(uint32_t sub) override;
  bool check_sub_closed_connection(uint32_t sub) override;
  int32_t read(uint32_t sub, uint8_t* buffer, uint32_t capacity) override;
  int32_t write(uint32_t sub, const uint8_t* data, uint32_t length) override;
  int32_t write_more(uint32_t sub, const uint8_t* data, uint32_t length) override;
  int32_t send_held(uint32_t sub) override;
  uint32_t sub_generation(uint32_t sub) override;
  int32_t read_gen(uint32_t sub, uint32_t generation, uint8_t* buffer, uint32_t capacity) override;
  int32_t write_gen(uint32_t sub, uint32_t generation, const uint8_t* data, uint32_t length, bool more) override;
  int32_t send_held_gen(uint32_t sub, uint32_t generation) override;
  void close_sub_gen(uint32_t sub, uint32_t generation) override;
  bool flush(uint32_t sub, uint32_t n) override;
  uint32_t bytes_available(uint32_t sub) override;
  bool has_bytes(uint32_t sub) override;
  int32_t receive_discovery_beacon(uint8_t* buffer) override;
  int32_t send_discovery_beacon(const uint8_t* buffer) override;
  int native_handle(uint32_t sub) override;
  int discovery_handle() override;

  // --- settings ---
  // Port the beacons are received on and sent to; taken by the next `init`.
  // 0 binds the receiving socket to any free port (see discovery_receive_port).
  void set_discovery_port(uint16_t port) { discoveryPort_.store(port); }
  // Sends beacons to this endpoint instead of the /24 broadcast address.
  void set_beacon_target(uint32_t address, uint16_t port);
  void set_connect_timeout_ms(uint32_t ms) { connectTimeoutMs_.store(ms); }
  void set_stall_timeout_ms(uint32_t ms) { stallTimeoutMs_.store(ms); }
  // Off: every read is one receive straight from the socket.
  void set_receive_buffering(bool on) { buffering_.store(on); }

  // --- state, for the host and tests ---
  uint32_t state() const { return state_.load(); }
  // The URI given to the last `init` (discovery joins send its text); not owned.
  const node_uri_t* local_uri();
  // Broadcast address of the local /24 network, host byte order; set by `init`.
  uint32_t broadcast_address() const { return broadcast_.load(); }
  // Port the listener is bound to; 0 unless enabled.
  uint16_t listen_port();
  // Port the beacon receiving socket is bound to; 0 when it is not.
  uint16_t discovery_receive_port();

 private:
  struct Slot {
    // Exclusive to install or close `sock`, shared to use it.
    std::shared_mutex life;
    platform::Socket sock;  // guarded by `life`
    // Claimed under claimLock_ (true -> false), released under `life` held exclusively.
    std::atomic<bool> free{true};
    std::atomic<uint8_t> incoming{0};
    std::atomic<uint32_t> available{0};  // last count bytes_available gave
    std::atomic<int> failure{0};         // OS code of a receive error seen by a read, 0 none
    // The connection the slot carries; advanced (never to 0) under claimLock_
    // whenever the slot is claimed for a new one.
    std::atomic<uint32_t> generation{0};

    std::mutex rxLock;  // guards rx, rxHead, rxTail; taken with `life` shared
    std::unique_ptr<uint8_t[]> rx;
    size_t rxHead = 0;
    size_t rxTail = 0;

    std::mutex txLock;  // guards tx, txUsed; taken with `life` shared
    std::unique_ptr<uint8_t[]> tx;
    size_t txUsed = 0;
  };

  enum class Fill { Data, Empty, Closed, Error, NoBuffer };

  // Lowest free slot, marked taken; -1 when all are in use.
  int claimSlot();
  // Puts a connected socket into a claimed slot.
  void installSlot(uint32_t sub, platform::Socket sock, bool incoming);
  // Closes the slot's socket, drops its buffered bytes and frees it; with a
  // generation, only while the slot still carries that connection.
  void releaseSlot(uint32_t sub, uint32_t generation = 0);
  // One receive into the slot buffer, first making `room` free bytes at its end when it can.
  Fill fillReceiveBuffer(Slot& slot, size_t room);
  // `generation` 0: whatever connection the slot carries.
  int32_t sendMessage(uint32_t sub, uint32_t generation, const uint8_t* data, uint32_t length, bool more);
  // Under `life` (shared or exclusive): the slot still carries that connection.
  static bool sameConnection(const Slot& s, uint32_t generation) {
    return generation == 0 || s.generation.load(std::memory_order_relaxed) == generation;
  }
  bool validSub(uint32_t sub) const { return sub < kMaxSubs && !slots_[sub].free.load(); }

  IDriverEvent* const sink_;
  const uint32_t driverIndex_;
  std::atomic<uint32_t> state_{DRIVER_STATE_NONE};
  std::atomic<uint16_t> discoveryPort_{kDiscoveryPort};
  std::atomic<uint32_t> broadcast_{0};
  std::atomic<uint32_t> connectTimeoutMs_{kConnectTimeoutMs};
  std::atomic<uint32_t> stallTimeoutMs_{kStallTimeoutMs};
  std::atomic<bool> buffering_{true};

  // Guards the listener, the local URI and state changes (init, enable, disable, accept).
  std::mutex controlLock_;
  const node_uri_t* local_ = nullptr;  // not owned
  platform::Socket listen_;
  platform::Ipv4Endpoint listenAt_;

  // Exclusive to (re)create the beacon sockets, shared to use them.
  std::shared_mutex beaconLock_;
  platform::Socket beaconSend_;
  platform::Socket beaconRecv_;
  uint16_t beaconPort_ = kDiscoveryPort;  // guarded by beaconLock_; the port `init` took
  bool beaconTargetSet_ = false;  // guarded by beaconLock_
  platform::Ipv4Endpoint beaconTarget_;  // guarded by beaconLock_

  std::mutex claimLock_;  // makes finding and taking a free slot one step
  std::array<Slot, kMaxSubs> slots_;
};

std::unique_ptr<IDriver> makeInet4Driver(IDriverEvent* sink, uint32_t driverIndex);

}  // namespace vexo
