/*
 * Keeps a per-peer clock record keyed by the top 16 bits of the din, and drives each sync run
 * through it. updatePeer folds stage errors into the offset, and hasToSync decides from user
 * traffic whether this node should start a run. claimSyncStart limits how often a run starts, and
 * setSyncState schedules, restarts or expires the scheduler's timeout event. Changes notify
 * changed_ for waitSettled.
 */
#include "functionalities/ats/TimeSyncManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "logger.h"
#include "platform/platform.h"
#include "vexo_types.h"

namespace vexo {

namespace {
// The smoothing factors are single-precision constants applied in double arithmetic.
constexpr double kSeven = static_cast<double>(0.7f);
constexpr double kThree = static_cast<double>(0.3f);

}  // namespace

TimeSyncManager::TimeSyncManager(Scheduler* scheduler) : scheduler_(scheduler) {}

// operator[] inserts a zeroed record for an unknown peer, so the getters built on lookup create
// records as a side effect.
peer_sync_record& TimeSyncManager::lookup(uint64_t din) { return records_[keyOf(din)]; }

void TimeSyncManager::updatePeer(uint64_t timestamp, uint64_t receiveTime, uint64_t peerDin,
                                 uint16_t typeset) {
  std::lock_guard<std::mutex> lock(mu_);
  peer_sync_record& r = lookup(peerDin);
  const int64_t delta = static_cast<int64_t>(timestamp - receiveTime);
  // A stage-2 message only resets the smoothed error to ats_delta_max_; the offset stays as it is.
  r.smoothed_delta = ats_delta_max_;
  if (typeset != _ATS_SYNC_STATE_STAGE_2) {
    r.has_offset = true;
    // A negative error enters the smoothing by its size.
    const uint64_t size = magnitude(delta);
    // For size 200, 0.7f*1000 + 0.3f*200 is 759.99999, which truncates to 759, plus 1 gives 760.
    r.smoothed_delta = static_cast<uint64_t>(kSeven * ats_delta_max_ + kThree * static_cast<double>(size)) + 1;
    r.max_delta = static_cast<uint32_t>(std::max<uint64_t>(r.max_delta, std::min<uint64_t>(size, UINT32_MAX)));
    // A first error above 1000 ms with no offset yet is taken whole rather than blended.
    if (size > ats_delta_max_ && r.offset == 0) {
      r.offset = delta;
    } else {
      // q is delta divided by the largest size seen, truncated. Delta 500 with max 500 gives q 1
      // and rr 0.2, and adds 400; delta 300 with max 500 gives q 0 and adds all 300.
      const int64_t q = r.max_delta == 0 ? 0 : delta / static_cast<int64_t>(r.max_delta);
      const double rr = std::min(0.2, static_cast<double>(q));
      r.offset += static_cast<int64_t>((1.0 - rr) * static_cast<double>(delta));
    }
  }
  r.state = 2;
}

bool TimeSyncManager::hasToSync(uint64_t peerDin, uint64_t timestamp, uint64_t receiveTime,
                                uint64_t localDin, uint64_t localSid) {
  bool hasOffset;
  {
    std::lock_guard<std::mutex> lock(mu_);
    peer_sync_record& r = lookup(peerDin);
    // The arrival lag's size is smoothed as 0.3 new plus 0.7 old: an old value of 1000 and a lag
    // of 3000 give 1600.
    const uint64_t a = magnitude(static_cast<int64_t>(receiveTime - timestamp));
    r.last_delta = a;
    r.smoothed_delta = static_cast<uint64_t>(
        std::fabs(kThree * static_cast<double>(a) + kSeven * static_cast<double>(r.smoothed_delta)));
    // A lag of 3000 against 1600, and above 1000 ms, passes this check; a lag within either bound
    // does not trigger a resync.
    if (r.smoothed_delta == 0 || a <= r.smoothed_delta || a <= ats_delta_max_) return false;
    VEXO_WARN("TimeSyncManager::hasToSync", "Offsync delta detected -> \xCE\x94 (|\xCF\x84\xCC\x82j - \xCF\x84\xCC\x82i|): %lld  -- %llu\n",
              static_cast<long long>(a), static_cast<unsigned long long>(r.smoothed_delta));
    hasOffset = r.has_offset;
  }
  const bool localTemporal = hasTemporalPart(localDin);
  const bool creator = (localDin & kTemporalMask) == (localSid & kTemporalMask);
  const bool peerOlder = hasTemporalPart(peerDin) && localTemporal &&
                         (peerDin & kPartialMask) < (localDin & kPartialMask);
  // This node starts the sync when it has a temporal part and either created its sid or the peer
  // is not older, or when no stage-1 offset exists yet.
  if ((localTemporal && (creator || !peerOlder)) || !hasOffset) {
    VEXO_WARN("TimeSyncManager::hasToSync", "ATS: This node is master/older. Proceeding with sync for din %ld.\n",
              static_cast<long>(peerDin));
    return true;
  }
  VEXO_WARN("TimeSyncManager::hasToSync", "ATS: This node is not master. Skipping sync for din %ld.\n",
            static_cast<long>(peerDin));
  return false;
}

void TimeSyncManager::setSyncState(SyncKind kind, uint64_t peerDin,
                                   const std::function<void(uint64_t)>& onGiveUp) {
  enum { Scheduled, Restarted, GaveUp, Completed } outcome;
  {
    std::lock_guard<std::mutex> lock(mu_);
    peer_sync_record& r = lookup(peerDin);
    if (kind == SyncKind::Complete) {
      r.attempts = 0;
      r.synced = true;
      r.pending = false;
      outcome = Completed;
    } else if (!r.pending) {
      r.synced = false;
      r.pending = true;
      outcome = Scheduled;
    } else if (r.attempts < kAtsMaxRestarts) {
      ++r.attempts;
      r.synced = false;
      r.pending = true;
      outcome = Restarted;
    } else {
      records_.erase(keyOf(peerDin));
      outcome = GaveUp;
    }
  }
  // Waiters in waitSettled are woken before the scheduler is called, and see the erased or
  // no-longer-pending record.
  changed_.notify_all();
  // Scheduler calls run outside the record lock: the events call back in.
  switch (outcome) {
    case Scheduled:
      scheduler_->scheduleEvent(std::make_unique<ats_sync_compleated>(this), kAtsEventKey, peerDin);
      break;
    case Restarted:
      scheduler_->restartEvents(kAtsEventKey, peerDin);
      break;
    case GaveUp:
      if (onGiveUp) onGiveUp(peerDin);
      scheduler_->expireEvents(kAtsEventKey, peerDin);
      break;
    case Completed:
      scheduler_->expireEvents(kAtsEventKey, peerDin);
      break;
  }
}

void TimeSyncManager::onRunTimeout(uint64_t peerDin) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(keyOf(peerDin));
  // A completed run's record survives its timeout; an unfinished one is erased, which ends the
  // wait in waitSettled.
  if (it == records_.end() || it->second.synced) return;
  records_.erase(it);
  changed_.notify_all();
}

peer_sync_record TimeSyncManager::record(uint64_t din) {
  std::lock_guard<std::mutex> lock(mu_);
  return lookup(din);
}

bool TimeSyncManager::hasRecord(uint64_t din) const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.count(keyOf(din)) != 0;
}

int64_t TimeSyncManager::offsetOf(uint64_t din) {
  std::lock_guard<std::mutex> lock(mu_);
  return lookup(din).offset;
}

uint64_t TimeSyncManager::peerTime(uint64_t din, uint64_t localNow) {
  // Unsigned wraparound applies a negative offset: localNow 10000 with offset -250 gives 9750.
  return localNow + static_cast<uint64_t>(offsetOf(din));
}

bool TimeSyncManager::isSynced(uint64_t din) {
  std::lock_guard<std::mutex> lock(mu_);
  return lookup(din).synced;
}

bool TimeSyncManager::isPending(uint64_t din) {
  std::lock_guard<std::mutex> lock(mu_);
  return lookup(din).pending;
}

bool TimeSyncManager::claimSyncStart(uint64_t din) {
  const uint64_t now = platform::monotonicMs();
  std::lock_guard<std::mutex> lock(mu_);
  auto rec = records_.find(keyOf(din));
  if (rec != records_.end() && rec->second.pending) return false;
  auto it = lastClaim_.find(keyOf(din));
  // Monotonic times are subtracted: a claim made 60 ms ago refuses this start, and one made 100 ms
  // ago allows it.
  if (it != lastClaim_.end() && now - it->second < kAtsMinRestartMs) return false;
  // Pruning runs only when a new peer would grow a table of 1024 or more entries. Recent claims
  // stay, so the table may still pass that size.
  if (it == lastClaim_.end() && lastClaim_.size() >= 1024) {
    std::erase_if(lastClaim_, [&](const auto& e) { return now - e.second >= kAtsMinRestartMs; });
  }
  lastClaim_[keyOf(din)] = now;
  return true;
}

bool TimeSyncManager::hasOffset(uint64_t din) {
  std::lock_guard<std::mutex> lock(mu_);
  return lookup(din).has_offset;
}

void TimeSyncManager::erase(uint64_t din) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    records_.erase(keyOf(din));
  }
  changed_.notify_all();
}

void TimeSyncManager::rename(uint64_t oldDin, uint64_t newDin) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(keyOf(oldDin));
  if (it == records_.end()) return;
  // The record is copied before erase invalidates the iterator; any record already at the new key
  // is overwritten.
  peer_sync_record r = it->second;
  records_.erase(it);
  records_[keyOf(newDin)] = r;
}

void TimeSyncManager::clear() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
    lastClaim_.clear();
  }
  changed_.notify_all();
}

void TimeSyncManager::setRecord(uint64_t din, const peer_sync_record& r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    records_[keyOf(din)] = r;
  }
  changed_.notify_all();
}

void TimeSyncManager::waitSettled(uint64_t din, uint32_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    // find is used instead of lookup, so waiting on an unknown din creates no record and returns
    // at once.
    auto it = records_.find(keyOf(din));
    return it == records_.end() || !it->second.pending;
  });
}

}  // namespace vexo
