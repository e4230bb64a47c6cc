// Core: the engine of the local node. Owns the local status record and
// options, the driver table, the node registry, the channel pool, the TX queue
// and the statistics, and runs the send and receive loops on two threads of
// its own or one step at a time on the caller's thread.
//
// Locks, in the only order they may nest (outer first):
//   txMutex_        the TX queue and the held groups; the send thread takes
//                   the queue for a pass and sends without it.
//   channelMutex_   reading from a channel (header and payload decoding) and
//                   attaching or closing a channel, so that a sub-channel is
//                   never closed or reused while a decode reads from it.
//                   Messages are handled after it is released. Recursive: a
//                   channel is opened from inside a send.
// The node map, nodes, the pool and the time-sync records lock themselves
// (leaf locks); nodes are shared references, so a removal never pulls a node
// from under a thread that uses it.
// Events are only queued (EventDispatcher), so no engine lock is ever held
// while host code runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "channel_pool.h"
#include "dme/dme.h"
#include "drivers/drivers_tab.h"
#include "event_dispatcher.h"
#include "functionalities/ats/TimeSyncManager.h"
#include "helpers/scheduler/scheduler.h"
#include "nodes_map.h"
#include "platform/platform.h"
#include "protocols/auth_header.h"
#include "statistics.h"
#include "vexo_types.h"

namespace vexo {

enum core_state_t : int32_t {
  CORE_READY = 0,
  CORE_RUNNING = 2,
  CORE_STOPPING = 3,
  CORE_STOPPED = 4,
  CORE_ENDED = 5,
};

constexpr uint32_t kCoreModuleId = 2;
// Bytes charged per queued message beyond its payload (user TX / RX queues).
constexpr int32_t kTxChargeOverhead = 76;
constexpr int32_t kRxChargeOverhead = 40;
constexpr uint64_t kAckSilenceMs = 10000;
constexpr uint32_t kMaxRetryCap = 15;
// Longest a waiting host call sleeps without looking whether the engine
// threads still run (it is woken at once when its answer arrives).
constexpr uint64_t kAwaitRecheckMs = 50;

// Engine settings a host changes through setOptions; read by the loops.
struct CoreOptions {
  std::atomic<uint32_t> ddo_rx_buffer_size{1024};
  std::atomic<uint32_t> ddo_tx_buffer_size{1024};
  std::atomic<uint32_t> rt_buffer_size{1024};
  std::atomic<uint32_t> max_ddo_retry{10};
  std::atomic<uint8_t> auto_route_on_push_failure{0};
  std::atomic<uint32_t> route_timeout{1000};
  std::atomic<uint32_t> route_ttl{10};
  std::atomic<uint32_t> packet_status_queue_size{0};
  std::atomic<uint32_t> fetch_timeout{1000};
};

// Join negotiation flags (set by the network service; read by send and receive).
struct NegotiationState {
  std::atomic<bool> network_negotiation{false};
  std::atomic<bool> connecting_to_network{false};
  std::atomic<uint64_t> din_in_processing{0};
  std::atomic<uint32_t> din_linked_in_processing{_LINK_NONE};
};

// `restore_state`: puts a saved acceptance policy back when discovery ends.
class restore_state : public scheduler_interface {
 public:
  restore_state(std::atomic<uint8_t>* policy, uint8_t saved)
      : scheduler_interface(10000), policy_(policy), saved_(saved) {}
  void function() override { policy_->store(saved_); }
  void onTimeout() override { function(); }

 private:
  std::atomic<uint8_t>* policy_;  // the core's policy field; outlives the event
  uint8_t saved_;
};

class Core : public SysModule, public IDriverEvent, public IPeerClock {
 public:
  Core();
  ~Core() override;

  // --- lifecycle ---
  vexo_error_t coreInit(uint64_t sid, uint64_t din);
  vexo_error_t addDriver(const node_uri_t& uri);
  vexo_error_t perform(int32_t mode);
  vexo_error_t startThreads();
  vexo_error_t stopCore();
  vexo_error_t endCore();
  vexo_error_t performOnce();
  void sendStep();
  void receiveStep();
  // Takes ownership; the only way to hand a message to the send thread.
  // `chargedBytes` were added to the TX byte count by the caller; they are
  // released when the message leaves the queue (sent or dropped).
  vexo_error_t enqueueDME(std::unique_ptr<DME> dme, int32_t chargedBytes = 0);
  // Queues `n` messages in their order under one TX lock, as enqueueDME
  // each (none may be null); `chargedBytes[i]` belongs to `dmes[i]`.
  void enqueueDMEs(std::unique_ptr<DME>* dmes, const int32_t* chargedBytes, size_t n);
  // Waits up to `ms` until `charge` more bytes fit in the TX budget. Only
  // while the engine threads run (nothing else makes room): false at once
  // otherwise, and false on timeout.
  bool waitForTxRoom(int32_t charge, uint32_t ms);

  // --- send path ---
  // Does not take ownership. May return SEND_DEFERRED.
  int32_t sendDME(DME& dme);
  vexo_error_t channelsDME(DME& dme, VexoNode& node);
  vexo_error_t finalizeSending(DME& dme, ChannelContext* ctx);
  // Opens the node's context at `index` on the driver; kNoChannel: the node's
  // last context on the driver's link.
  bool requestNewChannel(VexoNode& node, int32_t driverIndex, IDriver& driver, uint16_t index = kNoChannel);
  int32_t openChannel(VexoNode& node, uint16_t index);
  vexo_error_t privateSendPrecodition(DME& dme);
  void sendNodeFeatures(uint64_t din);
  // The send result of the stage message.
  int32_t sendATSStage(uint16_t typeset, uint64_t din);
  bool isKnownNode(uint64_t din);
  vexo_error_t destinationKnown(const DME& dme);
  // A fetch-all request (TTL 5) from us to `din` for the network `sid`.
  int32_t sendFetchRQ(uint64_t din, uint64_t sid, uint8_t requestId);
  // sendDME for a host thread that may wait: a message refused only because
  // a clock sync with its destination is running waits for that sync (up to
  // the monotonic `deadline`) and goes at once when it ends. The result of
  // the last send. Not for the receive thread, which the sync needs.
  int32_t sendWhenSynced(DME& dme, uint64_t deadline);

  // Waits, with `lock` held on the mutex of `cv`, until pred() holds or the
  // monotonic `deadline` passes; true when pred() holds. Whoever changes
  // what pred() reads notifies `cv`. When the engine threads do not run, the
  // caller steps the engine meanwhile (with `lock` released), as nobody else
  // would deliver the answer it waits for.
  template <class Pred>
  bool awaitEngine(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline, Pred pred) {
    while (!pred()) {
      const uint64_t now = platform::monotonicMs();
      if (now >= deadline) return false;
      if (!threadsRunning()) {
        lock.unlock();
        bool progress = false;
        recvDME(&progress);
        sendStep();
        lock.lock();
        if (!progress && !pred()) cv.wait_for(lock, std::chrono::milliseconds(1));
      } else {
        // The bound notices engine threads that stopped meanwhile.
        cv.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(deadline - now, kAwaitRecheckMs)));
      }
    }
    return true;
  }

  // --- receive path ---
  int32_t incomingRequest(uint32_t driverIndex, uint32_t sub) override;
  // A driver closed a sub-channel on its own: every context naming it closes.
  void subClosed(uint32_t driverIndex, uint32_t sub) override;
  // How long an accepted connection may take to deliver its auth header.
  void setHandshakeTimeoutMs(uint32_t ms) { handshakeTimeoutMs_.store(ms); }
  uint32_t handshakeTimeoutMs() const { return handshakeTimeoutMs_.load(); }
  // One pass over every channel; true in *progress when a message was read.
  vexo_error_t recvDME(bool* progress = nullptr);

  // --- backpressure on received data ---
  // The one switch for holding received user data back. While it is on, the
  // receive path reads no channel whose next message is user data: the
  // peers' TCP windows fill and they wait; nothing acknowledged is dropped.
  // Everything else goes on (accepting peers, handshakes, clock sync,
  // acknowledgements, channels whose next message is a system one). On while
  // the host holds at least the rx buffer option in received bytes, or while
  // anyone holds user data back with holdUserData (say an event queue that
  // is full). Reading resumes within one idle wait of the condition clearing.
  bool userDataPaused() const;
  // Counted: every holdUserData needs its releaseUserData. Any thread.
  void holdUserData();
  void releaseUserData();
  vexo_error_t privateRecvDME(ChannelContext& ctx, DME& m);
  vexo_error_t networkRecvDME(ChannelContext& ctx, DME& m);
  int32_t triggerEvent(uint32_t code, uint64_t a, uint64_t b, uint64_t c);
  // Makes `din` reachable through the channels of `bridge` (a route learned
  // from a message `bridge` passed on). True when a mapping was made; false
  // for a direct message (din == bridge), no bridge, or a route already held.
  bool learnRoute(uint64_t din, uint64_t bridge);

  // --- hooks for the agent ---
  // Every message delivered to this node, on the thread that read it (no
  // engine lock held).
  virtual vexo_error_t parseDME(DME* dme) = 0;
  // A din that is not stored asks to connect under trust_all; 0 accepts.
  virtual int32_t unknownDIN(const auth_header_t& header) = 0;
  // The service that reacts to discovery datagrams; null: none is read.
  virtual DiscoveryHost* discoveryHost() { return nullptr; }
  // One look at the discovery datagrams when the discovery state receives;
  // true when one was read.
  bool checkDiscovery();

  // --- time ---
  uint64_t peerTimeOf(uint64_t din) override;
  uint64_t syncedTime() const;

  // --- accessors ---
  core_state_t state() const { return state_.load(); }
  // The engine's own send and receive threads run (otherwise callers that
  // wait for the network step the engine themselves).
  bool threadsRunning() const { return threadsStarted_.load(); }
  uint64_t localSid() const { return sid_.load(); }
  uint64_t localDin() const { return din_.load(); }
  // A copy of the local status record.
  node_info_t localInfo() const;
  uint32_t features() const { return features_.load(); }
  void setFeatures(uint32_t f) { features_.store(f); }
  uint8_t acceptPolicy() const { return acceptPolicy_.load(); }
  void setAcceptPolicy(uint8_t p) { acceptPolicy_.store(p); }
  uint8_t ddoPolicy() const { return ddoPolicy_.load(); }
  void setDdoPolicy(uint8_t p) { ddoPolicy_.store(p); }
  uint8_t discoveryState() const { return discoveryState_.load(); }
  void setDiscoveryState(uint8_t s) { discoveryState_.store(s); }
  int32_t txQueueCount() const;
  // The oldest queued message, for diagnostics (0 when empty).
  uint16_t txHeadTypeset();
  uint32_t txHeadAttempts();

  CoreOptions& options() { return options_; }
  NegotiationState& negotiation() { return negotiation_; }
  DriversTab& drivers() { return drivers_; }
  NodesMap& nodes() { return nodes_; }
  ChannelPool& pool() { return pool_; }
  TimeSyncManager& timeSync() { return timeSync_; }
  Scheduler& scheduler() { return scheduler_; }
  EventDispatcher& events() { return events_; }

  // Resolves a partial din (or a full one by its user part) to a stored din.
  uint64_t resolvePartialDin(uint64_t v, uint64_t fallback);

  // --- backup and restore ---
  // Copies of the queued messages `pick` selects, held ones included, in the
  // order they would go (held ones are the oldest), made under the TX mutex.
  // The messages a send pass has taken are on their way and not copied.
  template <class Pred>
  std::vector<std::unique_ptr<DME>> copyQueued(Pred pick) {
    std::lock_guard<std::mutex> lock(txMutex_);
    std::vector<std::unique_ptr<DME>> out;
    auto copy = [&](const std::deque<TxEntry>& q) {
      for (const TxEntry& e : q)
        if (pick(*e.dme)) out.push_back(e.dme->clone());
    };
    for (const HeldPeer& h : held_) copy(h.entries);
    copy(txQueue_);
    return out;
  }
  // Puts `saved` back as the acceptance policy when the restoration keyed
  // (1, key2) times out or a join completes.
  void schedulePolicyRestore(uint8_t saved, uint64_t key2);
  // Closes every channel: each context lets go of its sub-channel, and every
  // driver sub-channel closes.
  void dropAllChannels();

  // Loads a saved local status record; sid and din are coreInit's.
  void setLocalRecord(const node_info_t& info);
  bool threadsStarted() const { return threadsStarted_.load(); }

 protected:
  // Drops every queued message `shouldRemove` picks, held ones included; the
  // count. Takes the TX mutex.
  template <class Pred>
  size_t removeQueued(Pred shouldRemove) {
    std::lock_guard<std::mutex> lock(txMutex_);
    size_t removed = 0;
    auto sweep = [&](std::deque<TxEntry>& q) {
      for (auto it = q.begin(); it != q.end();) {
        if (shouldRemove(*it->dme)) {
          releaseCharge(*it);
          it = q.erase(it);
          ++removed;
          txCount_.fetch_sub(1);
        } else {
          ++it;
        }
      }
    };
    sweep(txQueue_);
    for (auto& h : held_) sweep(h.entries);
    held_.remove_if([](const HeldPeer& h) { return h.entries.empty(); });
    return removed;
  }
  // Puts the local record back to its construction defaults.
  void resetLocalRecord();
  // Stops the threads and the event delivery and drops every scheduled event.
  // A derived engine calls it first in its destructor, before the state its
  // events and threads use is destroyed. Idempotent.
  void halt();
  void setState(core_state_t s) { state_.store(s); }
  // New local identifiers for a running engine (joining or leaving a
  // network), whatever coreInit would say about the state.
  void setLocalIds(uint64_t sid, uint64_t din);
  // Local record fields other threads read.
  std::atomic<uint64_t> sid_{0};
  std::atomic<uint64_t> din_{0};
  std::atomic<uint8_t> acceptPolicy_{trust_mapped_and_same_network};
  std::atomic<uint8_t> ddoPolicy_{ddo_policy_skip_on_failure};
  std::atomic<uint8_t> discoveryState_{discovery_sender_only};
  std::atomic<uint64_t> powerOnTime_{0};
  std::atomic<int64_t> oCapNet_{0};
  std::atomic<bool> netInSync_{false};
  std::atomic<uint32_t> linked_{0};
  std::atomic<uint32_t> lock_{0};
  mutable std::mutex skeyMutex_;  // guards skey_, sklen_
  uint8_t skey_[kSecurityKeySize] = {};
  uint8_t sklen_ = 0;

 private:
  struct TxEntry;
  struct HeldPeer;
  // A message leaves the TX queue: its count and byte charge are released.
  void releaseCharge(const TxEntry& e);
  // One TX-queue step with the TX mutex held (or in the unthreaded step).
  int32_t processTxHead();
  // At the start of a pass over the queue: puts back the held messages whose
  // wait is over, in their order, ahead of the rest. A clock sync that ended
  // without completing counts as one failed attempt of each. TX mutex held.
  void releaseHeld();
  // The held group of `dest`'s peer, or null. TX mutex held.
  HeldPeer* heldFor(uint64_t dest);
  // The retry rule after a failed attempt: true when the message stays
  // queued (its attempt counted), false when it is to be dropped.
  bool keepAfterFailure(DME& dme, int32_t r);
  const DME* txHeadLocked() const;
  void dropFailed(TxEntry& e, int32_t r);
  // One send pass over the queued messages, with `lock` (the TX mutex)
  // held on entry and exit but not while sending. True when the queue holds
  // only messages that failed in this pass.
  bool drainTxQueue(std::unique_lock<std::mutex>& lock);
  // The channels a send pass wrote to with the bytes held back (see
  // holdingSends); finalizeSending fills it on the send thread during a pass.
  struct PassWrites {
    struct Used {
      std::shared_ptr<IProtocol> proto;
      ChannelContext* ctx;
    };
    std::vector<Used> used;
    const IProtocol* last = nullptr;  // the protocol of the last message written
  };
  static thread_local PassWrites* passWrites_;
  bool joinThreads();
  void runDriversIfRoom();
  void sendThreadLoop();
  void recvThreadLoop();
  // Waits until a channel or the discovery socket is readable, or `ms` pass;
  // true when a discovery socket is readable.
  bool waitForInput(uint32_t ms);
  // Processes one decoded message taken from `ctx`: `m` is the decode object
  // of the protocol being read (rxProtocol_).
  void handleReceived(ChannelContext& ctx, DME& m);
  // Takes the whole messages a channel holds, reading it at most once.
  void receiveFrom(ChannelContext& ctx, const std::shared_ptr<IProtocol>& p, bool paused, bool* progress);
  // The protocol of the message being handled (rxProtocol_), or ctx's.
  std::shared_ptr<IProtocol> receivingProtocol(ChannelContext& ctx);
  // Takes a connection out of its context without losing what it still
  // brings: the receive loop reads it to its end (`ownsSub`: and then closes
  // the sub-channel; otherwise the driver has closed it already and only
  // what is buffered is left). Any thread.
  void retireChannel(ChannelContext& ctx, const std::shared_ptr<IProtocol>& failed, bool ownsSub, const char* why);
  // Some context is open on that driver sub-channel. A sub-channel number the
  // driver has freed and handed to another connection must not be closed in
  // the name of the one that had it before.
  bool subAttached(uint32_t driverIndex, uint32_t sub) const;
  // Moves an older connection of `node` aside, still read, instead of closing it.
  void keepReadable(VexoNode& node, const LinkKey& key, std::shared_ptr<IProtocol> protocol, IDriver& driver);
  // Closes a channel whose stream cannot be trusted any more, unless the
  // context has meanwhile moved on from the protocol instance that failed.
  void closeChannel(ChannelContext& ctx, const IProtocol* failed, const char* why);
  // `header`: the receive path's copy of the message, whose destination may
  // have been completed.
  vexo_error_t deliver(ChannelContext& ctx, const DME& header);
  vexo_error_t forward(ChannelContext& ctx, bool count);
  void dropUnroutable(ChannelContext& ctx);
  bool tryChannel(DME& dme, VexoNode& node, uint16_t index);
  std::unique_ptr<IProtocol> makeProtocol(uint64_t owner, IDriver* driver, uint32_t sub, void* context);
  // Accepted sub-channels whose auth header has not arrived yet.
  void serviceHandshakes();
  int32_t completeHandshake(uint32_t driverIndex, uint32_t sub, uint32_t triesLeft);

  std::mutex txMutex_;  // guards txQueue_, held_, txPass_
  std::condition_variable txCv_;
  struct TxEntry {
    std::unique_ptr<DME> dme;
    int32_t chargedBytes = 0;
  };
  // Messages ready to be tried, in order.
  std::deque<TxEntry> txQueue_;
  // Why the messages of one peer wait aside.
  enum class HoldReason : uint8_t {
    ClockSync,  // a clock sync with the peer is on its way
    Deferred,   // the peer backs off, or a join negotiation runs
  };
  // The messages of one peer that wait for that peer only, in their order:
  // messages to every other peer go on meanwhile. One entry per waiting
  // peer, so the list stays short.
  struct HeldPeer {
    uint64_t key;  // dinMatchKey of the destination
    HoldReason why;
    uint64_t until;  // monotonic ms: a clock sync is not waited for longer
    std::deque<TxEntry> entries;
  };
  std::list<HeldPeer> held_;
  // Set when a clock sync completes, so the send loop looks at once at the
  // messages that waited for it.
  std::atomic<bool> heldMayGo_{false};
  std::atomic<int32_t> txCount_{0};
  // Wakes waitForTxRoom after the send thread released charges. The mutex
  // only closes the gap between a waiter's look and its wait; the send
  // thread takes it only while somebody waits.
  std::mutex roomMutex_;
  std::condition_variable roomCv_;
  std::atomic<uint32_t> roomWaiters_{0};
  void signalTxRoom();

  std::atomic<uint32_t> features_{1};
  CoreOptions options_;
  NegotiationState negotiation_;

  // The engine's own timed events. Declared before everything an event may
  // point into, and emptied when the engine ends or resets, so no event ever
  // runs against state that is gone.
  Scheduler scheduler_;
  TimeSyncManager timeSync_;

  std::recursive_mutex channelMutex_;    // see the header comment
  ChannelPool pool_;
  // Connections taken out of their contexts and still to be read to their end.
  struct Retired {
    ChannelContext* ctx;  // where it was; contexts are never removed
    std::shared_ptr<IProtocol> protocol;
    LinkKey key;
    bool ownsSub;  // the sub-channel is still open and is closed when done
  };
  std::vector<Retired> retired_;  // guarded by channelMutex_; handed to draining_
  std::atomic<bool> retiredPending_{false};  // retired_ is not empty
  std::vector<Retired> draining_;  // receiving thread only
  IProtocol* rxProtocol_ = nullptr;  // receiving thread only: the message being handled comes from it
  std::atomic<int32_t> userDataHolds_{0};
  DriversTab drivers_;
  NodesMap nodes_;
  EventDispatcher events_;

  std::atomic<core_state_t> state_{CORE_STOPPED};
  std::atomic<bool> threadsStarted_{false};
  std::thread sendThread_;
  std::thread recvThread_;
  std::atomic<int> threadsRunning_{0};

  // Accepted connections waiting for their auth header. Only the thread that
  // runs the drivers touches it (the send thread, or the host's in unthreaded
  // steps): the drivers report accepts and closes from inside `run`.
  struct PendingHandshake {
    uint32_t driverIndex;
    uint32_t sub;
    uint64_t deadline;  // monotonic ms
  };
  std::vector<PendingHandshake> pendingHandshakes_;
  std::atomic<uint32_t> handshakeTimeoutMs_{500};
};

}  // namespace vexo
