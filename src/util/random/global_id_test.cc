/*
 * Checks the batch layout of NewGlobalID on fresh threads, whose first call has to start a batch.
 * The helper joins its thread before it returns the identifiers, so the generating threads never
 * overlap.
 */
#include "util/random/global_id.h"

#include <bitset>
#include <cstdint>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace {

constexpr int kBatch = 4096;
constexpr uint64_t kLowMask = kBatch - 1;

// The first kBatch + 1 identifiers of a fresh thread.
std::vector<uint64_t> FirstIdsOfNewThread() {
  std::vector<uint64_t> ids;
  std::thread t([&ids] {
    for (int i = 0; i <= kBatch; ++i) ids.push_back(util::random::NewGlobalID());
  });
  t.join();
  return ids;
}

TEST_CASE("A batch of 4096 ids shares the high bits and covers every low part") {
  const std::vector<uint64_t> ids = FirstIdsOfNewThread();
  std::bitset<kBatch> seen;
  for (int i = 0; i < kBatch; ++i) {
    EXPECT_EQ(ids[i] & ~kLowMask, ids[0] & ~kLowMask);
    // An odd step is coprime to 4096, so 4096 draws set 4096 different bits; a repeated low part
    // would leave the count short.
    seen.set(ids[i] & kLowMask);
  }
  EXPECT_EQ(seen.count(), static_cast<size_t>(kBatch));
  // The next id comes from a new batch.
  EXPECT_NE(ids[kBatch] & ~kLowMask, ids[0] & ~kLowMask);
}

TEST_CASE("Ids of two threads differ") {
  const std::vector<uint64_t> first = FirstIdsOfNewThread();
  const std::vector<uint64_t> second = FirstIdsOfNewThread();
  EXPECT_NE(first[0] & ~kLowMask, second[0] & ~kLowMask);
  // Index 4096 is the first identifier of each thread's second batch.
  EXPECT_NE(first[kBatch] & ~kLowMask, second[kBatch] & ~kLowMask);
}

}  // namespace
