// The Bluetooth Low Energy driver: 255 sub-channel slots, each with a role, a
// connection state and a bounded receive queue of packets; an address map
// from peer address to slot; a beacon buffer for one discovery datagram; and
// a worker thread that walks the slots and starts the connection attempts
// that are due. The radio itself sits behind platform::BleRadio; this driver
// feeds it and takes its events (platform::BleRadioEvents).
//
// Threads: the core calls `read`/`bytes_available`/`flush` from its receive
// loop and `open_sub`/`write` from its send side, the host `init`/`enable`/
// `disable`; the radio reports events from threads of its own; the worker
// runs from `enable` to `disable`. One lock (`lock_`) guards all slot state,
// queues, the beacon buffer, the address map and state changes. It is never
// held across a call into the core (IDriverEvent) or into the radio.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/idriver.h"
#include "platform/ble_radio.h"

namespace vexo {

class drv_Ble : public IDriver, public platform::BleRadioEvents {
 public:
  static constexpr uint32_t kMaxSubs = 255;
  static constexpr uint32_t kMtu = 512;
  // Bytes a slot's receive queue holds at most; a packet beyond it is refused.
  static constexpr uint32_t kQueueCapacity = 5120;
  static constexpr uint32_t kBeaconBufferSize = 512;
  static constexpr uint32_t kWalkPeriodMs = 100;
  static constexpr size_t kUuidLength = 36;
  // The characteristics published with the service.
  static constexpr const char* kCharacteristicUuids[4] = {
      "e7c00001-0000-1111-1111-e7ce7ce7ce7c", "e7c00002-0000-2222-2222-e7ce7ce7ce7c",
      "e7c00003-0000-3333-3333-e7ce7ce7ce7c", "e7c00004-0000-4444-4444-e7ce7ce7ce7c"};

  enum Role : uint8_t { ROLE_NONE = 0, ROLE_SERVER = 1, ROLE_CLIENT = 2 };
  enum ConnectionState : uint8_t {
    CONNECTION_IDLE = 0,
    CONNECTION_DUE = 1,        // a connection attempt is due
    SUBSCRIPTION_DUE = 4,      // linked; the subscription is due
    ATTEMPT_MADE = 6,
  };

  // `sink` may be null. `radio` null: this platform's radio.
  drv_Ble(IDriverEvent* sink, uint32_t driverIndex, std::unique_ptr<platform::BleRadio> radio = nullptr);
  // Ends the worker first, then closes everything. Never on the worker itself
  // (from a radio callback there): the worker still runs on the driver.
  ~drv_Ble() override;
  drv_Ble(const drv_Ble&) = delete;
  drv_Ble& operator=(const drv_Ble&) = delete;

  // The service UUID for a user-given 8-character text (any other length
  // gives the all-zero prefix, with a warning).
  static std::string generate_dynamic_service_uuid(const std::string& input);

  // Sets the local URI (not owned) and derives the service UUID from its
  // text; the state is left alone.
  bool init(const node_uri_t* local) override;
  // From the state none only: a disabled driver stays disabled.
  bool enable() override;
  // From the enabled state only. On the worker thread itself the worker is
  // stopped but not waited for (the destructor or a later call collects it).
  void disable() override;
  // Nothing to accept: incoming links need a radio with a server side.
  void run() override {}
  bool is_enabled() override { return state_.load() == DRIVER_STATE_ENABLED; }
  bool has_open_subs() override { return openCount_.load() > 0; }
  link_t get_link() override { return _LINK_BLE; }
  uint32_t get_mtu() override { return kMtu; }
  uint32_t get_max_subs() override { return kMaxSubs; }
  // A client slot whose connection attempt the worker starts at its next
  // pass. The remote URI's text is the peer's address (may be empty).
  int32_t open_sub(const node_uri_t* remote, uint32_t* sub) override;
  void close_sub(uint32_t sub) override;
  bool check_sub_closed_connection(uint32_t sub) override;
  // Takes from the oldest queued packet; what the capacity leaves of it
  // stays queued for the next read.
  int32_t read(uint32_t sub, uint8_t* buffer, uint32_t capacity) override;
  // 0 for an invalid or free slot.
  int32_t write(uint32_t sub, const uint8_t* data, uint32_t length) override;
  // Drops n bytes: those queued now, and the next arrivals up to n.
  bool flush(uint32_t sub, uint32_t n) override;
  uint32_t bytes_available(uint32_t sub) override;
  int32_t receive_discovery_beacon(uint8_t* buffer) override;
  // A 255-byte discovery datagram.
  int32_t send_discovery_beacon(const uint8_t* buffer) override;
  // -1 for a null buffer or a size outside 1..512.
  int32_t send_discovery_beacon(const uint8_t* data, uint32_t size);

  // --- radio events (platform::BleRadioEvents) ---
  void bleConnected(const std::string& address) override;
  bool bleReceived(const std::string& address, const uint8_t* data, uint32_t length) override;
  void bleDisconnected(const std::string& address) override;
  void bleBeacon(const uint8_t* data, uint32_t length) override;

  // --- state, for the host and tests ---
  uint32_t state() const { return state_.load(); }
  std::string service_uuid();
  const node_uri_t* local_uri();
  uint8_t connection_state(uint32_t sub);
  // Slot passes the worker has finished since construction.
  uint64_t walk_count() const { return walks_.load(); }
  // Worker threads of all BLE drivers in the process that have not ended.
  static int live_workers() { return liveWorkers_.load(); }

 private:
  struct Slot {
    uint8_t role = ROLE_NONE;
    bool free = true;
    uint8_t connection = CONNECTION_IDLE;
    uint64_t deadlineNs = 0;  // steady clock; when the due attempt may start
    uint64_t generation = 0;  // advances whenever the slot is taken
    std::string address;
    // Receive queue: packets in arrival order, the head one partly read.
    std::deque<std::vector<uint8_t>> packets;
    uint32_t headOffset = 0;
    uint32_t queued = 0;   // bytes in `packets` not yet read
    uint32_t discard = 0;  // bytes of the next arrivals a flush has dropped already
  };

  struct Attempt {
    ConnectionState what;
    std::string address;
  };

  void ble_thread_proc();
  bool onWorker() const;
  // Waits for the worker to end, unless called on it.
  void joinWorker();
  // Empties the slot and drops its address mapping; returns the address it had.
  std::string releaseSlotLocked(uint32_t sub);
  bool inUseLocked(uint32_t sub) const { return sub < kMaxSubs && !slots_[sub].free; }
  int findByAddressLocked(const std::string& address) const;

  // Radio steps: log, run, and turn an exception into a logged failure.
  bool init_ble_stack();
  bool setup_gatt_server();
  bool start_advertising();
  bool stop_advertising();
  bool stop_scan();
  void disconnectRadio(const std::string& address);

  IDriverEvent* const sink_;  // not owned
  const uint32_t driverIndex_;
  std::unique_ptr<platform::BleRadio> radio_;

  std::atomic<uint32_t> state_{DRIVER_STATE_NONE};  // changed under lock_
  std::atomic<uint32_t> openCount_{0};              // changed under lock_
  std::atomic<uint64_t> walks_{0};

  std::mutex lock_;
  std::condition_variable wake_;  // wakes the worker early when it must end; with lock_
  bool running_ = false;          // guarded by lock_; the worker runs while set
  bool starting_ = false;         // guarded by lock_; enable is calling the radio
  const node_uri_t* local_ = nullptr;  // guarded by lock_; not owned
  std::string serviceUuid_;            // guarded by lock_
  std::array<Slot, kMaxSubs> slots_;   // guarded by lock_
  std::map<std::string, uint32_t> addressMap_;  // guarded by lock_
  std::array<uint8_t, kBeaconBufferSize> beacon_{};  // guarded by lock_
  bool beaconHeld_ = false;                          // guarded by lock_

  // Started by enable, joined by disable or the destructor; touched only by
  // the host's calls, which the core serialises, and never on the worker.
  std::thread worker_;

  static std::atomic<int> liveWorkers_;
};

std::unique_ptr<IDriver> makeBleDriver(IDriverEvent* sink, uint32_t driverIndex);

}  // namespace vexo
