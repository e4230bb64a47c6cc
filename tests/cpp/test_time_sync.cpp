/*
 * Checks the time-sync manager's offset estimate, its resync thresholds and the start, complete,
 * give-up and timeout life of a sync run. Each test gets a fresh scheduler bound to the manager,
 * so the events the manager schedules can be counted or run from the test. Stage messages all go
 * through one helper that fixes the receive time and shifts only the peer timestamp.
 */
#include <gtest/gtest.h>

#include "functionalities/ats/TimeSyncManager.h"

using namespace vexo;

namespace {
// A full DIN with user part 7 and no temporal part, used as the peer in most tests.
constexpr uint64_t kPeer = 7ull << 48;
constexpr uint64_t kBase = 1'000'000;

struct TimeSyncTest : ::testing::Test {
  Scheduler scheduler;
  TimeSyncManager ats{&scheduler};
  // A stage message whose timestamp is `delta` ms ahead of its receive time.
  void update(int64_t delta, uint16_t typeset = _ATS_SYNC_STATE_STAGE_1) {
    ats.updatePeer(kBase + static_cast<uint64_t>(delta), kBase, kPeer, typeset);
  }
};
}  // namespace

TEST_F(TimeSyncTest, OffsetEstimate) {
  update(0);
  EXPECT_EQ(ats.offsetOf(kPeer), 0);
  EXPECT_TRUE(ats.hasOffset(kPeer));
  update(2500);  // a large first error is taken whole
  EXPECT_EQ(ats.offsetOf(kPeer), 2500);
  EXPECT_EQ(ats.record(kPeer).max_delta, 2500u);
  update(200);  // 200 / 2500 = 0: the whole error is added
  EXPECT_EQ(ats.offsetOf(kPeer), 2700);
  update(2500);  // q = 1, r = 0.2: 80% of the error
  EXPECT_EQ(ats.offsetOf(kPeer), 4700);
  EXPECT_EQ(ats.record(kPeer).state, 2u);
  // peerTime adds the estimated offset to the given local time: 100 + 4700 = 4800.
  EXPECT_EQ(ats.peerTime(kPeer, 100), 4800u);
}

TEST_F(TimeSyncTest, StageTwoUpdateOnlyResetsTheSmoothing) {
  update(500, _ATS_SYNC_STATE_STAGE_2);
  peer_sync_record r = ats.record(kPeer);
  EXPECT_FALSE(r.has_offset);
  EXPECT_EQ(r.offset, 0);
  // A stage-two message sets no offset but resets smoothed_delta to 1000, which the next stage-one
  // message then blends with its own delta.
  EXPECT_EQ(r.smoothed_delta, 1000u);
  update(100);
  // (u64)(0.7f * 1000 + 0.3f * 100) + 1, in double arithmetic
  EXPECT_EQ(ats.record(kPeer).smoothed_delta,
            static_cast<uint64_t>(static_cast<double>(0.7f) * 1000 + static_cast<double>(0.3f) * 100) + 1);
}

TEST_F(TimeSyncTest, HasToSyncThresholds) {
  EXPECT_FALSE(ats.hasToSync(kPeer, kBase, kBase + 1000, 0, 0));  // exclusive threshold
  ats.erase(kPeer);
  EXPECT_TRUE(ats.hasToSync(kPeer, kBase, kBase + 1001, 0, 0));   // no offset yet: proceed
  // The call after erase rebuilds the record and keeps the 1001 ms gap as last_delta.
  EXPECT_EQ(ats.record(kPeer).smoothed_delta, 300u);
  EXPECT_EQ(ats.record(kPeer).last_delta, 1001u);
}

TEST_F(TimeSyncTest, OnlyTheOlderNodeResyncs) {
  const uint64_t local = (1ull << 48) | 0x500;
  const uint64_t sid = (9ull << 48) | 0x100;  // we did not create the network
  const uint64_t olderPeer = (7ull << 48) | 0x200;
  peer_sync_record r;
  r.has_offset = true;
  ats.setRecord(olderPeer, r);
  // The test expects false for a peer whose temporal part 0x200 is below the local 0x500, and true
  // for 0x900 above it.
  EXPECT_FALSE(ats.hasToSync(olderPeer, kBase, kBase + 5000, local, sid));
  const uint64_t youngerPeer = (8ull << 48) | 0x900;
  ats.setRecord(youngerPeer, r);
  EXPECT_TRUE(ats.hasToSync(youngerPeer, kBase, kBase + 5000, local, sid));
  // The network's creator always proceeds.
  ats.setRecord(olderPeer, r);
  // Here sid's temporal part equals the local one, which the test treats as this node having
  // created the network.
  EXPECT_TRUE(ats.hasToSync(olderPeer, kBase, kBase + 5000, local, (9ull << 48) | 0x500));
}

TEST_F(TimeSyncTest, FifthStartGivesUp) {
  int gaveUp = 0;
  auto onGiveUp = [&](uint64_t din) { EXPECT_EQ(din, kPeer); ++gaveUp; };
  ats.setSyncState(TimeSyncManager::SyncKind::Start, kPeer, onGiveUp);
  EXPECT_TRUE(ats.isPending(kPeer));
  // Starting a run schedules one timeout event keyed by kAtsEventKey and the peer's DIN.
  EXPECT_TRUE(scheduler.has(kAtsEventKey, kPeer));
  for (int i = 1; i <= 3; ++i) {
    ats.setSyncState(TimeSyncManager::SyncKind::Start, kPeer, onGiveUp);
    EXPECT_EQ(ats.record(kPeer).attempts, i);
  }
  // Repeated starts raise attempts but keep a single scheduled event rather than adding one per
  // start.
  EXPECT_EQ(scheduler.count(), 1u);
  ats.setSyncState(TimeSyncManager::SyncKind::Start, kPeer, onGiveUp);
  // The fifth start passes the peer's DIN to the callback once, drops the record and cancels its
  // event.
  EXPECT_EQ(gaveUp, 1);
  EXPECT_FALSE(ats.hasRecord(kPeer));
  EXPECT_EQ(scheduler.count(), 0u);
}

TEST_F(TimeSyncTest, CompleteAndTimeout) {
  ats.setSyncState(TimeSyncManager::SyncKind::Start, kPeer);
  ats.setSyncState(TimeSyncManager::SyncKind::Complete, kPeer);
  EXPECT_TRUE(ats.isSynced(kPeer));
  EXPECT_FALSE(ats.isPending(kPeer));
  EXPECT_EQ(scheduler.count(), 0u);  // the run's timeout expired, keeping the record
  EXPECT_TRUE(ats.hasRecord(kPeer));

  const uint64_t other = 9ull << 48;
  ats.setSyncState(TimeSyncManager::SyncKind::Start, other);
  scheduler.runDueEvents(UINT64_MAX);  // the run times out unfinished
  EXPECT_FALSE(ats.hasRecord(other));
}
