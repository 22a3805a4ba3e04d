#include "pcmalloc/epoch_ring.h"

#include <cstdint>
#include <new>
#include <random>
#include <vector>

#include "core/time/duration.h"
#include "pcmalloc/huge_test_util.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::EpochRing;
using pcmalloc::pcmalloc_internal::huge_testing::fake_now;
using pcmalloc::pcmalloc_internal::huge_testing::FakeClockScope;
using pcmalloc::pcmalloc_internal::huge_testing::kFakeClock;
using pcmalloc::pcmalloc_internal::huge_testing::UntouchedPages;

// The fake clock's ticks per second; with a window of kEpochs seconds an epoch is one second.
constexpr int64_t kTicksPerSecond = 1024;

struct Entry {
  int64_t value = 0;
  bool empty() const { return value == 0; }
};

// The ring as it reads when every entry is stored and cleared eagerly.
template <size_t kEpochs>
class ModelRing {
 public:
  void Advance(uint64_t epoch) {
    const uint64_t passed = std::min<uint64_t>(epoch - last_epoch_, kEpochs);
    last_epoch_ = epoch;
    for (uint64_t i = 0; i < passed; ++i) {
      current_ = (current_ + 1) % kEpochs;
      entries_[current_] = 0;
    }
  }
  int64_t& current() { return entries_[current_]; }
  int64_t at_age(size_t age) const { return entries_[(current_ + kEpochs - age) % kEpochs]; }

 private:
  std::vector<int64_t> entries_ = std::vector<int64_t>(kEpochs, 0);
  uint64_t last_epoch_ = 0;
  size_t current_ = 0;
};

template <size_t kEpochs>
void RequireSameAsModel(const EpochRing<Entry, kEpochs>& ring, const ModelRing<kEpochs>& model) {
  for (size_t age = 0; age < kEpochs; ++age) {
    REQUIRE_EQ(ring.at_age(age).value, model.at_age(age));
  }
  std::vector<int64_t> oldest_first(kEpochs, 0);
  ring.ForEachOldestFirst([&](size_t pos, const Entry& e) { oldest_first[pos] = e.value; });
  for (size_t pos = 0; pos < kEpochs; ++pos) {
    REQUIRE_EQ(oldest_first[pos], model.at_age(kEpochs - 1 - pos));
  }
  size_t recent = 0;
  ring.ForEachRecent(kEpochs, [&](const Entry& e) {
    REQUIRE(!e.empty());
    ++recent;
  });
  size_t nonempty = 0;
  for (size_t age = 0; age < kEpochs; ++age) nonempty += model.at_age(age) != 0;
  REQUIRE_EQ(recent, nonempty);
}

TEST_CASE("EpochRing reads like a ring cleared eagerly, through steps, idle windows and a clock "
          "that steps back") {
  constexpr size_t kEpochs = 8;
  FakeClockScope clock(kTicksPerSecond * 1000, kTicksPerSecond);
  EpochRing<Entry, kEpochs> ring(kFakeClock, core::Seconds(kEpochs));
  ModelRing<kEpochs> model;
  std::mt19937 rng(17);
  int64_t next_value = 1;
  uint64_t last_epoch = 0;
  for (int step = 0; step < 2000; ++step) {
    const uint32_t kind = rng() % 16;
    if (kind == 0) {
      clock.Advance(static_cast<double>(kEpochs + rng() % 20));
    } else if (kind == 1) {
      clock.Advance(-static_cast<double>(1 + rng() % 5));
    } else {
      clock.Advance(static_cast<double>(rng() % 3));
    }
    const uint64_t epoch = static_cast<uint64_t>(fake_now / kTicksPerSecond);
    REQUIRE_EQ(ring.Advance(), epoch != last_epoch);
    REQUIRE_EQ(ring.last_epoch(), epoch);
    model.Advance(epoch);
    last_epoch = epoch;
    if (rng() % 2 == 0) {
      ring.current().value = next_value;
      model.current() = next_value;
      ++next_value;
    }
    RequireSameAsModel(ring, model);
  }
}

// An entry of a page's size, so that each epoch not reached is a page left untouched.
struct PageEntry {
  int64_t value = 0;
  char padding[4096 - sizeof(int64_t)] = {};
  bool empty() const { return value == 0; }
};

TEST_CASE("EpochRing leaves the pages of epochs it has not reached untouched") {
  constexpr size_t kEpochs = 600;
  constexpr size_t kReached = 10;
  using Ring = EpochRing<PageEntry, kEpochs>;
  FakeClockScope clock(kTicksPerSecond * 1000, kTicksPerSecond);
  UntouchedPages pages(sizeof(Ring));
  REQUIRE(pages.get() != nullptr);
  Ring* ring = new (pages.get()) Ring(kFakeClock, core::Seconds(kEpochs));
  // The first reading clears every entry, and then the ring moves on one epoch at a time.
  ring->Advance();
  ring->current().value = 1;
  for (size_t i = 1; i < kReached; ++i) {
    clock.Advance(1);
    ring->Advance();
    ring->current().value = static_cast<int64_t>(i) + 1;
  }
  EXPECT_EQ(ring->at_age(0).value, static_cast<int64_t>(kReached));
  EXPECT_EQ(ring->at_age(kReached - 1).value, 1);
  EXPECT(ring->at_age(kReached).empty());
  EXPECT(ring->at_age(kEpochs - 1).empty());
  // The entries reached, the empty entry and the ring's own fields, each across at most two pages.
  EXPECT_LE(pages.resident_pages(), 2 * (kReached + 2));
  EXPECT_GT(pages.pages(), kEpochs);
}

}  // namespace
