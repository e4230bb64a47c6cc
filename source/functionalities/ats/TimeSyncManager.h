// Per-peer clock offsets (three-stage time synchronisation). Records are keyed
// by the peer's user part; a lookup creates a zeroed record. Every access goes
// through the manager's mutex, so the receive path, the send path and the
// scheduler may all call in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "dme/typesets.h"
#include "helpers/scheduler/scheduler.h"

namespace vexo {

constexpr uint64_t kAtsSyncTimeoutMs = 5000;
constexpr int32_t kAtsEventKey = 0;
constexpr uint8_t kAtsMaxRestarts = 3;
// Least time between two syncs the receive path starts with one peer. One
// runs at a time already; this only bounds a peer whose syncs end at once.
constexpr uint64_t kAtsMinRestartMs = 100;

struct peer_sync_record {
  uint32_t state = 0;
  int64_t offset = 0;           // peer clock - local clock (ms)
  uint64_t smoothed_delta = 0;
  uint64_t last_delta = 0;
  uint8_t attempts = 0;         // restarts of a running synchronisation
  uint32_t max_delta = 0;
  bool pending = false;         // a synchronisation is running
  bool has_offset = false;      // a stage-1 update has set the offset
  bool synced = false;          // the last synchronisation completed
};

class TimeSyncManager {
 public:
  enum class SyncKind { Start, Complete };

  // `scheduler` (not owned) receives the per-run timeout events.
  explicit TimeSyncManager(Scheduler* scheduler);

  uint32_t ats_delta_max() const { return ats_delta_max_; }

  // Folds a stage message's timing error into the peer's estimate.
  void updatePeer(uint64_t timestamp, uint64_t receiveTime, uint64_t peerDin, uint16_t typeset);
  // Whether user traffic from the peer shows an error large enough to resync,
  // and this node is the one that should start it.
  bool hasToSync(uint64_t peerDin, uint64_t timestamp, uint64_t receiveTime, uint64_t localDin,
                 uint64_t localSid);
  // Start: begins or restarts a run (the fifth start gives up and erases the
  // record; `onGiveUp` is told first). Complete: marks the peer synced.
  void setSyncState(SyncKind kind, uint64_t peerDin,
                    const std::function<void(uint64_t)>& onGiveUp = nullptr);
  // Whether the receive path may start a sync with the peer now: none is
  // running, and the last one it started is at least kAtsMinRestartMs old.
  // True claims the start (the time is recorded). Messages from a peer whose
  // clock needs a sync ask on every arrival; this keeps it to one at a time
  // and a bounded rate.
  bool claimSyncStart(uint64_t peerDin);
  // The run timed out: unless it completed, drop the record.
  void onRunTimeout(uint64_t peerDin);

  peer_sync_record record(uint64_t din);  // a copy; creates the record
  bool hasRecord(uint64_t din) const;
  int64_t offsetOf(uint64_t din);
  // Local time + the peer's offset.
  uint64_t peerTime(uint64_t din, uint64_t localNow);
  bool isSynced(uint64_t din);
  bool isPending(uint64_t din);
  bool hasOffset(uint64_t din);
  void erase(uint64_t din);
  // Moves a record from one din's user part to another's (a join renames a node).
  void rename(uint64_t oldDin, uint64_t newDin);
  void clear();
  // For tests and restore: replaces a record.
  void setRecord(uint64_t din, const peer_sync_record& r);
  // Returns once no synchronisation with din is running (it completed, gave
  // up or timed out) or `ms` have passed; woken by every change of a record.
  void waitSettled(uint64_t din, uint32_t ms);

 private:
  static uint64_t keyOf(uint64_t din) { return din >> 48; }
  peer_sync_record& lookup(uint64_t din);  // mu_ held

  Scheduler* scheduler_;  // not owned
  const uint32_t ats_delta_max_ = 1000;
  mutable std::mutex mu_;  // guards records_
  std::condition_variable changed_;  // a record changed (waitSettled)
  std::unordered_map<uint64_t, peer_sync_record> records_;
  // Monotonic ms of the last start claimed per user part; guarded by mu_.
  // Entries older than kAtsMinRestartMs are pruned when it grows.
  std::unordered_map<uint64_t, uint64_t> lastClaim_;
};

// Timeout of one synchronisation run (key 0, key2 the peer din).
class ats_sync_compleated : public scheduler_interface {
 public:
  explicit ats_sync_compleated(TimeSyncManager* manager)
      : scheduler_interface(kAtsSyncTimeoutMs), manager_(manager) {}
  void onTimeout() override { manager_->onRunTimeout(key2); }
  // Only its own peer's completion ends it (expireEvents on complete): the
  // completion of another peer's sync must not take this one's timeout away.
  bool isReady() override { return false; }

 private:
  TimeSyncManager* manager_;  // not owned; outlives its events
};

}  // namespace vexo
