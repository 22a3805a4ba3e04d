/*
 * Tests the read lock on one thread, with the test hooks of EpochGC playing the collector's part.
 */
#include "stats/norvik/tagging/epoch_gc.h"

#include "testing/test.h"

namespace {

using stats_norvik::tagging::EpochGC;
using stats_norvik::tagging::NorvikEpochGCLock;

TEST_CASE("No collector exists in this program, and a null collector locks nothing") {
  EXPECT(stats_norvik::tagging::GetGCInstance() == nullptr);
  NorvikEpochGCLock lock(nullptr);
  EXPECT_EQ(lock.parity(), 0);
}

TEST_CASE("A read lock counts itself under its epoch's parity while held") {
  EpochGC gc(/*record_last_seen=*/true);
  {
    NorvikEpochGCLock lock(&gc);
    EXPECT_EQ(lock.parity(), 0);
    EXPECT_EQ(gc.ReadersOfParity(0), 1);
    EXPECT_EQ(gc.ReadersOfParity(1), 0);
    gc.AdvanceEpochForTesting();
    // The epoch is now 1, so this reader counts under parity 1 while the first still holds parity
    // 0.
    NorvikEpochGCLock later(&gc);
    EXPECT_EQ(later.parity(), 1);
    EXPECT_EQ(gc.ReadersOfParity(1), 1);
  }
  // Both locks are gone, each having left the parity it saved, although the epoch no longer
  // matches the first one's.
  EXPECT_EQ(gc.ReadersOfParity(0), 0);
  EXPECT_EQ(gc.ReadersOfParity(1), 0);
  // The epoch advanced between the two locks, not during either acquisition, so neither had to
  // count again.
  EXPECT_EQ(gc.retries(), 0u);
}

TEST_CASE("Releasing a read lock clears a waiting collector's flag") {
  EpochGC gc;
  {
    NorvikEpochGCLock lock(&gc);
    gc.SetWaiterForTesting();
    EXPECT(gc.waiter());
  }
  EXPECT_FALSE(gc.waiter());
}

}  // namespace
