/*
 * Adapts a platform BLE radio to IDriver: each slot is a sub-channel with a role, a connection
 * state, a peer address, a generation and a byte queue built from received packets. addressMap_
 * points each peer address at the one slot that receives its packets. enable starts the radio and
 * a worker thread that walks client slots every kWalkPeriodMs and issues the connect or subscribe
 * each one is due for, outside lock_. Radio events arrive through the ble* methods and update
 * slots under lock_. disable releases every slot, stops the radio steps and joins the worker.
 */
#include "drivers/implementation/ble/drv_ble.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <system_error>

#include "logger.h"

namespace vexo {

namespace {

constexpr char kServiceUuidSuffix[] = "-0000-1000-8000-e7c5e7c5e7c5";
constexpr size_t kServiceUuidInput = 8;
// Caps byte counts at INT32_MAX, so a count always fits the int32_t that read and write return.
constexpr uint32_t kMaxCount = 0x7FFFFFFF;

// The driver whose worker runs on this thread, if any.
thread_local const drv_Ble* tl_worker = nullptr;

uint64_t steadyNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A radio step: a stack's exception becomes a logged failure.
template <class Step>
bool guarded(const char* function, const char* failure, Step&& step) {
  // Yields the step's own result, or false after logging `failure` when the step throws anything.
  try {
    return step();
  } catch (...) {
    VEXO_ERROR(function, "%s", failure);
    return false;
  }
}

}  // namespace

// Counts running workers over all instances: raised before a thread is started, lowered as the
// thread's last act.
std::atomic<int> drv_Ble::liveWorkers_{0};

std::unique_ptr<IDriver> makeBleDriver(IDriverEvent* sink, uint32_t driverIndex) {
  return std::make_unique<drv_Ble>(sink, driverIndex);
}

// A null radio is replaced by the platform default; attach hands the radio this driver for its
// events.
drv_Ble::drv_Ble(IDriverEvent* sink, uint32_t driverIndex, std::unique_ptr<platform::BleRadio> radio)
    : sink_(sink), driverIndex_(driverIndex), radio_(radio ? std::move(radio) : platform::makeBleRadio()) {
  radio_->attach(this);
}

drv_Ble::~drv_Ble() {
  disable();
  // Also collects a worker that disable() could not wait for earlier.
  joinWorker();
  // No radio event may arrive once the members below start to go.
  radio_.reset();
}

// Any input that is not exactly 8 characters becomes "00000000". The 8 characters are lower-cased
// and the fixed suffix is appended, so "ABCDEF12" becomes "abcdef12" followed by the suffix.
std::string drv_Ble::generate_dynamic_service_uuid(const std::string& input) {
  std::string head = input;
  if (head.size() != kServiceUuidInput) {
    VEXO_WARN("drv_Ble::generate_dynamic_service_uuid",
              "[BLE] User input for service UUID must be exactly 8 hex characters.");
    head = "00000000";
  }
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head + kServiceUuidSuffix;
}

// --- lifecycle -------------------------------------------------------------------

bool drv_Ble::init(const node_uri_t* local) {
  VEXO_INFO("drv_Ble::init", "[BLE] Initializing BLE Windows driver");
  std::string uuid;
  if (local != nullptr) {
    // The UUID is computed before the lock is taken. With a null URI the previous service UUID is
    // kept.
    uuid = generate_dynamic_service_uuid(local->text).substr(0, kUuidLength);
    VEXO_INFO("drv_Ble::init", "[BLE] Driver initialized with service uuid: %s", uuid.c_str());
  }
  std::lock_guard lock(lock_);
  if (local != nullptr) serviceUuid_ = uuid;
  local_ = local;
  return true;
}

bool drv_Ble::enable() {
  VEXO_INFO("drv_Ble::enable", "[BLE] Enabling BLE driver");
  {
    std::lock_guard lock(lock_);
    // starting_ rejects a second enable while this one runs the radio steps without the lock.
    if (state_.load() != DRIVER_STATE_NONE || starting_) {
      VEXO_WARN("drv_Ble::enable", "[BLE] Driver already enabled or in invalid state");
      return false;
    }
    // The radio is called without the lock: it may report events at once.
    starting_ = true;
    beaconHeld_ = false;
    beacon_.fill(0);
    // Every slot is reset before the radio starts, so no queue or address survives from an earlier
    // enable.
    for (uint32_t i = 0; i < kMaxSubs; ++i) releaseSlotLocked(i);
    addressMap_.clear();
  }
  // The GATT server is set up only when the stack came up.
  bool ok = init_ble_stack();
  if (!ok) {
    VEXO_ERROR("drv_Ble::enable", "[BLE] Failed to initialize BLE stack");
  } else if (!(ok = setup_gatt_server())) {
    VEXO_ERROR("drv_Ble::enable", "[BLE] Failed to setup GATT server");
  }
  {
    std::lock_guard lock(lock_);
    starting_ = false;
    if (!ok) return false;
    running_ = true;
    // Raised before the thread exists, so the worker's decrement can never come first.
    liveWorkers_.fetch_add(1);
    try {
      worker_ = std::thread(&drv_Ble::ble_thread_proc, this);
    } catch (const std::system_error&) {
      // The system has no thread to spare: the driver stays as it was.
      running_ = false;
      liveWorkers_.fetch_sub(1);
      VEXO_ERROR("drv_Ble::enable", "[BLE] Could not start the BLE thread");
      return false;
    }
    // ENABLED is stored only once the worker runs; open_sub and disable key on this state.
    state_.store(DRIVER_STATE_ENABLED);
  }
  start_advertising();
  VEXO_INFO("drv_Ble::enable", "[BLE] BLE driver enabled successfully");
  return true;
}

void drv_Ble::disable() {
  VEXO_INFO("drv_Ble::disable", "[BLE] Disabling BLE driver");
  std::vector<std::string> links;
  {
    std::lock_guard lock(lock_);
    // Only an enabled driver has a worker and a radio to stop.
    if (state_.load() != DRIVER_STATE_ENABLED) return;
    running_ = false;
    for (uint32_t i = 0; i < kMaxSubs; ++i) {
      if (slots_[i].free) continue;
      // An address comes back only for the last slot serving that peer. The sort and unique below
      // still ensure each peer is disconnected once.
      const std::string address = releaseSlotLocked(i);
      if (!address.empty()) links.push_back(address);
    }
    addressMap_.clear();
    openCount_.store(0);
    state_.store(DRIVER_STATE_DISABLED);
  }
  // Wakes the worker out of its timed wait so it sees running_ false at once.
  wake_.notify_all();
  stop_scan();
  stop_advertising();
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  for (const std::string& a : links) disconnectRadio(a);
  // Joined after the lock is released, because the worker needs lock_ to leave its loop.
  joinWorker();
  VEXO_INFO("drv_Ble::disable", "[BLE] BLE driver disabled");
}

bool drv_Ble::onWorker() const { return tl_worker == this; }

void drv_Ble::joinWorker() {
  // A thread cannot wait for itself: the worker ends on its own once the call
  // that cleared running_ returns to it, and the destructor collects it.
  if (onWorker() || !worker_.joinable()) return;
  worker_.join();
}

// --- the worker ------------------------------------------------------------------

void drv_Ble::ble_thread_proc() {
  tl_worker = this;
  VEXO_INFO("drv_Ble::ble_thread_proc", "[BLE] BLE thread started");
  std::vector<Attempt> due;
  std::unique_lock lock(lock_);
  while (running_) {
    // Sleeps up to kWalkPeriodMs, or until disable clears running_ and notifies.
    wake_.wait_for(lock, std::chrono::milliseconds(kWalkPeriodMs), [this] { return !running_; });
    if (!running_) break;
    const uint64_t now = steadyNs();
    for (uint32_t i = 0; i < kMaxSubs; ++i) {
      Slot& s = slots_[i];
      // open_sub sets the deadline to the current time, so a new client slot is attempted on the
      // first walk after it opens.
      if (s.free || s.role != ROLE_CLIENT || s.connection == CONNECTION_IDLE || s.deadlineNs > now) continue;
      if (s.connection == CONNECTION_DUE) {
        VEXO_INFO("drv_Ble::ble_thread_proc", "[BLE] Sub %d: Attempting connection", static_cast<int>(i));
      } else if (s.connection == SUBSCRIPTION_DUE) {
        VEXO_INFO("drv_Ble::ble_thread_proc", "[BLE] Sub %d: Attempting subscription", static_cast<int>(i));
      } else {
        continue;
      }
      // Only slots with an address produce a radio call, yet every slot chosen here is marked
      // ATTEMPT_MADE.
      if (!s.address.empty()) due.push_back({static_cast<ConnectionState>(s.connection), s.address});
      // Keeps later walks from repeating the attempt; bleConnected moves the slot on to
      // SUBSCRIPTION_DUE.
      s.connection = ATTEMPT_MADE;
    }
    if (!due.empty()) {
      // The radio is called unlocked because it may report events that take lock_.
      lock.unlock();
      for (const Attempt& a : due) {
        if (a.what == CONNECTION_DUE) {
          guarded("drv_Ble::ble_thread_proc", "[BLE] Exception during connection attempt", [&] {
            radio_->connect(a.address);
            return true;
          });
        } else {
          guarded("drv_Ble::ble_thread_proc", "[BLE] Exception during subscription attempt", [&] {
            radio_->subscribe(a.address);
            return true;
          });
        }
      }
      due.clear();
      lock.lock();
    }
    walks_.fetch_add(1);
  }
  lock.unlock();
  VEXO_INFO("drv_Ble::ble_thread_proc", "[BLE] BLE thread terminated");
  tl_worker = nullptr;
  liveWorkers_.fetch_sub(1);
}

// --- slots -----------------------------------------------------------------------

int drv_Ble::findByAddressLocked(const std::string& address) const {
  const auto it = addressMap_.find(address);
  return it == addressMap_.end() ? -1 : static_cast<int>(it->second);
}

// Returns the peer address to disconnect, or empty when another slot still uses that link.
// Example: slots 2 and 5 both reach peer P and P maps to 2. Releasing 2 remaps P to 5 and returns
// empty; releasing 5 then erases P and returns it.
std::string drv_Ble::releaseSlotLocked(uint32_t sub) {
  Slot& s = slots_[sub];
  std::string address = std::move(s.address);
  if (!address.empty()) {
    const auto it = addressMap_.find(address);
    if (it != addressMap_.end() && it->second == sub) {
      // Another sub-channel to the same peer takes over its packets.
      int other = -1;
      for (uint32_t i = 0; i < kMaxSubs && other < 0; ++i)
        if (i != sub && !slots_[i].free && slots_[i].address == address) other = static_cast<int>(i);
      if (other >= 0) {
        it->second = static_cast<uint32_t>(other);
        address.clear();  // the link still serves that one
      } else {
        addressMap_.erase(it);
      }
    } else if (it != addressMap_.end()) {
      address.clear();  // the link still serves the mapped one
    }
  }
  s.role = ROLE_NONE;
  s.free = true;
  s.connection = CONNECTION_IDLE;
  s.deadlineNs = 0;
  s.address.clear();
  s.packets.clear();
  s.headOffset = 0;
  s.queued = 0;
  s.discard = 0;
  return address;
}

int32_t drv_Ble::open_sub(const node_uri_t* remote, uint32_t* sub) {
  // A quick rejection without the lock; the check is repeated under the lock because disable may
  // run in between.
  if (state_.load() != DRIVER_STATE_ENABLED) {
    VEXO_ERROR("drv_Ble::open_sub", "[BLE] Driver not active");
    return -1;
  }
  if (sub == nullptr) return -1;
  const Uri_Ble* uri = remote != nullptr ? remote->as<Uri_Ble>() : nullptr;
  int taken = -1;
  {
    std::lock_guard lock(lock_);
    if (state_.load() != DRIVER_STATE_ENABLED) {
      VEXO_ERROR("drv_Ble::open_sub", "[BLE] Driver not active");
      return -1;
    }
    for (uint32_t i = 0; i < kMaxSubs && taken < 0; ++i)
      if (slots_[i].free) taken = static_cast<int>(i);
    if (taken >= 0) {
      Slot& s = slots_[static_cast<uint32_t>(taken)];
      s.role = ROLE_CLIENT;
      s.free = false;
      s.connection = CONNECTION_DUE;
      s.deadlineNs = steadyNs();
      // A new generation for each connection the slot takes; bleDisconnected compares it so that
      // it does not free a reused slot.
      ++s.generation;
      s.address = uri != nullptr ? uri->text : std::string();
      // The newest slot for an address takes over its incoming packets from any earlier slot to
      // the same peer.
      if (!s.address.empty()) addressMap_[s.address] = static_cast<uint32_t>(taken);
      openCount_.fetch_add(1);
    }
  }
  if (taken < 0) {
    VEXO_ERROR("drv_Ble::open_sub", "[BLE] No free subscription slots available");
    return -1;
  }
  *sub = static_cast<uint32_t>(taken);
  VEXO_INFO("drv_Ble::open_sub", "[BLE] Opened sub %d for remote URI", taken);
  return 0;
}

void drv_Ble::close_sub(uint32_t sub) {
  std::string link;
  {
    std::lock_guard lock(lock_);
    if (!inUseLocked(sub)) return;
    link = releaseSlotLocked(sub);
    // Guarded so that the open count does not wrap below zero.
    if (openCount_.load() > 0) openCount_.fetch_sub(1);
  }
  if (!link.empty()) disconnectRadio(link);
}

bool drv_Ble::check_sub_closed_connection(uint32_t sub) {
  std::lock_guard lock(lock_);
  return !inUseLocked(sub);
}

uint8_t drv_Ble::connection_state(uint32_t sub) {
  std::lock_guard lock(lock_);
  return inUseLocked(sub) ? slots_[sub].connection : static_cast<uint8_t>(CONNECTION_IDLE);
}

std::string drv_Ble::service_uuid() {
  std::lock_guard lock(lock_);
  return serviceUuid_;
}

const node_uri_t* drv_Ble::local_uri() {
  std::lock_guard lock(lock_);
  return local_;
}

// --- receiving -------------------------------------------------------------------

int32_t drv_Ble::read(uint32_t sub, uint8_t* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  // Example: with packets of 10 and 5 bytes and a capacity of 12, the loop takes all 10 bytes and
  // pops that packet, then takes 2 bytes of the next. headOffset becomes 2 and queued drops from
  // 15 to 3.
  capacity = std::min(capacity, kMaxCount);
  std::lock_guard lock(lock_);
  if (!inUseLocked(sub)) return 0;
  Slot& s = slots_[sub];
  uint32_t n = 0;
  while (n < capacity && !s.packets.empty()) {
    const std::vector<uint8_t>& head = s.packets.front();
    const uint32_t take = std::min<uint32_t>(capacity - n, static_cast<uint32_t>(head.size()) - s.headOffset);
    std::memcpy(buffer + n, head.data() + s.headOffset, take);
    n += take;
    s.headOffset += take;
    if (s.headOffset == head.size()) {
      s.packets.pop_front();
      s.headOffset = 0;
    }
  }
  s.queued -= n;
  return static_cast<int32_t>(n);
}

uint32_t drv_Ble::bytes_available(uint32_t sub) {
  std::lock_guard lock(lock_);
  return inUseLocked(sub) ? slots_[sub].queued : 0;
}

bool drv_Ble::flush(uint32_t sub, uint32_t n) {
  std::lock_guard lock(lock_);
  if (!inUseLocked(sub)) return false;
  Slot& s = slots_[sub];
  uint32_t left = n;
  while (left > 0 && !s.packets.empty()) {
    const uint32_t rest = static_cast<uint32_t>(s.packets.front().size()) - s.headOffset;
    const uint32_t drop = std::min(left, rest);
    left -= drop;
    s.queued -= drop;
    s.headOffset += drop;
    if (drop == rest) {
      s.packets.pop_front();
      s.headOffset = 0;
    }
  }
  // Bytes not here yet are dropped as they come, so the next read starts
  // where the caller expects.
  s.discard = left > UINT32_MAX - s.discard ? UINT32_MAX : s.discard + left;
  return true;
}

bool drv_Ble::bleReceived(const std::string& address, const uint8_t* data, uint32_t length) {
  // Returns false only when a packet would overflow kQueueCapacity. The packet is then neither
  // stored nor skipped, and discard is unchanged. Example: with a discard of 3 and a 10-byte
  // packet, 3 bytes are skipped and 7 are queued.
  if (data == nullptr || length == 0) return true;
  int sub;
  uint32_t queued = 0;
  {
    std::lock_guard lock(lock_);
    sub = findByAddressLocked(address);
    if (sub >= 0) {
      Slot& s = slots_[static_cast<uint32_t>(sub)];
      const uint32_t skip = std::min(s.discard, length);
      const uint32_t keep = length - skip;
      // Compared as keep against the free space so the subtraction cannot underflow; queued never
      // exceeds kQueueCapacity.
      if (keep > kQueueCapacity - s.queued) {
        queued = s.queued;
      } else {
        s.discard -= skip;
        if (keep > 0) {
          s.packets.emplace_back(data + skip, data + length);
          s.queued += keep;
        }
        return true;
      }
    }
  }
  if (sub < 0) {
    VEXO_WARN("drv_Ble::bleReceived", "[BLE] Packet of %u bytes from %s, which has no sub-channel: dropped",
              length, address.c_str());
    return true;
  }
  VEXO_WARN("drv_Ble::bleReceived", "[BLE] Sub %d: receive queue full (%u of %u bytes), packet of %u bytes held back",
            sub, queued, kQueueCapacity, length);
  return false;
}

void drv_Ble::bleConnected(const std::string& address) {
  std::lock_guard lock(lock_);
  const int sub = findByAddressLocked(address);
  if (sub < 0) return;
  Slot& s = slots_[static_cast<uint32_t>(sub)];
  // A connect report counts only for a slot that is waiting on an attempt; in any other state it
  // is ignored.
  if (s.connection != ATTEMPT_MADE) return;
  s.connection = SUBSCRIPTION_DUE;
  s.deadlineNs = steadyNs();
}

void drv_Ble::bleDisconnected(const std::string& address) {
  struct Lost {
    uint32_t sub;
    uint64_t generation;
  };
  std::vector<Lost> lost;
  {
    std::lock_guard lock(lock_);
    // Does nothing for an address that no slot maps.
    if (findByAddressLocked(address) < 0) return;
    for (uint32_t i = 0; i < kMaxSubs; ++i)
      if (!slots_[i].free && slots_[i].address == address) lost.push_back({i, slots_[i].generation});
  }
  for (const Lost& l : lost) {
    VEXO_WARN("drv_Ble::bleDisconnected", "[BLE] Sub %d: link lost", static_cast<int>(l.sub));
    // Told while the slot still holds the link: once freed, the next
    // open_sub may take it at once.
    if (sink_ != nullptr) sink_->subClosed(driverIndex_, l.sub);
    std::lock_guard lock(lock_);
    // Unless the core closed it meanwhile (and the slot may serve another peer now).
    Slot& s = slots_[l.sub];
    // The slot is freed only if it is still the same connection.
    if (s.free || s.generation != l.generation) continue;
    releaseSlotLocked(l.sub);
    if (openCount_.load() > 0) openCount_.fetch_sub(1);
  }
}

// --- sending ---------------------------------------------------------------------

int32_t drv_Ble::write(uint32_t sub, const uint8_t* data, uint32_t length) {
  // An out-of-range or free sub-channel returns 0, not -1.
  if (sub >= kMaxSubs) return 0;
  if ((data == nullptr && length > 0) || length > kMaxCount) return -1;
  std::string address;
  bool server;
  {
    std::lock_guard lock(lock_);
    if (slots_[sub].free) return 0;
    // The address and role are copied so that transmit can run without the lock.
    address = slots_[sub].address;
    server = slots_[sub].role == ROLE_SERVER;
  }
  if (server) {
    VEXO_INFO("drv_Ble::write", "[BLE] Server write on sub %d: %d bytes", static_cast<int>(sub),
              static_cast<int>(length));
  } else {
    VEXO_INFO("drv_Ble::write", "[BLE] Client write on sub %d: %d bytes", static_cast<int>(sub),
              static_cast<int>(length));
  }
  // Stays -1 when transmit throws.
  int32_t sent = -1;
  guarded("drv_Ble::write", "[BLE] Exception during transmission", [&] {
    sent = radio_->transmit(address, server, data, length);
    return true;
  });
  return sent;
}

// --- discovery -------------------------------------------------------------------

int32_t drv_Ble::receive_discovery_beacon(uint8_t* buffer) {
  if (buffer == nullptr) return -1;
  std::lock_guard lock(lock_);
  // One beacon is held at a time; a newer one from bleBeacon overwrites an unread one.
  if (!beaconHeld_) return -1;
  // Only the first kDiscoveryBeaconSize bytes are handed out, even when a longer beacon was
  // stored.
  std::memcpy(buffer, beacon_.data(), kDiscoveryBeaconSize);
  beacon_.fill(0);
  beaconHeld_ = false;
  return 0;
}

void drv_Ble::bleBeacon(const uint8_t* data, uint32_t length) {
  // Only a whole datagram is worth keeping, and nothing larger than the buffer.
  if (data == nullptr || length < kDiscoveryBeaconSize || length > kBeaconBufferSize) {
    VEXO_WARN("drv_Ble::bleBeacon", "[BLE] Discovery beacon of %u bytes dropped", length);
    return;
  }
  std::lock_guard lock(lock_);
  // Zeroed first, so the buffer past a shorter stored beacon is zero.
  beacon_.fill(0);
  std::memcpy(beacon_.data(), data, length);
  beaconHeld_ = true;
}

int32_t drv_Ble::send_discovery_beacon(const uint8_t* buffer) {
  return send_discovery_beacon(buffer, kDiscoveryBeaconSize);
}

int32_t drv_Ble::send_discovery_beacon(const uint8_t* data, uint32_t size) {
  // Accepts any size from 1 up to kBeaconBufferSize; the IDriver overload always passes
  // kDiscoveryBeaconSize.
  if (data == nullptr || size == 0 || size > kBeaconBufferSize) return -1;
  VEXO_INFO("drv_Ble::send_discovery_beacon", "[BLE] Discovery beacon send requested: %u bytes", size);
  int32_t result = -1;
  guarded("drv_Ble::send_discovery_beacon", "[BLE] Exception sending discovery beacon", [&] {
    result = radio_->sendBeacon(data, size);
    return true;
  });
  return result;
}

// --- radio steps -----------------------------------------------------------------

bool drv_Ble::init_ble_stack() {
  VEXO_INFO("drv_Ble::init_ble_stack", "[BLE] Initializing BLE stack");
  return guarded("drv_Ble::init_ble_stack", "[BLE] Exception during BLE stack initialization",
                 [&] { return radio_->initStack(); });
}

bool drv_Ble::setup_gatt_server() {
  // Copied under lock_, because init may replace the UUID.
  const std::string uuid = service_uuid();
  VEXO_INFO("drv_Ble::setup_gatt_server", "[BLE] Setting up GATT server with UUID: %s", uuid.c_str());
  return guarded("drv_Ble::setup_gatt_server", "[BLE] Exception during GATT server setup",
                 [&] { return radio_->setupGattServer(uuid, kCharacteristicUuids); });
}

bool drv_Ble::start_advertising() {
  VEXO_INFO("drv_Ble::start_advertising", "[BLE] Starting advertising");
  return guarded("drv_Ble::start_advertising", "[BLE] Exception starting advertising",
                 [&] { return radio_->startAdvertising(); });
}

bool drv_Ble::stop_advertising() {
  VEXO_INFO("drv_Ble::stop_advertising", "[BLE] Stopping advertising");
  return guarded("drv_Ble::stop_advertising", "[BLE] Exception stopping advertising",
                 [&] { return radio_->stopAdvertising(); });
}

bool drv_Ble::stop_scan() {
  VEXO_INFO("drv_Ble::stop_scan", "[BLE] Stopping scan");
  return guarded("drv_Ble::stop_scan", "[BLE] Exception stopping scan", [&] { return radio_->stopScan(); });
}

void drv_Ble::disconnectRadio(const std::string& address) {
  // A throwing disconnect is logged and ignored; callers go on to the next peer.
  guarded("drv_Ble::disconnectRadio", "[BLE] Exception during disconnection", [&] {
    radio_->disconnect(address);
    return true;
  });
}

}  // namespace vexo
