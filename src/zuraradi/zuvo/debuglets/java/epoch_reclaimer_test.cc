#include "zuraradi/zuvo/debuglets/java/epoch_reclaimer.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

// A published value whose destruction is counted; a reader that finds it dead (or, under the
// address sanitizer, touches it freed) saw it released too early.
struct Tracked {
  explicit Tracked(int v, std::atomic<int>* destroyed) : value(v), destroyed(destroyed) {}
  ~Tracked() {
    alive = false;
    destroyed->fetch_add(1);
  }
  const int value;
  std::atomic<bool> alive{true};
  std::atomic<int>* const destroyed;
};

TEST_CASE("A retired object goes at once without sections, after the sections that began before") {
  std::atomic<int> destroyed{0};
  auto first = std::make_shared<Tracked>(1, &destroyed);
  std::weak_ptr<Tracked> first_seen = first;
  EpochReclaimer::Retire(std::move(first));
  EXPECT(first_seen.expired());
  EXPECT_EQ(EpochReclaimer::PendingCountForTesting(), 0u);

  // Retired inside a section of this thread: it waits for the section's end.
  auto second = std::make_shared<Tracked>(2, &destroyed);
  std::weak_ptr<Tracked> second_seen = second;
  {
    EpochReclaimer::Section outer;
    {
      EpochReclaimer::Section nested;
      EpochReclaimer::Retire(std::move(second));
    }
    EXPECT_FALSE(second_seen.expired());  // the nested section's end is not the outer one's
    EXPECT_EQ(EpochReclaimer::PendingCountForTesting(), 1u);
  }
  EXPECT(second_seen.expired());

  // A section that another thread began before the retirement holds it; one begun after does not.
  std::atomic<int> stage{0};
  auto third = std::make_shared<Tracked>(3, &destroyed);
  std::weak_ptr<Tracked> third_seen = third;
  std::thread reader([&] {
    EpochReclaimer::Section section;
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  EpochReclaimer::Retire(std::move(third));
  EXPECT_FALSE(third_seen.expired());
  {
    EpochReclaimer::Section later;  // began after the retirement: it does not hold it
  }
  EXPECT_FALSE(third_seen.expired());
  stage = 2;
  reader.join();
  EXPECT(third_seen.expired());  // released by the reader as its section ended
  EXPECT_EQ(destroyed.load(), 3);
  EXPECT_EQ(EpochReclaimer::PendingCountForTesting(), 0u);
}

TEST_CASE("Readers never see a published object destroyed while writers replace it") {
  constexpr int kReaders = 6;
  constexpr int kReplacements = 3000;
  std::atomic<int> destroyed{0};
  std::shared_ptr<Tracked> owner = std::make_shared<Tracked>(0, &destroyed);
  std::atomic<const Tracked*> published{owner.get()};
  std::atomic<bool> stop{false};
  std::atomic<int> dead_seen{0};
  std::atomic<int64_t> reads{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        EpochReclaimer::Section section;
        const Tracked* seen = published.load(std::memory_order_acquire);
        for (int i = 0; i < 4; ++i) {
          if (!seen->alive.load()) dead_seen.fetch_add(1);
        }
        if (++mine == 1) started.fetch_add(1);
      }
      reads += mine;
    });
  }
  // The replacements race readers that are all inside their loops (a loaded machine may start
  // them late).
  while (started.load() < kReaders) std::this_thread::yield();
  for (int i = 1; i <= kReplacements; ++i) {
    std::shared_ptr<Tracked> next = std::make_shared<Tracked>(i, &destroyed);
    published.store(next.get(), std::memory_order_release);
    std::swap(owner, next);
    EpochReclaimer::Retire(std::move(next));
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(dead_seen.load(), 0);
  EXPECT_GE(reads.load(), kReaders);
  // Every replaced object went once its readers were done; the last one is still owned.
  EXPECT_EQ(EpochReclaimer::PendingCountForTesting(), 0u);
  EXPECT_EQ(destroyed.load(), kReplacements);
  EXPECT_EQ(owner->value, kReplacements);
}

}  // namespace
}  // namespace zuraradi::zuvo
