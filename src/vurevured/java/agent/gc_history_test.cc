/*
 * Drives the recorder with made-up times and reads its arrays back through Records, which also
 * checks their layout. The recorder's state is process-wide, so the case reruns itself in a fresh
 * process, where exact totals can be expected.
 */
#include "vurevured/java/agent/gc_history.h"

#include <cstdint>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace vurevured_java_agent {
namespace {

constexpr int H = GcHistory::kHeaderLongs;

// The records of `longs` from `start` up to the end record: (number, start, end, length).
std::vector<std::vector<int64_t>> Records(const std::vector<int64_t>& longs, size_t start) {
  std::vector<std::vector<int64_t>> out;
  size_t at = start;
  // A fixed step of H suffices because these records carry no value pairs.
  for (; at + H <= longs.size() && longs[at] != -2000; at += H) {
    EXPECT_EQ(longs[at + 9], 0);  // no value pairs
    out.push_back({longs[at], longs[at + 1], longs[at + 2], longs[at + 3]});
  }
  // Also fails if the loop stopped for lack of longs instead of at an end record.
  EXPECT_EQ(at + H, longs.size());  // one end record closes the array
  return out;
}

constexpr char kRing[] =
    "GC history: collections between start and finish, the ring keeps the last ones (fresh "
    "process: no JVM's collections mixed in)";

TEST_CASE(kRing) {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kRing);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  GcHistory::Reset();
  EXPECT_FALSE(GcHistory::Recording());
  GcHistory::Begin();
  EXPECT(GcHistory::Recording());
  GcHistory::OnFinish(50);  // its start came before recording: not a collection
  // Ten more than the ring holds, so the first ten records are overwritten.
  const int total = GcHistory::kCapacity + 10;
  for (int i = 1; i <= total; ++i) {
    GcHistory::OnStart(1000 * i);
    GcHistory::OnFinish(1000 * i + i);
  }
  const std::vector<int64_t> full = GcHistory::FullDetails(7);
  EXPECT_EQ(full[0], total);
  // Collection i lasts i nanoseconds, so the total is 1 + 2 + ... + 266 = 35511, overwritten
  // collections included.
  EXPECT_EQ(full[1], int64_t{total} * (total + 1) / 2);
  EXPECT_GT(full[2], 0);
  EXPECT_EQ(full[3], 7);
  const auto kept = Records(full, H);
  REQUIRE_EQ(kept.size(), static_cast<size_t>(GcHistory::kCapacity));
  // The oldest kept number is 266 - 256 + 1 = 11.
  EXPECT_EQ(kept.front(), (std::vector<int64_t>{11, 11000, 11011, 11}));
  EXPECT_EQ(kept.back(),
            (std::vector<int64_t>{total, 1000 * total, 1000 * total + total, total}));
  const auto last = Records(GcHistory::LastOccurrences(), 0);
  REQUIRE_EQ(last.size(), static_cast<size_t>(GcHistory::kRecentCount));
  EXPECT_EQ(last.back(), kept.back());
  GcHistory::Reset();
  EXPECT(Records(GcHistory::LastOccurrences(), 0).empty());
}

}  // namespace
}  // namespace vurevured_java_agent
