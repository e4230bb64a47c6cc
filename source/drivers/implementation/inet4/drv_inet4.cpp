/*
 * Implements the IPv4 driver on the platform socket layer. Connections accepted in `run` and
 * connections made by `open_sub` both land in one of the fixed slots: the slot is claimed under
 * the claim lock, then filled under its exclusive `life` lock. Reads, writes, flushes and probes
 * take `life` shared plus the slot's rx or tx mutex, while `releaseSlot` takes it exclusively to
 * close the socket and free the slot. Each claim advances the slot's generation, so the `_gen`
 * calls refuse to act on a slot that has since been released and taken for another peer. The host
 * calls `init` before `enable`, and `init` again after `disable`; discovery beacons use two UDP
 * sockets that `init` recreates.
 */
#include "drivers/implementation/inet4/drv_inet4.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dme/ddo/ddo.h"
#include "logger.h"
#include "platform/platform.h"

namespace vexo {

namespace {

using platform::SocketError;

// Keeps the top 24 bits; `init` sets the rest to all ones for the broadcast address, e.g. host
// 0xC0A80107 gives 0xC0A801FF.
constexpr uint32_t kSubnetMask = 0xFFFFFF00u;
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;  // what a host text that is no address stands for
constexpr int kListenBacklog = 20;
// Passed to setKeepAlive only for outgoing connections in `open_sub`; accepted connections get no
// keep-alive settings.
constexpr int kKeepAliveIdleS = 5;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveProbes = 2;
// A read that misses at least this many bytes takes them straight into the
// caller's buffer instead of through the slot buffer.
constexpr uint32_t kDirectReadMin = 16 * 1024;
// Largest count an int32_t result can carry; `read_gen` clamps the capacity to it, and
// `sendMessage` refuses any longer message.
constexpr uint32_t kMaxCount = 0x7FFFFFFF;

// Errors meaning the peer's side is gone, as opposed to a transient miss such as WouldBlock.
bool peerGone(SocketError kind) {
  return kind == SocketError::Reset || kind == SocketError::TimedOut || kind == SocketError::BrokenPipe;
}

}  // namespace

std::unique_ptr<IDriver> makeInet4Driver(IDriverEvent* sink, uint32_t driverIndex) {
  return std::make_unique<drv_Inet4>(sink, driverIndex);
}

drv_Inet4::drv_Inet4(IDriverEvent* sink, uint32_t driverIndex) : sink_(sink), driverIndex_(driverIndex) {}

drv_Inet4::~drv_Inet4() = default;

void drv_Inet4::set_beacon_target(uint32_t address, uint16_t port) {
  // Exclusive, because `send_discovery_beacon` reads the target under the shared lock; `init` does
  // not touch the target, so it outlives later inits.
  std::unique_lock lock(beaconLock_);
  beaconTargetSet_ = true;
  beaconTarget_ = platform::Ipv4Endpoint{address, port};
}

uint16_t drv_Inet4::listen_port() {
  std::lock_guard lock(controlLock_);
  platform::Ipv4Endpoint ep;
  // A listener that exists but is not yet bound (initialised, not enabled) reports 0 through the
  // state check.
  if (state_.load() != DRIVER_STATE_ENABLED || !platform::localEndpoint(listen_, &ep)) return 0;
  return ep.port;
}

const node_uri_t* drv_Inet4::local_uri() {
  std::lock_guard lock(controlLock_);
  return local_;
}

uint16_t drv_Inet4::discovery_receive_port() {
  std::shared_lock lock(beaconLock_);
  platform::Ipv4Endpoint ep;
  if (!beaconRecv_.valid() || !platform::localEndpoint(beaconRecv_, &ep)) return 0;
  return ep.port;
}

// --- lifecycle ----------------------------------------------------------------

bool drv_Inet4::init(const node_uri_t* local) {
  std::lock_guard control(controlLock_);
  // A repeated init while enabled succeeds without doing anything: the URI and sockets stay as
  // they are.
  if (state_.load() == DRIVER_STATE_ENABLED) return true;
  local_ = local;
  // Any failure below leaves the state at none, so `enable` refuses until an `init` succeeds.
  state_.store(DRIVER_STATE_NONE);

  const Uri_Inet4* uri = local ? local->as<Uri_Inet4>() : nullptr;
  if (uri == nullptr) return false;
  // Without sockets or a port to listen on the driver could never be enabled:
  // say so here rather than let `enable` fail later.
  if (!platform::socketsStartup()) return false;

  uint32_t host = kNoAddress;
  if (!platform::parseIpv4(uri->host.c_str(), &host)) host = kNoAddress;
  // Read once, so the receive socket's bound port and the port beacons are sent to agree even if
  // `set_discovery_port` runs meanwhile.
  const uint16_t port = discoveryPort_.load();
  {
    std::unique_lock beacons(beaconLock_);
    // The new sockets replace those of an earlier init under the exclusive lock, so no beacon call
    // sees a half-replaced pair.
    beaconSend_ = platform::openUdp();
    platform::setBroadcast(beaconSend_, true);
    platform::setReuseAddress(beaconSend_, true);
    int rc = platform::bindTo(beaconSend_, platform::Ipv4Endpoint{host, 0});
    // Bind results are only logged; init goes on to the listener either way.
    int err = rc != 0 ? platform::lastError() : 0;
    VEXO_INFO("drv_Inet4::init", "sendSocket fd=%d bind=%d err=%s addr=%s\n", beaconSend_.handle(), rc,
              platform::errorText(err), uri->host.c_str());

    beaconPort_ = port;
    beaconRecv_ = platform::openUdp();
    platform::setBroadcast(beaconRecv_, true);
    platform::setReuseAddress(beaconRecv_, true);
    rc = platform::bindTo(beaconRecv_, platform::Ipv4Endpoint{0, port});
    err = rc != 0 ? platform::lastError() : 0;
    // An unparsable host yields 0xFFFFFFFF here, since all ones ORed with the low byte stays all
    // ones.
    broadcast_.store((host & kSubnetMask) | ~kSubnetMask);
    VEXO_INFO("drv_Inet4::init", "recvSocket fd=%d bind=%d err=%s addr=%s port=%d\n", beaconRecv_.handle(), rc,
              platform::errorText(err), "0.0.0.0", port);
  }

  // Only the URI's port text is resolved for the listener; no host is passed.
  if (platform::resolveTcp4(nullptr, uri->portText.c_str(), true, &listenAt_) != 0) return false;
  // Created here; `enable` binds it and starts listening.
  listen_ = platform::openTcp();
  if (!listen_.valid()) return false;
  state_.store(DRIVER_STATE_INITIALISED);
  return true;
}

bool drv_Inet4::enable() {
  std::lock_guard control(controlLock_);
  if (state_.load() != DRIVER_STATE_INITIALISED) return false;
  // Frees every slot first, so the driver starts with no connection open.
  for (uint32_t i = 0; i < kMaxSubs; ++i) releaseSlot(i);

  platform::setReuseAddress(listen_, true);
  platform::setNoDelay(listen_, true);
  // A failed bind or listen returns with the state still initialised and the listener left open.
  if (platform::bindTo(listen_, listenAt_) != 0) {
    VEXO_ERROR("drv_Inet4::enable", "error to bind the interface\n");
    return false;
  }
  VEXO_INFO("drv_Inet4::enable", "interface binded\n");
  if (platform::listenOn(listen_, kListenBacklog) != 0) {
    VEXO_ERROR("drv_Inet4::enable", "error listening\n");
    return false;
  }
  VEXO_INFO("drv_Inet4::enable", "interface on listening\n");
  state_.store(DRIVER_STATE_ENABLED);
  return true;
}

void drv_Inet4::disable() {
  std::lock_guard control(controlLock_);
  if (state_.load() != DRIVER_STATE_ENABLED) return;
  // Slots are freed before the listener closes; afterwards only a new `init` leads back to
  // `enable`.
  for (uint32_t i = 0; i < kMaxSubs; ++i) releaseSlot(i);
  listen_.close();
  state_.store(DRIVER_STATE_DISABLED);
}

bool drv_Inet4::has_open_subs() {
  // Reads only the atomic free flags, without locks, so a slot being claimed or released at the
  // same moment may be seen either way.
  for (const Slot& s : slots_)
    if (!s.free.load()) return true;
  return false;
}

// --- slots --------------------------------------------------------------------

int drv_Inet4::claimSlot() {
  // Makes scanning and taking a slot one step, and orders claims against the final re-check in
  // `releaseSlot`.
  std::lock_guard lock(claimLock_);
  for (uint32_t i = 0; i < kMaxSubs; ++i) {
    if (slots_[i].free.load()) {
      slots_[i].free.store(false);
      // A new connection from the claim on: a stale reference cannot close
      // the slot while it connects.
      uint32_t next = slots_[i].generation.load(std::memory_order_relaxed) + 1;
      // `sameConnection` reads generation 0 as "any connection", so the wrap after 0xFFFFFFFF
      // skips to 1.
      if (next == 0) next = 1;
      slots_[i].generation.store(next, std::memory_order_relaxed);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void drv_Inet4::installSlot(uint32_t sub, platform::Socket sock, bool incoming) {
  Slot& s = slots_[sub];
  std::unique_lock life(s.life);
  // Done under the exclusive lock, so no reader sees the new socket next to the previous
  // connection's bytes; the rx and tx buffers stay allocated for reuse.
  s.sock = std::move(sock);
  s.incoming.store(incoming ? 1 : 0);
  s.available.store(0);
  s.failure.store(0);
  s.rxHead = s.rxTail = 0;
  s.txUsed = 0;
}

void drv_Inet4::releaseSlot(uint32_t sub, uint32_t generation) {
  Slot& s = slots_[sub];
  {
    // Wakes a writer or flusher waiting on the socket, so the exclusive lock
    // below is not held up for their whole timeout.
    std::shared_lock life(s.life);
    // A stale generation means this connection has already gone; the newer connection in the slot
    // must not be shut down.
    if (!sameConnection(s, generation)) return;
    platform::shutdownBoth(s.sock);
  }
  // Between the two locks another thread may have released the slot and a claim may have taken it
  // again, hence the second check.
  std::unique_lock life(s.life);
  // With the claim lock, no claim (which starts a new generation) comes
  // between the check and the slot going free.
  std::lock_guard claim(claimLock_);
  if (!sameConnection(s, generation)) return;
  s.sock.close();
  s.rxHead = s.rxTail = 0;
  s.txUsed = 0;
  s.available.store(0);
  s.incoming.store(0);
  s.failure.store(0);
  // Freed last, after the buffers are emptied, so a claim that sees the flag gets a clean slot.
  s.free.store(true);
}

void drv_Inet4::close_sub(uint32_t sub) {
  if (sub >= kMaxSubs) return;
  if (state_.load() == DRIVER_STATE_ENABLED) VEXO_INFO("drv_Inet4::close_sub", "Close driver sub: %d\n", sub);
  // Generation 0 closes whatever connection the slot holds, even one claimed a moment ago.
  releaseSlot(sub);
}

uint32_t drv_Inet4::sub_generation(uint32_t sub) {
  // 0 for an invalid or free slot; a slot still connecting already has its generation, because
  // `claimSlot` advances it.
  if (!validSub(sub)) return 0;
  Slot& s = slots_[sub];
  std::shared_lock life(s.life);
  return s.generation.load(std::memory_order_relaxed);
}

void drv_Inet4::close_sub_gen(uint32_t sub, uint32_t generation) {
  if (sub >= kMaxSubs) return;
  // A slot the connection has already left may serve another peer by now.
  if (state_.load() == DRIVER_STATE_ENABLED && sameConnection(slots_[sub], generation))
    VEXO_INFO("drv_Inet4::close_sub", "Close driver sub: %d\n", sub);
  releaseSlot(sub, generation);
}

// --- accepting and watching sub-channels -----------------------------------------

void drv_Inet4::run() {
  // Unless enabled, nothing is accepted and no slot is probed.
  if (state_.load() != DRIVER_STATE_ENABLED) return;

  platform::Socket accepted;
  {
    std::lock_guard control(controlLock_);
    // Under controlLock_, so `disable` cannot close the listener in the middle of the accept.
    if (listen_.valid()) accepted = platform::acceptOn(listen_, nullptr);
  }
  if (accepted.valid()) {
    const int slot = claimSlot();
    if (slot < 0) {
      // Nobody could ever serve it: close it now rather than leave the peer waiting.
      VEXO_ERROR("drv_Inet4::run", "Numero massimo di connessioni raggiunto\n");
      accepted.close();
    } else {
      platform::setNoDelay(accepted, true);
      const uint32_t sub = static_cast<uint32_t>(slot);
      installSlot(sub, std::move(accepted), true);
      // Without a sink the result is 0 and the connection is kept.
      const int32_t result = sink_ ? sink_->incomingRequest(driverIndex_, sub) : 0;
      if (result != 0) {
        VEXO_ERROR("drv_Inet4::run", "Connessione Rifiutata. Codice uscita: %d\n", result);
        // A refused connection is closed without a subClosed report.
        close_sub(sub);
      }
    }
  }

  // Every taken slot is probed on each run; a slot still connecting answers false and is left
  // alone.
  for (uint32_t i = 0; i < kMaxSubs; ++i) {
    if (slots_[i].free.load()) continue;
    if (check_sub_closed_connection(i)) {
      VEXO_INFO("drv_Inet4::run", "Connection closed detected on isub %d\n", i);
      // Told while the slot still holds the dead connection: once freed, the
      // next accept or open_sub may take it at once.
      if (sink_ != nullptr) sink_->subClosed(driverIndex_, i);
      close_sub(i);
    }
  }
}

bool drv_Inet4::check_sub_closed_connection(uint32_t sub) {
  // An invalid or free slot counts as closed.
  if (!validSub(sub)) return true;
  Slot& s = slots_[sub];
  std::shared_lock life(s.life);
  if (!s.sock.valid()) return false;  // still connecting
  // A reader busy on the slot is proof enough that it is alive for now.
  std::unique_lock rx(s.rxLock, std::try_to_lock);
  if (!rx.owns_lock()) return false;
  // Bytes still to be read keep the channel open even if the peer has finished.
  if (s.rxTail > s.rxHead) return false;

  // A receive error that an earlier read, fill or flush stored is judged first, without touching
  // the socket.
  const int seen = s.failure.load();
  if (seen != 0 && peerGone(platform::classifyError(seen))) {
    VEXO_WARN("drv_Inet4::check_sub_closed_connection", "Connection error on isub %d: %s\n", sub,
              platform::errorText(seen));
    return true;
  }
  // A one-byte probe: zero bytes with no error is an orderly close, a peerGone error is a broken
  // link, and anything else counts as alive.
  uint8_t probe;
  const platform::IoResult r = platform::recvSome(s.sock, &probe, 1, true);
  if (r.kind == SocketError::None && r.bytes == 0) {
    VEXO_WARN("drv_Inet4::check_sub_closed_connection", "Connection closed by peer on isub %d (FIN)\n", sub);
    return true;
  }
  if (peerGone(r.kind)) {
    VEXO_WARN("drv_Inet4::check_sub_closed_connection", "Connection error on isub %d: %s\n", sub,
              platform::errorText(r.error));
    return true;
  }
  return false;
}

// --- opening --------------------------------------------------------------------

int32_t drv_Inet4::open_sub(const node_uri_t* remote, uint32_t* sub) {
  // Return codes: the resolver's nonzero result as it is; -1 for a bad URI, a null out-pointer or
  // no free slot; -3 when no socket can be made; -2 when the connect fails.
  const Uri_Inet4* uri = remote ? remote->as<Uri_Inet4>() : nullptr;
  if (uri == nullptr || sub == nullptr) return -1;
  platform::Ipv4Endpoint to;
  const int lookup = platform::resolveTcp4(uri->host.c_str(), uri->portText.c_str(), false, &to);
  if (lookup != 0) return lookup;

  // From here until installSlot the slot is taken but has no socket: reads give 0, the close probe
  // gives false, and on failure releaseSlot gives the slot back.
  const int slot = claimSlot();
  if (slot < 0) {
    VEXO_ERROR("drv_Inet4::open_sub", "Numero massimo di connessioni raggiunto\n");
    return -1;
  }
  VEXO_INFO("drv_Inet4::open_sub", "Open channels. URI: %s - port: %s\n", uri->host.c_str(), uri->portText.c_str());

  platform::Socket sock = platform::openTcp();
  if (!sock.valid()) {
    VEXO_ERROR("drv_Inet4::open_sub", "Error creating socket\n");
    releaseSlot(static_cast<uint32_t>(slot));
    return -3;
  }
  platform::setReuseAddress(sock, true);
  platform::setNoDelay(sock, true);
  platform::setKeepAlive(sock, kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);

  // Bounded by connectTimeoutMs_, read on each call, so `set_connect_timeout_ms` applies from the
  // next open.
  const int err = platform::connectWithin(sock, to, connectTimeoutMs_.load());
  if (err != 0) {
    std::printf("Connect failed: %d\n", err);
    sock.close();
    releaseSlot(static_cast<uint32_t>(slot));
    VEXO_ERROR("drv_Inet4::open_sub", "Error connect\n");
    return -2;
  }
  // The out-value is written only on success.
  installSlot(static_cast<uint32_t>(slot), std::move(sock), false);
  *sub = static_cast<uint32_t>(slot);
  return 0;
}

// --- receiving --------------------------------------------------------------------

drv_Inet4::Fill drv_Inet4::fillReceiveBuffer(Slot& s, size_t room) {
  // Allocated on first use and kept across connections; if the allocation fails, callers fall back
  // to receiving straight from the socket.
  if (!s.rx) {
    s.rx = allocateBytes(kReceiveBufferSize);
    if (!s.rx) return Fill::NoBuffer;
  }
  // An empty buffer rewinds to the start at no cost. Otherwise bytes are compacted only when the
  // tail lacks room and the front has a gap: e.g. head 60000, tail 65000, room 1000 leaves 536
  // free bytes at the end, so 5000 bytes move to the front and the tail becomes 5000.
  if (s.rxHead == s.rxTail) {
    s.rxHead = s.rxTail = 0;
  } else if (kReceiveBufferSize - s.rxTail < room && s.rxHead > 0) {
    // Only ever a short tail moves: fills wait until reads need the room.
    std::memmove(s.rx.get(), s.rx.get() + s.rxHead, s.rxTail - s.rxHead);
    s.rxTail -= s.rxHead;
    s.rxHead = 0;
  }
  // A full buffer already has all it can give, so no receive is made.
  if (s.rxTail == kReceiveBufferSize) return Fill::Data;
  const platform::IoResult r =
      platform::recvSome(s.sock, s.rx.get() + s.rxTail, kReceiveBufferSize - s.rxTail);
  if (r.kind == SocketError::None) {
    if (r.bytes == 0) return Fill::Closed;
    s.rxTail += static_cast<size_t>(r.bytes);
    return Fill::Data;
  }
  if (r.kind == SocketError::WouldBlock) return Fill::Empty;
  // Stored for check_sub_closed_connection, which reports the slot closed if the error means the
  // peer is gone.
  s.failure.store(r.error);
  return Fill::Error;
}

int32_t drv_Inet4::read(uint32_t sub, uint8_t* buffer, uint32_t capacity) {
  return read_gen(sub, 0, buffer, capacity);
}

int32_t drv_Inet4::read_gen(uint32_t sub, uint32_t generation, uint8_t* buffer, uint32_t capacity) {
  // With a generation, an invalid slot or bad argument reads as -1, so a caller holding a retaken
  // slot learns its connection ended; without a generation, as 0.
  if (!validSub(sub) || buffer == nullptr || capacity == 0) return generation != 0 ? -1 : 0;
  capacity = std::min(capacity, kMaxCount);
  Slot& s = slots_[sub];
  std::shared_lock life(s.life);
  if (!sameConnection(s, generation)) return -1;
  // A slot still connecting has nothing to read yet.
  if (!s.sock.valid()) return 0;
  std::lock_guard rx(s.rxLock);

  size_t held = s.rxTail - s.rxHead;
  // E.g. 4 bytes held and capacity 20: 16 bytes are missing, which is below kDirectReadMin, so one
  // fill tops the buffer up; capacity 32768 with nothing held goes direct.
  if (held < capacity) {
    // What the socket already holds counts as available too: top up, so that
    // one read of a header never stops at the end of the buffered bytes.
    const size_t missing = capacity - held;
    bool direct = !buffering_.load() || missing >= kDirectReadMin;
    if (!direct) {
      const Fill f = fillReceiveBuffer(s, missing);
      // The peer's close reads as the end of the channel, once nothing is left.
      if ((f == Fill::Error || f == Fill::Closed) && held == 0) return -1;
      // Without a buffer the read goes direct; a failed fill that still leaves earlier bytes
      // returns those bytes below.
      direct = f == Fill::NoBuffer;
      held = s.rxTail - s.rxHead;
    }
    if (direct) {
      // Large reads go straight into the caller's buffer, after what is held.
      if (held > 0) std::memcpy(buffer, s.rx.get() + s.rxHead, held);
      // The copy consumes the held bytes, so the buffer is reset before the receive appends after
      // them in the caller's buffer.
      s.rxHead = s.rxTail = 0;
      const platform::IoResult r = platform::recvSome(s.sock, buffer + held, capacity - held);
      size_t n = held;
      if (r.kind == SocketError::None) {
        if (r.bytes == 0 && n == 0) return -1;  // the peer has closed
        n += static_cast<size_t>(r.bytes);
      } else if (r.kind != SocketError::WouldBlock) {
        s.failure.store(r.error);
        if (n == 0) return -1;
      }
      if (n > 0) VEXO_INFO("drv_Inet4::read", "Reading data: %lu\n", static_cast<unsigned long>(n));
      return static_cast<int32_t>(n);
    }
  }
  // WouldBlock with nothing held gives 0, not -1.
  if (held == 0) return 0;

  VEXO_INFO("drv_Inet4::read", "Reading data: %lu\n", static_cast<unsigned long>(held));
  const size_t n = std::min<size_t>(held, capacity);
  std::memcpy(buffer, s.rx.get() + s.rxHead, n);
  s.rxHead += n;
  // Rewinds when drained, so the next fill starts at offset 0 and moves nothing.
  if (s.rxHead == s.rxTail) s.rxHead = s.rxTail = 0;
  return static_cast<int32_t>(n);
}

uint32_t drv_Inet4::bytes_available(uint32_t sub) {
  // An out-of-range sub answers all ones; the clamp below keeps any real count from reaching that
  // value.
  if (sub >= kMaxSubs) return 0xFFFFFFFFu;
  Slot& s = slots_[sub];
  // Checked before locking; a free slot reports 0.
  if (s.free.load()) return 0;
  std::shared_lock life(s.life);
  if (!s.sock.valid()) return 0;
  std::lock_guard rx(s.rxLock);

  bool askSocket = true;
  // Only an empty buffer is filled here; when bytes are held, the socket's own count is added to
  // them instead.
  if (buffering_.load() && s.rxHead == s.rxTail) {
    // Nothing held: one receive both counts and fetches, and only a full
    // buffer can have left bytes behind.
    const Fill f = fillReceiveBuffer(s, kReceiveBufferSize);
    if (f != Fill::NoBuffer) askSocket = s.rxTail == kReceiveBufferSize;
  }
  uint64_t total = s.rxTail - s.rxHead;
  if (askSocket) {
    // A negative answer from the socket adds nothing.
    const int64_t inSocket = platform::readableBytes(s.sock);
    if (inSocket > 0) total += static_cast<uint64_t>(inSocket);
  }
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFEu));
  s.available.store(count);
  return count;
}

bool drv_Inet4::has_bytes(uint32_t sub) {
  if (!validSub(sub)) return false;
  Slot& s = slots_[sub];
  std::shared_lock life(s.life);
  if (!s.sock.valid()) return false;
  std::lock_guard rx(s.rxLock);
  // Bytes held answer it without asking the socket how many more it has.
  if (s.rxTail > s.rxHead) return true;
  // Without buffering, or when no buffer can be allocated, only the socket's count answers;
  // otherwise one fill both fetches and answers.
  if (!buffering_.load()) return platform::readableBytes(s.sock) > 0;
  const Fill f = fillReceiveBuffer(s, kReceiveBufferSize);
  if (f == Fill::NoBuffer) return platform::readableBytes(s.sock) > 0;
  return s.rxTail > s.rxHead;
}

bool drv_Inet4::flush(uint32_t sub, uint32_t n) {
  if (!validSub(sub)) return false;
  VEXO_WARN("drv_Inet4::flush", "Flushing %d bytes from driver buffer\n", static_cast<int>(n));
  Slot& s = slots_[sub];
  std::shared_lock life(s.life);
  if (!s.sock.valid()) return false;
  std::lock_guard rx(s.rxLock);

  // E.g. n 30000 with 5000 held: those 5000 are dropped, then 25000 are received in pieces of
  // 10240, 10240 and 4520.
  const size_t held = std::min<size_t>(s.rxTail - s.rxHead, n);
  s.rxHead += held;
  if (s.rxHead == s.rxTail) s.rxHead = s.rxTail = 0;
  uint64_t remaining = n - held;

  // The count comes from a peer's header: wait for the bytes only while they
  // keep coming, never for ever.
  const uint32_t stallMs = stallTimeoutMs_.load();
  // The stall clock restarts at every receive that brings bytes, so a slow but steady peer never
  // times out.
  uint64_t lastProgress = platform::monotonicMs();
  uint8_t scratch[kFlushPiece];
  while (remaining > 0) {
    const platform::IoResult r =
        platform::recvSome(s.sock, scratch, static_cast<size_t>(std::min<uint64_t>(remaining, kFlushPiece)));
    if (r.kind == SocketError::None) {
      if (r.bytes == 0) return true;  // the peer has finished: nothing more to drop
      remaining -= static_cast<uint64_t>(r.bytes);
      lastProgress = platform::monotonicMs();
      continue;
    }
    if (r.kind != SocketError::WouldBlock) {
      // Recorded like a read's error, so the next close probe can report the slot closed.
      s.failure.store(r.error);
      return false;
    }
    const uint64_t now = platform::monotonicMs();
    // Waits only for the rest of the stall window: e.g. 1200 ms after the last progress with a
    // 5000 ms limit, it waits at most 3800 ms.
    if (now - lastProgress >= stallMs) return false;
    if (platform::waitReadable(s.sock.handle(), static_cast<int32_t>(std::min<uint64_t>(
                                                    lastProgress + stallMs - now, kMaxCount))) < 0)
      return false;
  }
  return true;
}

// --- sending ----------------------------------------------------------------------

int32_t drv_Inet4::write(uint32_t sub, const uint8_t* data, uint32_t length) {
  // Sends any pieces held by write_more together with these bytes.
  return sendMessage(sub, 0, data, length, false);
}

int32_t drv_Inet4::write_more(uint32_t sub, const uint8_t* data, uint32_t length) {
  // Holds the bytes when they fit in the stage; otherwise sends them together with what is already
  // held.
  return sendMessage(sub, 0, data, length, true);
}

int32_t drv_Inet4::write_gen(uint32_t sub, uint32_t generation, const uint8_t* data, uint32_t length, bool more) {
  return sendMessage(sub, generation, data, length, more);
}

int32_t drv_Inet4::send_held(uint32_t sub) { return send_held_gen(sub, 0); }

int32_t drv_Inet4::send_held_gen(uint32_t sub, uint32_t generation) {
  if (!validSub(sub)) return -1;
  Slot& s = slots_[sub];
  std::shared_lock life(s.life);
  if (!s.sock.valid() || !sameConnection(s, generation)) return -1;
  std::lock_guard tx(s.txLock);
  // With nothing held, it succeeds without a system call.
  if (s.txUsed == 0) return 0;
  const platform::ConstBuffer part{s.tx.get(), s.txUsed};
  const int err = platform::sendAllWithin(s.sock, &part, 1, stallTimeoutMs_.load());
  // The stage is emptied even when the send fails, so the held bytes are dropped, not sent later.
  s.txUsed = 0;
  if (err != 0) {
    std::printf("Error sending data: %s\n", platform::errorText(err));
    return -1;
  }
  return 0;
}

int32_t drv_Inet4::sendMessage(uint32_t sub, uint32_t generation, const uint8_t* data, uint32_t length, bool more) {
  const char* const function = more ? "drv_Inet4::write_more" : "drv_Inet4::write";
  if (!validSub(sub)) {
    // Used only for the log: 1 when the slot is free or the number is out of range.
    const int freeFlag = sub < kMaxSubs ? (slots_[sub].free.load() ? 1 : 0) : 1;
    VEXO_ERROR(function, "Driver not active or invalid subchannel: %d %d %d\n", sub, kMaxSubs, freeFlag);
    return -1;
  }
  VEXO_INFO(function, "Sending data %d\n", length);
  if (length > kMaxCount || (data == nullptr && length > 0)) return -1;
  Slot& s = slots_[sub];
  std::shared_lock life(s.life);
  if (!s.sock.valid() || !sameConnection(s, generation)) return -1;
  std::lock_guard tx(s.txLock);

  // A zero-length write_more falls through and sends what is held; so does a piece that no longer
  // fits, or one whose stage cannot be allocated.
  if (more && length > 0) {
    if (!s.tx) s.tx = allocateBytes(kSendStageSize);
    if (s.tx && s.txUsed + length <= kSendStageSize) {
      std::memcpy(s.tx.get() + s.txUsed, data, length);
      s.txUsed += length;
      return static_cast<int32_t>(length);
    }
  }
  // Held-back pieces and this one leave together; a message larger than the
  // stage goes out in stage-sized runs, each a full segment's worth anyway.
  const platform::ConstBuffer parts[2] = {{s.tx.get(), s.txUsed}, {data, length}};
  const int err = platform::sendAllWithin(s.sock, parts, 2, stallTimeoutMs_.load());
  s.txUsed = 0;
  if (err != 0) {
    std::printf("Error sending data: %s\n", platform::errorText(err));
    return -1;
  }
  // On success the count is this call's length only, not the held bytes that went out with it.
  return static_cast<int32_t>(length);
}

// --- discovery --------------------------------------------------------------------

int32_t drv_Inet4::receive_discovery_beacon(uint8_t* buffer) {
  if (buffer == nullptr) return -1;
  std::shared_lock beacons(beaconLock_);
  if (!beaconRecv_.valid()) return -1;
  // Never waits: the receive loop waits on discovery_handle() with its channels.
  if (platform::waitReadable(beaconRecv_.handle(), 0) != 1) return -1;
  const platform::IoResult r = platform::recvFrom(beaconRecv_, buffer, kDiscoveryBeaconSize);
  // Returns 0, not a count, for a full beacon; a shorter datagram is taken off the socket and
  // rejected.
  return (r.kind == SocketError::None && r.bytes >= kDiscoveryBeaconSize) ? 0 : -1;
}

int32_t drv_Inet4::send_discovery_beacon(const uint8_t* buffer) {
  std::shared_lock beacons(beaconLock_);
  if (!beaconSend_.valid() || buffer == nullptr) {
    VEXO_ERROR("drv_Inet4::send_discovery_beacon", "Driver discovery not active\n");
    return -1;
  }
  const platform::Ipv4Endpoint to =
      beaconTargetSet_ ? beaconTarget_ : platform::Ipv4Endpoint{broadcast_.load(), beaconPort_};
  // The send result is not checked; the call reports 0 either way.
  platform::sendTo(beaconSend_, buffer, kDiscoveryBeaconSize, to);
  return 0;
}

// --- handles ---------------------------------------------------------------------

int drv_Inet4::native_handle(uint32_t sub) {
  if (!validSub(sub)) return -1;
  Slot& s = slots_[sub];
  std::shared_lock life(s.life);
  // A slot still connecting has no socket yet, so this returns whatever handle the socket layer
  // gives for an invalid socket.
  return s.sock.handle();
}

int drv_Inet4::discovery_handle() {
  std::shared_lock beacons(beaconLock_);
  return beaconRecv_.handle();
}

}  // namespace vexo
