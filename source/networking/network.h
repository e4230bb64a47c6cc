// Networks and the join handshake.
//
// A node that hears a join (discovery) creates the network if it has none,
// locks the joiner, synchronises clocks with it and hands it the network
// parameters; the joiner then takes the network's sid and a din with a
// temporal part. Requester R and joiner J:
//   R: join heard -> assingNetwork: lock request        (lock_compleated, node_locked)
//   J: lock request -> lock response                    (lock_compleated)
//   R: lock response -> clock sync with J               (network_assign_event)
//   R: sync with J complete -> parameters request       (reset_event)
//   J: parameters -> new ids, response; negotiation ends
//   R: response -> J renamed; negotiation ends
// Every step is a single attempt; each side's timed events end a negotiation
// whose peer went silent, so that a new join can start.
//
// Threads: the message handlers and discovery run on the receive thread (or
// the host's when the engine is stepped by hand), the timed events on the
// send thread. The negotiation values live in the core (atomics, read by the
// send and receive paths without a lock); every change that tests and then
// writes them is made under mu_, so a timeout never clears a negotiation
// that another thread has just started. mu_ is a leaf: never held while
// sending or calling into the scheduler.
#pragma once

#include <cstdint>
#include <mutex>

#include "drivers/drivers_tab.h"
#include "helpers/scheduler/scheduler.h"
#include "vexo_types.h"

namespace vexo {

class Agent;
class DME;

// Keys of the join's timed events.
constexpr int32_t kNetAssignEventKey = 0;  // runs when a clock sync completes
constexpr int32_t kLockEventKey = 1;       // runs when the lock response arrives
constexpr int32_t kNetParamsEventKey = 2;  // runs when the parameters are exchanged
constexpr uint64_t kNetAssignKey2 = 1024;
constexpr uint64_t kLockTimeoutMs = 5000;
constexpr uint64_t kJoinStepTimeoutMs = 10000;

class Network : public DiscoveryHost {
 public:
  // `agent` owns this service and outlives it.
  explicit Network(Agent& agent) : agent_(agent) {}
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Whether a join for network `remoteSid` may be accepted: a bare network
  // number, no sid, or ours.
  bool checkIfCanAssignNet(uint64_t remoteSid);
  // Creates the network when we have none, then locks the joiner.
  void assingNetwork(uint64_t din);
  vexo_error_t createNetwork();

  // --- system messages ---
  void processLockNodeRequest(const DME& dme);
  void processLockResponse(const DME& dme);
  void processNetworkAccessRequest(const DME& dme);
  void processNetworkAccessResponse(const DME& dme);

  // --- negotiation state ---
  bool negotiatingWith(uint64_t din);
  // All four values back to 0 / false.
  void clearNegotiation();
  // A timed event gave up on `din`: when that negotiation still runs it is
  // cleared and the peer's node removed.
  void resetNegotiation(uint64_t din);
  // lock_compleated timed out: when the negotiation with `din` still runs,
  // the locked side clears it; either side forgets the peer's node.
  void lockTimedOut(uint64_t din, bool requester);

  Agent& agent() { return agent_; }

  // --- DiscoveryHost ---
  uint64_t hostSid() override;
  uint64_t hostDin() override;
  uint8_t hostDiscoveryState() override;
  uint8_t acceptPolicy() override;
  void setAcceptPolicy(uint8_t policy) override;
  void schedulePolicyRestore(uint8_t saved, uint64_t key2) override;
  void restartPolicyRestore(uint64_t key2) override;
  bool negotiating() override;
  void networkDiscovered(uint64_t din, uint64_t sid, link_t link) override;
  bool canAssignNet(uint64_t sid) override { return checkIfCanAssignNet(sid); }
  bool addJoiner(uint64_t din, link_t link, const char* uri) override;
  bool beginNegotiation(uint64_t din, link_t link) override;
  void assignNetwork(uint64_t din) override { assingNetwork(din); }

 private:
  // Sends the lock request; schedules the requester's lock_compleated.
  void lockRemoteNode(uint64_t din);

  Agent& agent_;
  std::mutex mu_;  // see the header comment
};

// Timeout of a lock: on the requester (key 1) it does nothing when the lock
// response arrives; on the locked node (key 2) the parameters exchange ends
// the negotiation through it.
class lock_compleated : public scheduler_interface {
 public:
  lock_compleated(Network* net, bool requester)
      : scheduler_interface(kLockTimeoutMs), net_(net), requester_(requester) {}
  void function() override;
  void onTimeout() override { net_->lockTimedOut(key2, requester_); }

 private:
  Network* net_;  // not owned; outlives its events
  bool requester_;
};

// The joiner answered the lock: clock sync with it starts.
class node_locked : public scheduler_interface {
 public:
  explicit node_locked(Network* net) : scheduler_interface(kJoinStepTimeoutMs), net_(net) {}
  void function() override;
  void onTimeout() override { net_->resetNegotiation(key2); }

 private:
  Network* net_;
};

// The clock sync with the joiner completed: the parameters go to it. Only
// the sync with its own joiner makes it ready; it never takes another peer's
// completion for its own.
class network_assign_event : public scheduler_interface {
 public:
  network_assign_event(Network* net, uint64_t joiner)
      : scheduler_interface(kJoinStepTimeoutMs), net_(net), joiner_(joiner) {}
  void function() override;
  void onTimeout() override { net_->resetNegotiation(joiner_); }
  bool isReady() override;

 private:
  Network* net_;
  uint64_t joiner_;
};

// Waits for the joiner's parameters response.
class reset_event : public scheduler_interface {
 public:
  explicit reset_event(Network* net) : scheduler_interface(kJoinStepTimeoutMs), net_(net) {}
  void function() override {}
  void onTimeout() override { net_->resetNegotiation(key2); }

 private:
  Network* net_;
};

}  // namespace vexo
