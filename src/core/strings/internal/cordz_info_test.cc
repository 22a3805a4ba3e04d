/*
 * Checks the life of sampling records through real cords, then the countdown and the counters
 * alone. Tests that count records compare the length of the global list with its length at their
 * start, so records that were already there do not matter. The mean interval and the countdown
 * outlive a test, so the tests that change them set them back to the defaults at the end.
 */
#include "core/strings/internal/cordz_info.h"

#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "core/strings/internal/cordz_functions.h"
#include "testing/test.h"

namespace core {
namespace cord_internal {
namespace {

// Samples every cord while it lives; restores the default interval and this thread's countdown.
struct SampleEverything {
  SampleEverything() {
    set_cordz_mean_interval(1);
    // A zero count sends the next event to the slow path, which reads the new mean at once instead
    // of running down an old count.
    cordz_set_next_sample_for_testing(0);
  }
  ~SampleEverything() {
    set_cordz_mean_interval(50000);
    cordz_set_next_sample_for_testing(-1);
  }
};

// The snapshot ends on return, so the pointers stay valid only while their cords live and are
// sampled; the newest record is at the front.
std::vector<const CordzInfo*> Records() {
  CordzSnapshot snapshot;
  std::vector<const CordzInfo*> records;
  for (const CordzInfo* info = CordzInfo::Head(snapshot); info != nullptr;
       info = info->Next(snapshot)) {
    records.push_back(info);
  }
  return records;
}

const std::string kLong(100, 'x');

TEST_CASE("with mean 1 every cord that makes a tree is sampled, and untracked when it goes") {
  SampleEverything sample;
  const size_t before = Records().size();
  {
    Cord cord{std::string_view(kLong)};
    EXPECT_EQ(Records().size(), before + 1);
    const CordzInfo* info = Records().front();
    EXPECT_EQ(info->method(), CordzUpdateTracker::kConstructorString);
    EXPECT_EQ(info->update_tracker().Value(CordzUpdateTracker::kConstructorString), 1);
    EXPECT_GT(info->stack_depth(), 0u);

    cord.Append(kLong);
    // The 200 characters become 190 while the cord keeps the same record.
    cord.RemovePrefix(10);
    EXPECT_EQ(info->update_tracker().Value(CordzUpdateTracker::kAppendString), 1);
    EXPECT_EQ(info->update_tracker().Value(CordzUpdateTracker::kRemovePrefix), 1);
    EXPECT_EQ(std::string(cord), (kLong + kLong).substr(10));

    Cord inline_cord("short");
    EXPECT_EQ(Records().size(), before + 1);  // inline values are never sampled
  }
  EXPECT_EQ(Records().size(), before);
}

TEST_CASE("a copy of a sampled cord is tracked with the source as parent") {
  SampleEverything sample;
  Cord source{std::string_view(kLong)};
  // Gives the source a count that the copy's own constructor cannot add.
  source.Append(kLong);
  Cord copy(source);
  const CordzInfo* info = Records().front();
  EXPECT_EQ(info->method(), CordzUpdateTracker::kConstructorCord);
  EXPECT_EQ(info->parent_method(), CordzUpdateTracker::kConstructorString);
  // The parent's counters are carried over.
  EXPECT_EQ(info->update_tracker().Value(CordzUpdateTracker::kAppendString), 1);
  EXPECT_GT(info->parent_stack_depth(), 0u);
}

TEST_CASE("a cord that becomes inline or empty stops being sampled") {
  SampleEverything sample;
  const size_t before = Records().size();
  Cord a{std::string_view(kLong)};
  Cord b{std::string_view(kLong)};
  Cord c{std::string_view(kLong)};
  EXPECT_EQ(Records().size(), before + 3);
  // Three ways to give up a tree: assigning a text short enough to be inline, removing all 100
  // characters, and clearing.
  a = "short";
  b.RemoveSuffix(b.size());
  c.Clear();
  EXPECT_EQ(Records().size(), before);
}

TEST_CASE("a record untracked while a snapshot lives stays readable until the snapshot goes") {
  SampleEverything sample;
  auto* cord = new Cord{std::string_view(kLong)};
  const CordzInfo* info = Records().front();
  auto* snapshot = new CordzSnapshot;
  EXPECT_FALSE(info->SafeToDelete());
  // The snapshot is older than this deletion, so the record leaves the list but waits in the
  // delete queue.
  delete cord;
  // Still queued behind the snapshot: its tree is kept alive for readers.
  CordRep* rep = info->RefCordRep();
  REQUIRE(rep != nullptr);
  EXPECT_EQ(rep->length, kLong.size());
  CordRep::Unref(rep);
  delete snapshot;  // deletes the record and releases the tree (checked by the leak checker)
}

TEST_CASE("mean 0 disables sampling for 65536 events; the first event only starts the countdown") {
  set_cordz_mean_interval(0);
  // A count of 1 skips the inline decrement, and the slow path tests the mean before the count, so
  // the count becomes 1 << 16.
  cordz_set_next_sample_for_testing(1);
  EXPECT_FALSE(cordz_should_profile());
  EXPECT_EQ(cordz_next_sample, 65536);

  set_cordz_mean_interval(50000);
  int sampled_first = 0;
  for (int i = 0; i < 100; ++i) {
    // Each round acts as a thread with no draw yet; 100 rounds try many random strides.
    cordz_set_next_sample_for_testing(-1);
    if (cordz_should_profile()) {
      ++sampled_first;
    } else {
      // The countdown has started; a first stride of 1 leaves it at 0, and the next event is
      // sampled.
      EXPECT_GE(cordz_next_sample, 0);
    }
  }
  EXPECT_EQ(sampled_first, 0);
  cordz_set_next_sample_for_testing(-1);
}

TEST_CASE("LossyAdd adds every nonzero counter") {
  CordzUpdateTracker a;
  CordzUpdateTracker b;
  a.LossyAdd(CordzUpdateTracker::kAppendCord, 2);
  b.LossyAdd(CordzUpdateTracker::kAppendCord, 3);
  b.LossyAdd(CordzUpdateTracker::kSubCord, 1);
  // 2 + 3 gives 5, 0 + 1 gives 1, and a counter that is zero in both stays 0.
  a.LossyAdd(b);
  EXPECT_EQ(a.Value(CordzUpdateTracker::kAppendCord), 5);
  EXPECT_EQ(a.Value(CordzUpdateTracker::kSubCord), 1);
  EXPECT_EQ(a.Value(CordzUpdateTracker::kFlatten), 0);
}

}  // namespace
}  // namespace cord_internal
}  // namespace core
